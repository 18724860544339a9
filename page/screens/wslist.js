// The workspace list on screen: rows with logo, role, the "Tracking" chip
// and each workspace's clock, the search box, and the loading, error and
// empty states. Painters only: the list itself is loaded by workspaces.js.
import { state } from "../plumbing/state.js";
import { webHost } from "../plumbing/backend.js";
import { $, icon, openWeb, paintNowBar, show, showToast } from "./ui.js";
import { DEFAULT_ICON, fillWsAvatar } from "./avatars.js";
import { enterWs } from "./trackerscreen.js";
import { watchRowClocks, wsClockStr } from "./wsclock.js";
import { count } from "../plumbing/text.js";

// Rows rendered at most: far more than any member belongs to, few enough
// that a hostile list of a hundred thousand workspaces renders at once. The
// search reaches the rest.
export const WS_ROWS_MAX = 200;

// The note under a cut list, or null when every match is shown.
export function wsListNote(shown, matches, searching) {
  if (matches <= shown) return null;
  return searching
    ? `Showing the first ${count(shown)} of ${count(matches)} matches. Type more to narrow them down.`
    : `Showing the first ${count(shown)} of ${count(matches)} workspaces. Search to find the others.`;
}

export function searchBoxShown(count) {
  return count > 5;
}

export function paintSearchBox() {
  const wrap = $("wsSearchWrap");
  if (wrap) wrap.hidden = !searchBoxShown(state.WS.length);
}

export function paintLoadingRows() {
  const list = $("wsList");
  if (list) list.innerHTML = '<div class="skel"></div><div class="skel"></div>';
}

export function paintLoadError() {
  const list = $("wsList");
  if (list) list.innerHTML = `<p class="ws-err">Couldn't load your workspaces. Check your connection and try again.</p>`;
}

function paintEmpty(list) {
  const doc = globalThis.document;
  const box = doc.createElement("div");
  box.className = "empty";
  box.innerHTML =
    '<div class="empty-title disp">No workspaces yet</div>' +
    "<p>Create a workspace, or join your team with the code your manager sent you. Then come back here.</p>";
  const open = doc.createElement("button");
  open.type = "button";
  open.className = "btn dark";
  open.textContent = "Open " + webHost();
  open.onclick = () => openWeb("/workspaces");
  box.appendChild(open);
  list.replaceChildren(box);
}

export function filterWorkspaces(list, query) {
  const q = String(query || "").toLowerCase();
  return list.filter((w) => String(w.name || "").toLowerCase().includes(q));
}

export function renderWs() {
  const listEl = $("wsList");
  if (!listEl) return;
  if (!state.WS.length) return paintEmpty(listEl);
  // A hidden search box filters nothing: its text can't be seen or cleared.
  const search = searchBoxShown(state.WS.length) ? $("wsSearch") : null;
  const query = search ? search.value : "";
  const matches = filterWorkspaces(state.WS, query);
  const shown = matches.slice(0, WS_ROWS_MAX);
  const doc = globalThis.document;
  listEl.replaceChildren();
  const clocks = [];
  for (const w of shown) {
    const row = doc.createElement("button");
    row.type = "button";
    row.className = "wsrow";
    const av = doc.createElement("div");
    av.className = "av";
    fillWsAvatar(av, w);
    const tracking = state.running && state.trackWs && state.trackWs.id === w.id;
    const meta = doc.createElement("div");
    meta.className = "meta";
    const name = doc.createElement("b");
    name.className = "nm";
    name.textContent = w.name;
    const line = doc.createElement("div");
    line.className = "ln";
    line.insertAdjacentHTML(
      "beforeend",
      (tracking ? '<span class="chip live"><i></i>Tracking</span>' : "") +
        (w.role === "owner" ? '<span class="chip own">Owner</span>' : '<span class="chip">Member</span>') +
        icon("i-clock"),
    );
    const clock = doc.createElement("span");
    clock.className = "wsRowClock";
    clock.dataset.tz = w.timezone || "UTC";
    clock.textContent = wsClockStr(clock.dataset.tz);
    clocks.push(clock);
    line.appendChild(clock);
    meta.append(name, line);
    row.append(av, meta);
    row.insertAdjacentHTML("beforeend", icon("i-chev", "chev"));
    row.onclick = () => {
      if (!w.seat) showToast(`Ask the owner of ${w.name} to give you a seat first.`);
      else enterWs(w);
    };
    listEl.appendChild(row);
  }
  const note = wsListNote(shown.length, matches.length, !!query);
  if (note) {
    const p = doc.createElement("p");
    p.className = "list-note";
    p.textContent = note;
    listEl.appendChild(p);
  }
  watchRowClocks(clocks);
}

export function leaveTracker() {
  show("s-workspaces");
  renderWs();
  paintNowBar();
}
