// The workspace screen and the way into a workspace: the member's profile
// and avatar, the list of workspaces they own or belong to (seats, free
// mode, a cached copy for offline starts), each workspace's clock in its own
// time zone, and entering and leaving the tracker screen.
//
// Profile photos and workspace logos live in private Storage buckets as
// paths; they are shown through short-lived signed links.
import { env } from "./env.js";
import { state, userId, viewingTracked } from "./state.js";
import { BACKEND_BASE, backendFetch, enc, isOk, readJson, webHost } from "./backend.js";
import {
  $,
  $$,
  displayName,
  esc,
  fmt,
  icon,
  initials,
  openWeb,
  pad2,
  paintConn,
  paintNowBar,
  paintTrackState,
  renderStrip,
  setText,
  show,
  showToast,
} from "./ui.js";
import { loadProjects, loadTotals, setTiles } from "./projects.js";
import { paintAgo, paintCurShot } from "./shots.js";
import { sweepOrphanedSessions, syncAll } from "./sync.js";

export const DEFAULT_ICON = "🗂️";
export const DEFAULT_COLOR = "#FFD208";
const WS_SELECT = "id,name,emoji,logo_url,workspace_code,timezone,week_start_day";

const isHttp = (v) => /^https?:/i.test(String(v || ""));
export const wsCacheKey = (uid) => `kelvane_ws_${uid}`;

// Opens the workspace screen; settles when the list is loaded.
export async function goWorkspaces() {
  show("s-workspaces");
  loadMe();
  paintConn();
  await loadWorkspaces();
  Promise.resolve()
    .then(sweepOrphanedSessions)
    .catch(() => {});
  Promise.resolve()
    .then(syncAll)
    .catch(() => {});
}

// ---- signed image links ------------------------------------------------------------

// A stored object path, relative to its bucket; null when it can't name an
// object of that bucket (dot segments would step out of the bucket's URL).
export function storagePath(bucket, value) {
  let p = String(value || "").replace(/^\/+/, "");
  if (p.startsWith(bucket + "/")) p = p.slice(bucket.length + 1);
  const parts = p.split("/").map(decodeSafe);
  if (!p || parts.some((s) => s === "." || s === "..")) return null;
  return parts.map((s) => encodeURIComponent(s)).join("/");
}

