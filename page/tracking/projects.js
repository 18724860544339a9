// The tracker screen's project picker and the member's totals for today,
// this week and this month in the workspace on screen.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { $, icon } from "../screens/ui.js";
import { curProjectId, pickProject } from "./engine.js";
import { cleanText, count, cssColor, withIds } from "../plumbing/text.js";

export { curProjectId, pickProject, projKey } from "./engine.js";
export { loadTotals, totalsTexts } from "./totals.js";

export const NO_PROJECT_COLOR = "#FFD208";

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
  paintProjects();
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
  paintProjects();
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

const dotColor = (project) => cssColor(project.color, NO_PROJECT_COLOR);

function paintDot(dot, project) {
  if (project) {
    dot.classList.remove("none");
    dot.style.background = dotColor(project);
  } else {
    dot.classList.add("none");
    dot.style.background = "transparent";
  }
}

function menuItem(item) {
  const doc = globalThis.document;
  const el = doc.createElement("div");
  el.className = "pj-it" + (item.on ? " on" : "");
  el.setAttribute("role", "option");
  el.setAttribute("aria-selected", item.on ? "true" : "false");
  el.dataset.id = item.id;
  const dot = doc.createElement("span");
  dot.className = "pj-dot";
  if (item.id) {
    dot.style.background = dotColor(item);
  } else {
    dot.classList.add("none");
  }
  const text = doc.createElement("span");
  text.className = "pj-txt";
  const name = doc.createElement("b");
  name.textContent = item.name;
  text.appendChild(name);
  if (item.client) {
    const client = doc.createElement("small");
    client.textContent = item.client;
    text.appendChild(client);
  }
  el.append(dot, text);
  if (item.on) el.insertAdjacentHTML("beforeend", icon("i-check", "pj-ok"));
  el.onclick = (e) => {
    e.stopPropagation();
    pickProject(item.id);
    closeProjMenu();
  };
  return el;
}

// A hidden picker keeps nothing of the last workspace's projects, so they
// can never show (or be picked) for another one.
function clearPicker(box) {
  box.hidden = true;
  closeProjMenu();
  const menu = $("projMenu");
  if (menu) menu.replaceChildren();
  for (const id of ["projName", "projClient"]) {
    const el = $(id);
    if (el) el.textContent = "";
  }
  box.classList.toggle("set", false);
}

// The picker appears above the Start button once the projects are in, which
// moves the button: the tracking card says it is still settling meanwhile
// (`aria-busy`), for assistive technology and for anything that drives it.
export function paintProjects() {
  const card = $("tcard");
  if (card) card.setAttribute("aria-busy", state.projectsLoading ? "true" : "false");
  const box = $("projBox");
  if (!box) return;
  if (!state.PROJECTS.length) return clearPicker(box);
  const { picked, items, note } = projectPicker(state.PROJECTS, curProjectId());
  box.hidden = false;
  const name = $("projName");
  if (name) name.textContent = picked ? picked.name : "No project";
  const client = $("projClient");
  if (client) client.textContent = (picked && picked.client) || "";
  const dot = $("projDot");
  if (dot) paintDot(dot, picked);
  box.classList.toggle("set", !!picked);
  const menu = $("projMenu");
  if (menu) {
    const head = globalThis.document.createElement("div");
    head.className = "pj-h";
    head.textContent = "Project";
    menu.replaceChildren(head, ...items.map(menuItem));
    if (note) {
      const p = globalThis.document.createElement("div");
      p.className = "list-note";
      p.textContent = note;
      menu.appendChild(p);
    }
  }
}

// ---- the picker's menu -----------------------------------------------------------------

let listenTimer = null;
let listening = false;

function onOutsidePress(e) {
  const box = $("projBox");
  if (box && !box.contains(e.target)) closeProjMenu();
}

function onKey(e) {
  if (e.key === "Escape") closeProjMenu();
}

export function openProjMenu() {
  const menu = $("projMenu");
  if (!menu) return;
  menu.hidden = false;
  const btn = $("projBtn");
  if (btn) btn.setAttribute("aria-expanded", "true");
  // From the next turn on, so the press that opened the menu doesn't close it.
  if (listenTimer !== null) env.clearTimeout(listenTimer);
  listenTimer = env.setTimeout(() => {
    listenTimer = null;
    if (menu.hidden || listening) return;
    listening = true;
    globalThis.document.addEventListener("pointerdown", onOutsidePress, true);
    globalThis.document.addEventListener("keydown", onKey, true);
  }, 0);
}

export function closeProjMenu() {
  const menu = $("projMenu");
  if (menu) menu.hidden = true;
  const btn = $("projBtn");
  if (btn) btn.setAttribute("aria-expanded", "false");
  if (listenTimer !== null) {
    env.clearTimeout(listenTimer);
    listenTimer = null;
  }
  if (listening && globalThis.document) {
    listening = false;
    globalThis.document.removeEventListener("pointerdown", onOutsidePress, true);
    globalThis.document.removeEventListener("keydown", onKey, true);
  }
}

export function toggleProjMenu() {
  const menu = $("projMenu");
  if (!menu) return;
  if (menu.hidden) openProjMenu();
  else closeProjMenu();
}

// ---- totals ------------------------------------------------------------------------------

export function setTiles(t, w, m) {
  for (const [id, v] of [
    ["tToday", t],
    ["tWeek", w],
    ["tMonth", m],
  ]) {
    const el = $(id);
    if (el) el.textContent = v;
  }
}

export function paintTotals() {
  if (state.totals) setTiles(...state.totals);
}
