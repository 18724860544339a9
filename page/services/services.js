// Page-wide services that belong to no single screen: the error reporter,
// the app version, the link ping behind the connection pill, the browser's
// online/offline and visibility hooks, the graceful close, the window clamp
// and the keep-alive lock. The update prompt lives in updates.js.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { BACKEND_BASE, PUBLISHABLE_KEY, backendFetch, fetchWithDeadline, isOk } from "../plumbing/backend.js";
import {
  appVersion,
  closeWindow,
  currentMonitor,
  destroyWindow,
  inApp,
  onCloseRequested,
  onWindowMoved,
  setWindowPosition,
  windowOuterSize,
} from "../plumbing/native.js";
import { $, $$, setLinked, setOnline } from "../screens/ui.js";
import { handleDeadSession, refreshSession, withAuthRetry } from "../account/token.js";
import { isRunning, stopTracking } from "../tracking/engine.js";
import { syncAll } from "../tracking/sync.js";
import { DEV_BUILD } from "kelvane:config";

export const PING_MS = 15000;
export const CLOSE_UPLOAD_MS = 4000;
export const HARD_QUIT_MS = 6000;

// ---- error reporter -------------------------------------------------------------------

const REPORT_MAX_MESSAGES = 21;
const REPORT_MESSAGE_MAX = 500;
const REPORT_STACK_MAX = 4000;
// Noise of the browser and the network, not faults of the page.
const REPORT_IGNORED = ["resizeobserver loop", "failed to fetch", "networkerror", "load failed"];

let reportSeen = new Set();

// Forgets the messages seen (a new run, in tests).
export function resetReporter() {
  reportSeen = new Set();
}

function platformName() {
  const nav = globalThis.navigator;
  if (!nav) return "";
  const p = (nav.userAgentData && nav.userAgentData.platform) || nav.platform;
  return typeof p === "string" ? p : "";
}

function showingScreen() {
  const on = $$(".screen.on")[0];
  return on && on.id ? on.id : "";
}

// Sends one error report to the backend, once per distinct message and at
// most for 21 messages a run; reports carry no screen content. Never throws
// and never waits: a report that can't be sent is dropped.
export function kelvaneReportError(message, stack) {
  try {
    const text = message === undefined || message === null ? "" : String(message);
    if (!text || reportSeen.has(text) || reportSeen.size >= REPORT_MAX_MESSAGES) return;
    reportSeen.add(text);
    const lower = text.toLowerCase();
    if (REPORT_IGNORED.some((s) => lower.includes(s))) return;
    const token = state.session && state.session.access_token;
    const body = {
      p_source: "tracker",
      p_message: text.slice(0, REPORT_MESSAGE_MAX),
      p_stack: (stack === undefined || stack === null ? "" : String(stack)).slice(0, REPORT_STACK_MAX),
      p_url: showingScreen(),
      p_app: "tracker " + state.appVersion + " " + platformName(),
    };
    Promise.resolve()
      .then(() =>
        fetchWithDeadline(BACKEND_BASE + "/rest/v1/rpc/report_error", {
          method: "POST",
          headers: {
            apikey: PUBLISHABLE_KEY,
            Authorization: "Bearer " + (token || PUBLISHABLE_KEY),
            "Content-Type": "application/json",
          },
          body: JSON.stringify(body),
        }),
      )
      .catch(() => {});
  } catch {
    /* reporting must never raise an error of its own */
  }
}

// Feeds uncaught errors and unhandled rejections to the reporter, and
// publishes it for explicit reports.
export function installErrorReporter(w = globalThis) {
  w.kelvaneReportError = kelvaneReportError;
  if (typeof w.addEventListener !== "function") return;
  w.addEventListener("error", (ev) => {
    const err = ev && ev.error;
    kelvaneReportError((ev && ev.message) || (err && err.message), err && err.stack);
  });
  w.addEventListener("unhandledrejection", (ev) => {
    const r = ev ? ev.reason : undefined;
    const message = typeof r === "string" ? r : r && r.message !== undefined ? r.message : String(r);
    kelvaneReportError(message, r && typeof r === "object" ? r.stack : undefined);
  });
}

// ---- app version ----------------------------------------------------------------------

