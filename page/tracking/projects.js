// The projects of the workspace on screen: loaded (or read from the cache
// for an offline start) into the state, and what the project picker shows
// of them (painted by screens/projectpicker.js). The member's totals live in
// totals.js; both are re-exported here for the tracker screen.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { repaint } from "../plumbing/repaint.js";
import { cleanText, count, cssColor, withIds } from "../plumbing/text.js";

export { curProjectId, pickProject, projKey } from "./engine.js";
export { loadTotals, totalsTexts } from "./totals.js";

export const projectsCacheKey = (wsId) => "kelvane_projects_" + wsId;
const sameWs = (a, b) => !!(a && b && a.id === b.id);

// Projects listed in the menu at most: more than a real workspace keeps
// open, few enough that a hostile list opens at once.
export const PROJECT_ROWS_MAX = 500;

// ---- loading --------------------------------------------------------------------------

// The projects of a list, fresh or cached, that the picker can show and the
// engine can key on: entries without an id are dropped, names cut, colours
// checked (text.js).
export function cleanProjects(list) {
  return withIds(list).map((p) => ({
    id: p.id,
    name: cleanText(p.name),
    client: cleanText(p.client) || null,
    color: cssColor(p.color, null),
  }));
}

export function readCachedProjects(wsId) {
  try {
    return cleanProjects(JSON.parse(env.storage.getItem(projectsCacheKey(wsId)) || "null"));
  } catch {
    return [];
  }
}

export async function loadProjects(w) {
  state.PROJECTS = [];
  state.projectsLoading = w && state.session ? w.id : null;
  repaint("projects");
  if (!state.projectsLoading) return;
  let rows = null;
  try {
    const res = await backendFetch(
      `/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.${enc(w.id)}&order=name.asc`,
    );
    if (isOk(res)) {
      const body = await readJson(res, null);
      if (Array.isArray(body)) rows = cleanProjects(body);
    }
  } catch (e) {
    env.warn("[ws] projects load failed:", e);
  }
  // The member moved on to another workspace meanwhile.
  if (!sameWs(state.cur, w)) return;
  state.projectsLoading = null;
  if (rows) {
    state.PROJECTS = rows;
    env.storage.setItem(projectsCacheKey(w.id), JSON.stringify(rows));
  } else {
    state.PROJECTS = readCachedProjects(w.id);
  }
  repaint("projects");
}

// ---- the picker -------------------------------------------------------------------------

// What the picker shows: the picked project (null for none; an id that is no
// longer listed counts as none), the menu entries in list order, at most
// PROJECT_ROWS_MAX of them, and the note when the menu holds fewer than the
// list.
export function projectPicker(projects, pickedId) {
  const picked = (pickedId && projects.find((p) => p.id === pickedId)) || null;
  const items = [{ id: "", name: "No project", client: null, color: null, on: !picked }];
  for (const p of projects.slice(0, PROJECT_ROWS_MAX)) {
    items.push({ id: p.id, name: p.name || "", client: p.client || null, color: p.color || null, on: picked === p });
  }
  const note =
    projects.length > PROJECT_ROWS_MAX
      ? `Showing the first ${count(PROJECT_ROWS_MAX)} of ${count(projects.length)} projects.`
      : null;
  return { picked, items, note };
}
