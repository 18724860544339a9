// Page-wide services that belong to no single screen: the app version, the
// link ping behind the connection pill, the browser's online/offline and
// visibility hooks, the graceful close, and the update check entry point.
import { env } from "./env.js";
import { state } from "./state.js";
import { IS_PACKAGED, backendFetch, isOk } from "./backend.js";
import { appVersion, closeWindow, destroyWindow, inApp, onCloseRequested } from "./native.js";
import { $, closeMenu, setLinked, setOnline, showToast } from "./ui.js";
import { handleDeadSession, refreshSession } from "./token.js";
import { isRunning, stopTracking } from "./engine.js";
import { syncAll } from "./sync.js";

export const PING_MS = 15000;
const CLOSE_UPLOAD_MS = 4000;
const HARD_QUIT_MS = 6000;

// ---- app version ----------------------------------------------------------------------

function paintVersion() {
  for (const id of ["verLogin", "verWs"]) {
    const el = $(id);
    if (el) el.textContent = "Kelvane Tracker " + state.appVersion;
  }
}

export async function loadAppVersion() {
  try {
    const v = await appVersion();
    if (typeof v === "string" && v) state.appVersion = v;
  } catch {
    /* the build's version stays */
  }
  paintVersion();
}

// ---- link ping --------------------------------------------------------------------------

function pingRequest() {
  return backendFetch("/rest/v1/profiles?select=id&limit=1", { cache: "no-store" });
}

// Asks the backend a trivial question to tell whether it can be reached.
export async function pingBackend() {
  if (!state.session || !state.session.access_token) {
    setLinked(null);
    return;
  }
  try {
    let res = await pingRequest();
    if (res.status === 401 || res.status === 403) {
      const r = await refreshSession();
      if (r === "dead") {
        handleDeadSession();
        setLinked(false);
        return;
      }
      if (r === "ok") res = await pingRequest();
    }
    // An answer from the backend also proves the network is back, even when
    // the browser never reported going offline (an offline start).
    if (isOk(res)) setOnline(true);
    setLinked(isOk(res));
  } catch {
    setLinked(false);
  }
}

export function startLinkPing() {
  return env.setInterval(() => {
    pingBackend().catch(() => {});
  }, PING_MS);
}

// ---- page hooks ---------------------------------------------------------------------------

export function installPageHooks() {
  const w = globalThis.window;
  if (!w || typeof w.addEventListener !== "function") return;
  w.addEventListener("online", () => {
    pingBackend().catch(() => {});
    setOnline(true);
    if (state.session) syncAll().catch(() => {});
  });
  w.addEventListener("offline", () => setOnline(false));
  const doc = globalThis.document;
  if (doc) {
    doc.addEventListener("visibilitychange", () => {
      if (doc.visibilityState !== "visible" || !state.session) return;
      pingBackend().catch(() => {});
      syncAll().catch(() => {});
    });
  }
}

// ---- closing --------------------------------------------------------------------------------

let closing = false;

export function forceQuit() {
  destroyWindow().catch(() => closeWindow().catch(() => {}));
}

// Closing means stop and quit: the running session is stopped, the last data
// gets up to 4 s to upload, and the window goes at the latest after 6 s.
export async function gracefulClose() {
  if (closing) return;
  closing = true;
  const hardQuit = env.setTimeout(forceQuit, HARD_QUIT_MS);
  if (isRunning()) Promise.resolve(stopTracking(true)).catch(() => {});
  try {
    await Promise.race([
      Promise.resolve().then(syncAll),
      new Promise((resolve) => env.setTimeout(resolve, CLOSE_UPLOAD_MS)),
    ]);
  } catch {
    /* what didn't upload stays spooled for the next launch */
  }
  env.clearTimeout(hardQuit);
  forceQuit();
}

export function isClosing() {
  return closing;
}

// System close requests (Alt+F4, the taskbar) go through the graceful close.
export function installCloseHook() {
  if (!inApp()) return;
  onCloseRequested((event) => {
    if (closing) return;
    if (event && typeof event.preventDefault === "function") event.preventDefault();
    gracefulClose();
  }).catch(() => {});
}

// ---- updates --------------------------------------------------------------------------------

// The account menu's "Check for updates".
export async function checkUpdates(manual) {
  closeMenu();
  if (!IS_PACKAGED) {
    if (manual) showToast("Updates work in the installed app.");
    return;
  }
}
