// Start-up of the page, in order. Everything else lives in the modules.
import { env } from "./plumbing/env.js";
import { state } from "./plumbing/state.js";
import { installFetchWrapper, loadDeviceId, loadDeviceInfo, webHost } from "./plumbing/backend.js";
import { invokeNative } from "./plumbing/native.js";
import {
  $,
  $$,
  closeShot,
  openShot,
  openWeb,
  paintConn,
  installMenuKeys,
  installMenuOutsideClick,
  putLogo,
  readFocusField,
  toggleMenu,
  winMin,
} from "./screens/ui.js";
import { signIn, signOut, startWatchdog, togglePw, tryAutoLogin } from "./account/auth.js";
import { afterConsent, onScroll, syncConsent } from "./account/consent.js";
import { leaveTracker, openTracked, renderWs, tickClocks } from "./account/workspaces.js";
import { projButtonKeys, toggleProjMenu } from "./screens/projectpicker.js";
import { pushLiveBlock, saveFocus, toggleTrack } from "./tracking/engine.js";
import { cleanupSpool, initLocalDb, loadPendingSessions, startSyncTimers } from "./tracking/sync.js";
import { repaint, wireRepaint } from "./plumbing/repaint.js";
import { wireRequests } from "./plumbing/requests.js";
import { pageVisibility, paintParts, uiRequests } from "./screens/paint.js";
import { deleteLastShot } from "./shots/rewind.js";
import {
  gracefulClose,
  holdKeepAliveLock,
  installCloseHook,
  installErrorReporter,
  installMoveClamp,
  installPageHooks,
  loadAppVersion,
  hookPingToOnline,
  startLinkPing,
} from "./services/services.js";
import { checkUpdates, maybeAutoUpdate, noteInstalledUpdate, startUpdateTimer } from "./services/updates.js";
import { startPulses } from "./screens/pulse.js";
import { blurKeepingPlace, installTabResume } from "./screens/focus.js";

const on = (id, event, fn) => {
  const el = $(id);
  if (el) el.addEventListener(event, fn);
};

// Binds the page's controls to their actions.
function wireControls() {
  // Title bar: the pill and the buttons are not part of the drag region.
  const right = $$(".tb-right")[0];
  if (right) right.addEventListener("mousedown", (e) => e.stopPropagation());
  on("minBtn", "click", winMin);
  // The close button runs the graceful close (stop, upload, quit).
  on("closeBtn", "click", () => gracefulClose());

  // Sign-in.
  on("login-form", "submit", (e) => {
    e.preventDefault();
    signIn();
  });
  on("eyeBtn", "click", togglePw);
  const host = $("webHost");
  if (host) host.textContent = webHost();

  // Consent.
  on("policy", "scroll", onScroll);
  on("ck1", "change", syncConsent);
  on("ck2", "change", syncConsent);
  on("agreeBtn", "click", afterConsent);

  // Workspaces.
  on("meBtn", "click", toggleMenu);
  on("wsSearch", "input", renderWs);

  // Tracker screen.
  on("backBtn", "click", leaveTracker);
  on("focusIn", "keydown", (e) => {
    if (e.key === "Enter") blurKeepingPlace(e.target);
  });
  on("focusIn", "blur", () => saveFocus(readFocusField()));
  on("projBtn", "click", toggleProjMenu);
  on("projBtn", "keydown", projButtonKeys);
  on("startBtn", "click", toggleTrack);
  on("shotDel", "click", deleteLastShot);
  on("shotBox", "click", openShot);
  on("shotOverlay", "click", closeShot);
  on("shotClose", "click", () => closeShot());
  on("shotBigDel", "click", deleteLastShot);
  on("webLink", "click", () => {
    if (state.cur) openWeb(`/workspaces/${encodeURIComponent(state.cur.id)}/myactivity`);
  });

  // Website links (sign-in screen, account menu).
  for (const el of $$("[data-web]")) el.addEventListener("click", () => openWeb(el.dataset.web));
  on("menuUpdate", "click", () => checkUpdates(true));
  on("menuSignOut", "click", signOut);
  on("nowBar", "click", openTracked);
}

// 1. the product mark, the painters that follow every change of state and
//    the dialogs that answer the logic's requests
putLogo();
wireRepaint(paintParts, pageVisibility);
wireRequests(uiRequests);
// 2. the error reporter, before anything else can fail
installErrorReporter();
// 3. the device id now, its name and OS on the next turn, and the fetch
//    wrapper that puts them on every backend request
loadDeviceId();
env.setTimeout(() => loadDeviceInfo(invokeNative), 0);
installFetchWrapper();
// 4. the app version (answers later)
loadAppVersion().then(noteInstalledUpdate);
// 5. the account menu closes on outside clicks and works with the keyboard
installMenuOutsideClick();
installMenuKeys();
installTabResume();
wireControls();
// 6. clocks, the keep-alive lock, the connection pill and the link ping
state.online = env.browserOnline();
env.setInterval(() => repaint("clocks"), 1000);
env.setInterval(() => repaint("ago"), 20000);
holdKeepAliveLock();
tickClocks();
startPulses();
paintConn();
startLinkPing();
hookPingToOnline();
// 7. the pending-session list, then the block spool (not waited for)
loadPendingSessions();
initLocalDb().catch((e) => env.warn("[db] start failed:", e));
globalThis.cleanupSpool = cleanupSpool;
// 8. the 6-hour update timer and the launch check, alongside the sign-in
startUpdateTimer();
maybeAutoUpdate();
// 9. silent sign-in from the stored refresh token
tryAutoLogin().catch((e) => env.warn("[auth] auto-login failed:", e));
// 10. the token watchdog, the 60-second upload pass and the 8-second
//     catch-up, and the browser's online/offline/visibility hooks
startWatchdog();
startSyncTimers();
installPageHooks({ livePush: pushLiveBlock });
// 11. the window's close request goes through the graceful close, and a
//     move never leaves the window under the taskbar
installCloseHook();
installMoveClamp();
