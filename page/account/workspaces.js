// The workspace screen and the way into a workspace: the list of
// workspaces the member owns or belongs to (seats, free mode, a cached copy
// for offline starts). The other jobs of this screen have their own
// modules: the profile (profile.js), signed image links (imagelinks.js), the
// list's painters (wslist.js), the clocks (wsclock.js) and the tracker
// screen (trackerscreen.js).
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readAnswer, readJson } from "../plumbing/backend.js";
import { repaint } from "../plumbing/repaint.js";
import { showScreen } from "../plumbing/requests.js";
import { resolveImageUrl, isHttp } from "../plumbing/imagelinks.js";
import { loadMe } from "./profile.js";
import { sweepOrphanedSessions, syncAll } from "../tracking/sync.js";
import { DEFAULT_ICON } from "../screens/avatars.js";
import { WS_ROWS_MAX } from "../screens/wslist.js";
import { cleanLink, cleanText, usableId } from "../plumbing/text.js";

export { DEFAULT_COLOR, forgetMember, greeting, loadMe } from "./profile.js";
export { resolveImageUrl, storagePath } from "../plumbing/imagelinks.js";
export { fillWsAvatar, DEFAULT_ICON } from "../screens/avatars.js";
export { filterWorkspaces, leaveTracker, renderWs, searchBoxShown } from "../screens/wslist.js";
export { tickClocks, wsClockStr, wsOffsetMinutes, wsParts } from "../screens/wsclock.js";
export { enterWs, openTracked } from "../screens/trackerscreen.js";

const WS_SELECT = "id,name,emoji,logo_url,workspace_code,timezone,week_start_day";

export const wsCacheKey = (uid) => `kelvane_ws_${uid}`;

// Opens the workspace screen; settles when the list is loaded.
export async function goWorkspaces() {
  showScreen("s-workspaces");
  loadMe();
  repaint("conn");
  await loadWorkspaces();
  Promise.resolve()
    .then(sweepOrphanedSessions)
    .catch(() => {});
  Promise.resolve()
    .then(syncAll)
    .catch(() => {});
}

// ---- workspace list ---------------------------------------------------------------------

// Names, emoji and zones come cut and cleaned (text.js), fresh or cached.
function toEntry(w, role, seat) {
  return {
    id: w.id,
    name: cleanText(w.name),
    icon: cleanText(w.emoji || w.icon, 16) || DEFAULT_ICON,
    logo_url: cleanLink(w.logo_url),
    role,
    seat: !!seat,
    timezone: cleanText(w.timezone, 64) || null,
    week_start_day: w.week_start_day ?? null,
  };
}

// Owned workspaces first, then memberships not already listed; a workspace
// both owned and joined shows once, as owned.
export function buildWorkspaceList(owned, memberships) {
  const list = [];
  const seen = new Set();
  for (const w of owned || []) {
    if (!w || !usableId(w.id) || seen.has(w.id)) continue;
    seen.add(w.id);
    list.push(toEntry(w, "owner", true));
  }
  for (const m of memberships || []) {
    let w = m && m.workspaces;
    if (Array.isArray(w)) w = w[0];
    if (!w || !usableId(w.id) || seen.has(w.id)) continue;
    seen.add(w.id);
    list.push(toEntry(w, "member", m.has_seat === true));
  }
  return list;
}

// Rows of a table query, or null when the query failed: a failure status,
// a network error, or an answer that can't be taken (too large, too deeply
// nested, not JSON, not a list).
async function getRows(path) {
  try {
    const res = await backendFetch(path);
    if (!isOk(res)) return null;
    const rows = await readAnswer(res);
    if (Array.isArray(rows)) return rows;
    env.warn("[ws] unexpected answer:", new Error("not a list of rows"));
  } catch (e) {
    if (e && e.name === "BadAnswer") env.warn("[ws] unexpected answer:", e);
  }
  return null;
}

// What the two workspace queries make of the list: null when the load
// failed, else the list and whether it may replace the offline cache. Only a
// list both queries confirmed is cached: a query that failed (a hostile
// answer among them) must not wipe the workspaces it would have listed from
// the next offline start, and one that failed beside an empty answer is a
// failed load, not "no workspaces".
export function workspaceLoadOutcome(owned, members) {
  if (owned === null && members === null) return null;
  const list = buildWorkspaceList(owned, members);
  const complete = owned !== null && members !== null;
  if (!complete && !list.length) return null;
  return { list, cache: complete };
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
    if (!Array.isArray(list)) return [];
    return list
      .filter((w) => w && usableId(w.id))
      .map((w) => toEntry(w, w.role === "owner" ? "owner" : "member", w.seat === true));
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
  state.wsLoad = "loading";
  repaint("wslist");
  const owned = await getRows(`/rest/v1/workspaces?owner_id=eq.${enc(uid)}&select=${WS_SELECT}`);
  const members = await getRows(
    `/rest/v1/workspace_members?user_id=eq.${enc(uid)}&select=has_seat,workspaces(${WS_SELECT})`,
  );
  const outcome = workspaceLoadOutcome(owned, members);
  if (!outcome) {
    env.warn("[ws] load failed:", new Error("the workspace queries failed"));
    const cached = readCachedWorkspaces(uid);
    if (cached.length) {
      state.WS = cached;
      state.wsLoad = "ready";
    } else {
      state.WS = [];
      state.wsLoad = "failed";
    }
    repaint("wslist");
    return;
  }
  const { list } = outcome;
  if (await isFreeMode()) for (const w of list) w.seat = true;
  state.WS = list;
  state.wsLoad = "ready";
  if (outcome.cache) cacheWorkspaces(uid, list);
  repaint("wslist");
  if (list.length) resolveLogos(list);
}

// Signs the stored logos of the rows the list can show, all at once, and
// renders the list again when all are back.
async function resolveLogos(list) {
  const jobs = list
    .slice(0, WS_ROWS_MAX)
    .filter((w) => w.logo_url && !isHttp(w.logo_url))
    .map(async (w) => {
      const link = await resolveImageUrl("workspace-logos", w.logo_url);
      if (link) w.logo_resolved = link;
    });
  if (!jobs.length) return;
  await Promise.all(jobs);
  if (state.WS === list) repaint("wslist");
}