function decodeSafe(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// A link the page can show for a stored image: absolute links as they are,
// bucket paths signed for an hour. Null when there is none.
export async function resolveImageUrl(bucket, value) {
  if (!value) return null;
  if (isHttp(value)) return value;
  const path = storagePath(bucket, value);
  if (!path || !state.session || !state.session.access_token) return null;
  try {
    const res = await backendFetch(`/storage/v1/object/sign/${bucket}/${path}`, {
      method: "POST",
      body: { expiresIn: 3600 },
    });
    if (!isOk(res)) return null;
    const body = await readJson(res, null);
    if (!body || typeof body.signedURL !== "string" || !body.signedURL) return null;
    return BACKEND_BASE + "/storage/v1" + body.signedURL;
  } catch {
    return null;
  }
}

// ---- profile --------------------------------------------------------------------------

export async function loadMe() {
  const uid = userId();
  if (!uid) return;
  try {
    const res = await backendFetch(`/rest/v1/profiles?id=eq.${enc(uid)}&select=tag,name,family,color,photo_url&limit=1`);
    const rows = isOk(res) ? await readJson(res, []) : [];
    const row = Array.isArray(rows) ? rows[0] : null;
    // Nothing to paint, or the member signed out while it loaded.
    if (!row || typeof row !== "object" || userId() !== uid) return;
    state.me = row;
    renderMe();
    if (row.photo_url) {
      const link = await resolveImageUrl("avatars", row.photo_url);
      if (link && state.me === row) {
        row.photo_resolved = link;
        renderMe();
      }
    }
  } catch (e) {
    env.warn("[ws] profile load failed:", e);
  }
}

// Fills an avatar element with a picture, falling back to initials on the
// member's colour when there is none or it fails to load.
function fillAvatar(el, p) {
  const link = p.photo_resolved || (isHttp(p.photo_url) ? p.photo_url : null);
  const initialsOnColour = () => {
    el.style.background = p.color || DEFAULT_COLOR;
    el.textContent = initials(p);
  };
  el.textContent = "";
  if (!link) return initialsOnColour();
  const img = globalThis.document.createElement("img");
  img.alt = "";
  img.onerror = initialsOnColour;
  img.src = link;
  el.appendChild(img);
}

function newAvatar(cls, p) {
  const el = globalThis.document.createElement("div");
  el.className = cls;
  fillAvatar(el, p);
  return el;
}

export function greeting(p) {
  const first = String((p && p.name) || "").trim();
  return first ? "Hi " + first : "Hi there";
}

export function renderMe() {
  const p = state.me;
  if (!p || !globalThis.document) return;
  const old = $("meAv");
  if (old) {
    const av = newAvatar("av sm", p);
    av.id = "meAv";
    old.replaceWith(av);
  }
  const row = $("menuMe");
  if (row) {
    const who = globalThis.document.createElement("div");
    who.className = "who";
    who.innerHTML = `<b>${esc(displayName(p))}</b><span>@${esc(String(p.tag || "").replace(/^@+/, ""))}</span>`;
    row.replaceChildren(newAvatar("av sm", p), who);
  }
  const hello = $("hello");
  if (hello) hello.textContent = greeting(p);
}

// Back to the placeholder ("?" and "Welcome") and an empty search box, so the
// next member never sees the previous one's profile or filter, even when
// their own profile fails to load.
export function forgetMember() {
  state.me = null;
  const doc = globalThis.document;
  if (!doc) return;
  const av = $("meAv");
  if (av) {
    const placeholder = doc.createElement("div");
    placeholder.className = "av sm";
    placeholder.id = "meAv";
    placeholder.textContent = "?";
    av.replaceWith(placeholder);
  }
  const row = $("menuMe");
  if (row) row.replaceChildren();
  const hello = $("hello");
  if (hello) hello.textContent = "Welcome";
  const search = $("wsSearch");
  if (search) search.value = "";
}

// ---- workspace list ---------------------------------------------------------------------

function toEntry(w, role, seat) {
  return {
    id: w.id,
    name: w.name || "",
    icon: w.emoji || DEFAULT_ICON,
    logo_url: w.logo_url || null,
    role,
    seat: !!seat,
    timezone: w.timezone || null,
    week_start_day: w.week_start_day ?? null,
  };
}

// Owned workspaces first, then memberships not already listed; a workspace
// both owned and joined shows once, as owned.
export function buildWorkspaceList(owned, memberships) {
  const list = [];
  const seen = new Set();
  for (const w of owned || []) {
    if (!w || !w.id || seen.has(w.id)) continue;
    seen.add(w.id);
    list.push(toEntry(w, "owner", true));
  }
  for (const m of memberships || []) {
    let w = m && m.workspaces;
    if (Array.isArray(w)) w = w[0];
    if (!w || !w.id || seen.has(w.id)) continue;
    seen.add(w.id);
    list.push(toEntry(w, "member", m.has_seat === true));
  }
  return list;
}

// Rows of a table query, or null when the query failed.
async function getRows(path) {
  try {
    const res = await backendFetch(path);
    if (!isOk(res)) return null;
    const rows = await readJson(res, null);
    return Array.isArray(rows) ? rows : null;
  } catch {
    return null;
  }
}

async function isFreeMode() {
  try {
    const res = await backendFetch("/rest/v1/rpc/is_free_mode", { method: "POST", body: {} });
    return isOk(res) && (await readJson(res, null)) === true;
  } catch {
    return false;
  }
}

export function readCachedWorkspaces(uid) {
  try {
    const list = JSON.parse(env.storage.getItem(wsCacheKey(uid)) || "null");
    return Array.isArray(list) ? list.filter((w) => w && w.id) : [];
  } catch {
    return [];
  }
}

function cacheWorkspaces(uid, list) {
  const plain = list.map(({ logo_resolved: _drop, ...w }) => w);
  env.storage.setItem(wsCacheKey(uid), JSON.stringify(plain));
}

export async function loadWorkspaces() {
  const uid = userId();
  if (!uid) return;
  paintLoadingRows();
  const owned = await getRows(`/rest/v1/workspaces?owner_id=eq.${enc(uid)}&select=${WS_SELECT}`);
  const members = await getRows(
    `/rest/v1/workspace_members?user_id=eq.${enc(uid)}&select=has_seat,workspaces(${WS_SELECT})`,
  );
  if (owned === null && members === null) {
    env.warn("[ws] load failed:", new Error("both workspace queries failed"));
    const cached = readCachedWorkspaces(uid);
    if (cached.length) {
      state.WS = cached;
      paintSearchBox();
      renderWs();
    } else {
      state.WS = [];
      paintLoadError();
    }
    return;
  }
  const list = buildWorkspaceList(owned, members);
  if (await isFreeMode()) for (const w of list) w.seat = true;
  state.WS = list;
  cacheWorkspaces(uid, list);
  paintSearchBox();
  renderWs();
  if (list.length) resolveLogos(list);
}

// Signs every stored logo at once and renders the list again when all are back.
async function resolveLogos(list) {
  const jobs = list
    .filter((w) => w.logo_url && !isHttp(w.logo_url))
    .map(async (w) => {
      const link = await resolveImageUrl("workspace-logos", w.logo_url);
      if (link) w.logo_resolved = link;
    });
  if (!jobs.length) return;
  await Promise.all(jobs);
  if (state.WS === list) renderWs();
}

export function searchBoxShown(count) {
  return count > 5;
}

function paintSearchBox() {
  const wrap = $("wsSearchWrap");
  if (wrap) wrap.hidden = !searchBoxShown(state.WS.length);
}

function paintLoadingRows() {
  const list = $("wsList");
  if (list) list.innerHTML = '<div class="skel"></div><div class="skel"></div>';
}

function paintLoadError() {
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

// The logo of a workspace: a picture when there is a link, else its emoji.
export function fillWsAvatar(el, w) {
  const link = w.logo_resolved || (isHttp(w.logo_url) ? w.logo_url : null);
  el.textContent = "";
  if (!link) {
    el.textContent = w.icon || DEFAULT_ICON;
    return;
  }
  const img = globalThis.document.createElement("img");
  img.alt = "";
  img.onerror = () => {
    el.textContent = w.icon || DEFAULT_ICON;
  };
  img.src = link;
  el.appendChild(img);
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
  const shown = filterWorkspaces(state.WS, search ? search.value : "");
  const doc = globalThis.document;
  listEl.replaceChildren();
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
    meta.innerHTML =
      `<b class="nm">${esc(w.name)}</b><div class="ln">` +
      (tracking ? '<span class="chip live"><i></i>Tracking</span>' : "") +
      (w.role === "owner" ? '<span class="chip own">Owner</span>' : '<span class="chip">Member</span>') +
      icon("i-clock") +
      `<span class="wsRowClock" data-tz="${esc(w.timezone || "UTC")}">${wsClockStr(w.timezone || "UTC")}</span></div>`;
    row.append(av, meta);
    row.insertAdjacentHTML("beforeend", icon("i-chev", "chev"));
    row.onclick = () => {
      if (!w.seat) showToast(`Ask the owner of ${w.name} to give you a seat first.`);
      else enterWs(w);
    };
    listEl.appendChild(row);
  }
}

// ---- workspace clocks ---------------------------------------------------------------------

// Minutes east of UTC for zones written like "UTC+5:30", "UTC-0:30" or
// "utc+0530"; a zone given by name shows UTC time.
export function wsOffsetMinutes(tz) {
  if (!tz) return 0;
  const m = /UTC\s*([+-])(\d{1,2})(?::?(\d{2}))?/i.exec(String(tz));
  if (!m) return 0;
  const mins = Number(m[2]) * 60 + (m[3] ? Number(m[3]) : 0);
  return m[1] === "-" ? -mins : mins;
}

export function wsParts(d, tz) {
  const s = new Date(d.getTime() + wsOffsetMinutes(tz) * 60000);
  return {
    year: s.getUTCFullYear(),
    month: s.getUTCMonth(),
    day: s.getUTCDate(),
    hours: s.getUTCHours(),
    minutes: s.getUTCMinutes(),
    weekday: s.getUTCDay(),
  };
}

export function wsClockStr(tz) {
  const p = wsParts(new Date(env.now()), tz);
  return `${pad2(p.hours)}:${pad2(p.minutes)}`;
}

export function tickClocks() {
  setText($("wsclock"), wsClockStr((state.cur && state.cur.timezone) || "UTC"));
  for (const el of $$(".wsRowClock")) setText(el, wsClockStr(el.dataset.tz));
}

// ---- the tracker screen ----------------------------------------------------------------------

export function enterWs(w) {
  state.cur = w;
  const name = $("tkName");
  if (name) name.textContent = w.name;
  const role = $("tkRole");
  if (role) role.textContent = w.role === "owner" ? "Owner" : "Member";
  const av = $("tkAv");
  if (av) fillWsAvatar(av, w);

  const tracked = viewingTracked();
  const focus = $("focusIn");
  if (focus) focus.value = tracked ? state.focus || "" : env.storage.getItem("kelvane_focus_" + w.id) || "";
  const elapsed = $("elapsed");
  if (elapsed) elapsed.textContent = tracked ? fmt(state.secs) : "00:00:00";
  paintTrackState(tracked ? "on" : "ready");

  paintCurShot();
  paintAgo();
  renderStrip();

  setTiles("…", "…", "…");
  loadTotals();
  loadProjects(w);

  show("s-tracker");
  tickClocks();
  paintNowBar();
}

export function openTracked() {
  if (!state.running || !state.trackWs) return;
  const w = state.WS.find((x) => x.id === state.trackWs.id) || state.trackWs;
  enterWs(w);
}

export function leaveTracker() {
  show("s-workspaces");
  renderWs();
  paintNowBar();
}
