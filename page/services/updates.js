// The update prompt around the native updater: when to look for a newer
// release (at launch, every 6 hours while not tracking, or on request from the
// account menu), the banner while it installs, and the loop guard that stops
// automatic checks from closing the app at every launch when the system keeps
// refusing to install one version.
//
// The guard ("kelvane_upd_try") counts install attempts per offered version;
// automatic checks try one version twice within 24 hours of the first try and
// then explain instead. A manual check always installs and still counts.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { DEVICE, isPackagedOrigin, pageOrigin, webHost } from "../plumbing/backend.js";
import { invokeNative } from "../plumbing/native.js";
import { repaint } from "../plumbing/repaint.js";
import { $, askChoice, closeMenu, esc, openWeb, showToast } from "../screens/ui.js";
import { isRunning } from "../tracking/engine.js";
import { kelvaneReportError } from "./services.js";

export const UPD_TRY_KEY = "kelvane_upd_try";
export const UPDATE_EVERY_MS = 21600000;
const GUARD_WINDOW_MS = 86400000;
const GUARD_MAX_AUTO_TRIES = 2;
export const UPDATE_HELP_PATH = "/help/windows-blocked-the-tracker-update-or-install-smart-app-control";

let updWarned = false;

// Tests start each case as a fresh run.
export function resetUpdateWarning() {
  updWarned = false;
}

function readGuard() {
  try {
    const g = JSON.parse(env.storage.getItem(UPD_TRY_KEY) || "{}");
    return g && typeof g === "object" && !Array.isArray(g) ? g : {};
  } catch {
    return {};
  }
}

// The guard for `version` as of `now`: the stored one, or a fresh count when
// it was for another version or its count began more than 24 hours ago.
export function guardFor(stored, version, now) {
  const g = stored && typeof stored === "object" ? stored : {};
  const at = Number(g.at);
  if (g.v !== version || !Number.isFinite(at) || now - at > GUARD_WINDOW_MS) return { v: version, n: 0, at: now };
  return { v: g.v, n: Number(g.n) || 0, at };
}

// True when the build runs on Windows; the blocked-update notice names the
// cause the member's own system is known for.
function onWindows() {
  if (DEVICE.os) return /^windows\b/i.test(DEVICE.os);
  const nav = globalThis.navigator;
  return !!nav && /^win/i.test(String(nav.platform || ""));
}

// The notice's title and text for this platform, in the same structure: what
// happened, what it usually means, that the tracker keeps working, and where
// to get the update by hand.
export function blockedNotice(version, windows) {
  const from = `To update, see the help page, or install it from ${esc(webHost())}/desktop.`;
  if (windows) {
    return {
      title: "Windows blocked the update",
      text:
        `Kelvane Tracker ${esc(version)} is ready, but Windows stopped it from installing. ` +
        `This usually means <b>Smart App Control</b> is on. Your tracker keeps working on version ` +
        `${esc(state.appVersion)}. ${from}`,
    };
  }
  return {
    title: "The update didn’t install",
    text:
      `Kelvane Tracker ${esc(version)} is ready, but your system stopped it from installing. ` +
      `This usually means the <b>install folder isn’t writable</b> or the temporary folder doesn’t allow ` +
      `programs to run. Your tracker keeps working on version ${esc(state.appVersion)}. ${from}`,
  };
}

// The banner (painted with every Start and Stop too) says, while tracking,
// that the update waits for Stop: the host holds it back until then.
function showBanner(version) {
  state.updating = version;
  repaint("update");
}

function hideBanner() {
  state.updating = null;
  repaint("update");
}

function showBlockedNotice(version, n) {
  kelvaneReportError(`Update to ${version} did not install after ${n} tries (from ${state.appVersion})`, "");
  const notice = blockedNotice(version, onWindows());
  askChoice(notice.title, notice.text, [
    { label: "How to fix it", value: "help", cls: "dark" },
    { label: "Later", value: "later" },
  ])
    .then((answer) => {
      if (answer === "help") openWeb(UPDATE_HELP_PATH);
    })
    .catch(() => {});
}

// Looks for a newer release and installs it. `manual` is true for the
// account menu's "Check for updates"; only a manual check says why it
// stopped. A successful install ends this process and starts the new version.
export async function checkUpdates(manual) {
  const say = (msg) => {
    if (manual) showToast(msg);
  };
  closeMenu();
  if (!isPackagedOrigin(pageOrigin())) return say("Updates work in the installed app.");
  if (isRunning()) return say("Stop tracking first, then check for updates.");
  if (!env.browserOnline()) return say("You’re offline.");

  let version;
  try {
    version = await invokeNative("update_available");
  } catch {
    return say("Couldn’t check for updates right now.");
  }
  if (typeof version !== "string" || !version) return say(`You have the latest version (${state.appVersion}).`);

  const guard = guardFor(readGuard(), version, env.now());
  if (guard.n >= GUARD_MAX_AUTO_TRIES && !manual) {
    if (!updWarned) {
      updWarned = true;
      showBlockedNotice(version, guard.n);
    }
    return;
  }
  guard.n += 1;
  env.storage.setItem(UPD_TRY_KEY, JSON.stringify(guard));

  showBanner(version);
  try {
    await invokeNative("run_update");
  } catch {
    hideBanner();
    say("The update didn’t finish — try again later.");
    return;
  }
  // Nothing newer by the time the install looked again: nothing to wait for.
  hideBanner();
}

// After the relaunch into an installed update: the member learns what
// happened, once (the guard remembers that it was said).
export function noteInstalledUpdate() {
  const g = readGuard();
  if (!g.v || g.v !== state.appVersion || g.told) return;
  g.told = true;
  env.storage.setItem(UPD_TRY_KEY, JSON.stringify(g));
  showToast(`Updated to Kelvane Tracker ${state.appVersion}.`);
}

// The automatic check: at launch and from the 6-hour timer.
export function maybeAutoUpdate() {
  return checkUpdates(false).catch((e) => env.warn("[update] check failed:", e));
}

// Every 6 hours, while not tracking (the check itself also refuses to run then).
export function startUpdateTimer() {
  return env.setInterval(() => {
    if (!isRunning()) maybeAutoUpdate();
  }, UPDATE_EVERY_MS);
}
