// What each repaint part paints (see repaint.js), and which dialog answers
// each of the logic's requests (see requests.js). main.js wires both once;
// the painters they call only read state.
import { state, viewingTracked } from "../plumbing/state.js";
import {
  $,
  askChoice,
  askModal,
  closeShot,
  fmt,
  openWeb,
  paintConn,
  paintNowBar,
  paintTrackState,
  readFocusField,
  renderStrip,
  setText,
  show,
  showToast,
} from "./ui.js";
import { paintAgo, paintCurShot } from "./shotview.js";
import { paintLoadError, paintLoadingRows, paintSearchBox, renderWs } from "./wslist.js";
import { paintProjects, paintTotals } from "./projectpicker.js";
import { paintProfile } from "./profileview.js";
import { tickClocks } from "./wsclock.js";

// The tracking card after Start or Stop: on for the tracked workspace; the
// workspace just stopped shows "stopped" and a zero timer.
function paintSession() {
  if (viewingTracked()) {
    paintTrackState("on");
  } else if (!state.running && state.cur && state.stoppedWs && state.cur.id === state.stoppedWs.id) {
    paintTrackState("stopped");
    setText($("elapsed"), "00:00:00");
  }
  renderWs();
}

// The workspace list as its loading left it.
function paintWsList() {
  if (state.wsLoad === "loading") return paintLoadingRows();
  if (state.wsLoad === "failed") return paintLoadError();
  paintSearchBox();
  renderWs();
}

// The update banner's text: while tracking, the update waits for Stop.
export function updateBannerText(version, running) {
  if (running) return `Kelvane Tracker ${version} installs when you stop tracking.`;
  return `Updating to Kelvane Tracker ${version}… it restarts by itself.`;
}

function paintUpdateBar() {
  const bar = $("updateBar");
  if (!bar) return;
  if (state.updating) setText($("updateText"), updateBannerText(state.updating, state.running));
  bar.hidden = !state.updating;
}

export function paintParts(parts) {
  const has = (p) => parts.has(p);
  if (has("conn")) paintConn();
  if (has("wslist")) paintWsList();
  if (has("session")) paintSession();
  if (has("session") || has("shot")) paintCurShot();
  if (has("session") || has("shot") || has("ago")) paintAgo();
  if (has("tick") || has("session") || has("shot")) {
    if (viewingTracked()) setText($("elapsed"), fmt(state.secs));
    renderStrip();
    paintNowBar();
  }
  if (has("totals")) paintTotals();
  if (has("projects")) paintProjects();
  if (has("profile")) paintProfile();
  if (has("update") || has("session")) paintUpdateBar();
  if (has("clocks")) tickClocks();
}

// Whether the page is hidden (its window minimised or covered), and a hook
// for the moment it is shown again; answers how to forget the hook.
export const pageVisibility = {
  hidden: () => !!globalThis.document && globalThis.document.hidden === true,
  whenShown(fn) {
    const doc = globalThis.document;
    if (!doc || typeof doc.addEventListener !== "function") return () => {};
    const shown = () => {
      if (!doc.hidden) fn();
    };
    doc.addEventListener("visibilitychange", shown);
    return () => doc.removeEventListener("visibilitychange", shown);
  },
};

export const uiRequests = {
  toast: showToast,
  ask: askModal,
  choose: askChoice,
  closeShot: () => closeShot(),
  openWeb,
  showScreen: show,
  focusText: readFocusField,
};