function paintVersion() {
  for (const id of ["verLogin", "verWs"]) {
    const el = $(id);
    if (el) el.textContent = "Kelvane Tracker " + state.appVersion;
  }
  // A development build talks to devstack on this computer: it says so.
  const badge = $("devBadge");
  if (badge) badge.hidden = !DEV_BUILD;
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

// A ping that outlives the next one is no news: its deadline is the period.
function pingRequest() {
  return backendFetch("/rest/v1/profiles?select=id&limit=1", { cache: "no-store", timeoutMs: PING_MS });
}

// Asks the backend a trivial question to tell whether it can be reached.
export async function pingBackend() {
  // After an offline start the member is remembered but holds no access
  // token yet: get one first, so the link comes back at the next ping rather
  // than waiting for the token watchdog's slower period.
  const s = state.session;
  if (s && !s.access_token && !state.needsReauth && (await refreshSession()) === "dead") handleDeadSession();
  if (!state.session || !state.session.access_token) {
    setLinked(null);
    return;
  }
  try {
    // A dead sign-in leaves the 401 as the answer: the link counts as lost.
    const res = await withAuthRetry(pingRequest);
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

// The network came back: ask the backend at once rather than at the next tick.
export function hookPingToOnline() {
  const w = globalThis.window;
  if (w && typeof w.addEventListener === "function") w.addEventListener("online", () => pingBackend().catch(() => {}));
}

// ---- page hooks ---------------------------------------------------------------------------

// The browser's online, offline and visibility events. The link ping on the
// online event is hooked with the ping's own timer at start (`hookPingToOnline`).
// `livePush` pushes the block being recorded (the tracker engine's), so a
// window shown again brings the website up to date at once.
export function installPageHooks({ livePush = () => Promise.resolve() } = {}) {
  const w = globalThis.window;
  if (!w || typeof w.addEventListener !== "function") return;
  w.addEventListener("online", () => {
    setOnline(true);
    if (state.session) Promise.resolve().then(syncAll).catch(() => {});
  });
  w.addEventListener("offline", () => setOnline(false));
  const doc = globalThis.document;
  if (doc) {
    doc.addEventListener("visibilitychange", () => {
      if (doc.visibilityState !== "visible" || !state.session) return;
      pingBackend().catch(() => {});
      Promise.resolve().then(syncAll).catch(() => {});
      Promise.resolve().then(livePush).catch(() => {});
    });
  }
}

// ---- keep-alive lock ------------------------------------------------------------------------

export const KEEPALIVE_LOCK = "kelvane-keepalive";

// Holds a Web Lock for the page's whole life: a page holding one is spared
// the browser's heavy throttling of hidden pages, so the live push keeps its
// 12-second rhythm while the window is minimised.
export function holdKeepAliveLock(nav = globalThis.navigator) {
  const locks = nav && nav.locks;
  if (!locks || typeof locks.request !== "function") return false;
  try {
    Promise.resolve(locks.request(KEEPALIVE_LOCK, () => new Promise(() => {}))).catch(() => {});
    return true;
  } catch {
    return false;
  }
}

// ---- closing --------------------------------------------------------------------------------

let closing = false;

// Ends the app: destroying the only window ends the process. When that
// fails the window is closed instead, which the close hook lets through.
export function forceQuit() {
  try {
    destroyWindow().catch(() => closeWindow().catch(() => {}));
  } catch {
    /* nothing left to try */
  }
}

// Closing means stop and quit: the running session is stopped, the last data
// gets up to 4 s to upload, and the window goes at the latest after 6 s,
// even when something awaited here never returns.
export async function gracefulClose() {
  if (closing) return;
  closing = true;
  const hardQuit = env.setTimeout(forceQuit, HARD_QUIT_MS);
  if (isRunning()) Promise.resolve().then(() => stopTracking(true)).catch(() => {});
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

// Tests start each case with no close under way.
export function resetClosing() {
  closing = false;
}

// System close requests (Alt+F4, the taskbar) go through the graceful close;
// once it has begun, a close request goes ahead.
export function installCloseHook() {
  if (!inApp()) return;
  onCloseRequested((event) => {
    if (closing) return;
    if (event && typeof event.preventDefault === "function") event.preventDefault();
    gracefulClose();
  }).catch(() => {});
}

// ---- window clamp ---------------------------------------------------------------------------

export const TASKBAR_RESERVE = 56;
const DEFAULT_WINDOW_HEIGHT = 600;

// Where the window's top may be on its monitor: never above the monitor's
// top, and never so low that it reaches into the 56 logical pixels kept free
// at the bottom for the taskbar. All values in physical pixels.
export function clampedY(y, { top, height, scale, windowHeight }) {
  const reserve = Math.round(TASKBAR_RESERVE * (Number(scale) || 1));
  const h = Number(windowHeight) || DEFAULT_WINDOW_HEIGHT;
  const maxTop = top + height - reserve - h;
  if (maxTop <= top) return top;
  return Math.min(Math.max(y, top), maxTop);
}

let fixing = false;

// Keeps the window above the reserve after every move.
export async function clampWindow(position) {
  if (fixing || !position) return;
  let monitor;
  try {
    monitor = await currentMonitor();
  } catch {
    return;
  }
  if (!monitor || !monitor.position || !monitor.size) return;
  let windowHeight = DEFAULT_WINDOW_HEIGHT;
  try {
    const size = await windowOuterSize();
    if (size && Number(size.height) > 0) windowHeight = Number(size.height);
  } catch {
    /* the usual height */
  }
  const y = Number(position.y);
  const x = Number(position.x);
  if (!Number.isFinite(y) || !Number.isFinite(x)) return;
  const want = clampedY(y, {
    top: Number(monitor.position.y) || 0,
    height: Number(monitor.size.height) || 0,
    scale: monitor.scaleFactor,
    windowHeight,
  });
  if (want === y || fixing) return;
  fixing = true;
  try {
    await setWindowPosition({ x, y: want });
  } catch {
    /* the window stays where the member put it */
  } finally {
    fixing = false;
  }
}

export function installMoveClamp() {
  if (!inApp()) return;
  onWindowMoved((position) => {
    clampWindow(position).catch(() => {});
  }).catch(() => {});
}
