// Start-up of the page, in order. Everything else lives in the modules.
import { env } from "./env.js";
import { state } from "./state.js";
import { webHost } from "./backend.js";
import {
  $,
  $$,
  closeShot,
  openShot,
  openWeb,
  paintConn,
  installMenuOutsideClick,
  putLogo,
  toggleMenu,
  winMin,
} from "./ui.js";
import { signIn, signOut, startWatchdog, togglePw, tryAutoLogin } from "./auth.js";
import { afterConsent, onScroll, syncConsent } from "./consent.js";
import { leaveTracker, openTracked, renderWs, tickClocks } from "./workspaces.js";
import { toggleProjMenu } from "./projects.js";
import { pushLiveBlock, saveFocus, setTrackerHooks, toggleTrack } from "./engine.js";
import { cleanupSpool, initLocalDb, loadPendingSessions, setSyncHooks, startSyncTimers } from "./sync.js";
import { captureScreenshot, clearLastShot, flushShots, paintAgo } from "./shots.js";
import { deleteLastShot } from "./rewind.js";
import { askAway, flushAwayCuts } from "./away.js";
import { checkUpdates, gracefulClose, installCloseHook, installPageHooks, loadAppVersion, startLinkPing } from "./services.js";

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
    if (e.key === "Enter") e.target.blur();
  });
  on("focusIn", "blur", () => saveFocus());
  on("projBtn", "click", toggleProjMenu);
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

// 1. the product mark
putLogo();
// 4. the app version (answers later)
loadAppVersion();
// 5. the account menu closes on outside clicks
installMenuOutsideClick();
wireControls();
// Screenshots and the time-away question plug into the tick; the upload
// pass ends with the waiting screenshots and the kept away cuts.
setTrackerHooks({ captureScreenshot, askAway, clearLastShot });
setSyncHooks({
  flushShots: async () => {
    await flushShots();
    await flushAwayCuts();
  },
});
// 6. clocks, the connection pill and the link ping
state.online = env.browserOnline();
env.setInterval(tickClocks, 1000);
env.setInterval(paintAgo, 20000);
tickClocks();
paintConn();
startLinkPing();
// 7. the pending-session list, then the block spool (not waited for)
loadPendingSessions();
initLocalDb().catch((e) => env.warn("[db] start failed:", e));
globalThis.cleanupSpool = cleanupSpool;
// 9. silent sign-in from the stored refresh token
tryAutoLogin().catch((e) => env.warn("[auth] auto-login failed:", e));
// 10. the token watchdog and the browser's online/offline/visibility hooks
startWatchdog();
installPageHooks();
startSyncTimers();
// A window shown again pushes the live block at once.
if (globalThis.document) {
  globalThis.document.addEventListener("visibilitychange", () => {
    if (globalThis.document.visibilityState === "visible" && state.session) pushLiveBlock().catch(() => {});
  });
}
// 11. the window's close request goes through the graceful close
installCloseHook();
