// The tracker screen's project picker (the picked project, its menu) and
// the three totals tiles. Painters only: tracking/projects.js loads the
// projects and says what the picker shows, tracking/totals.js the totals.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { cssColor } from "../plumbing/text.js";
import { curProjectId, pickProject } from "../tracking/engine.js";
import { projectPicker } from "../tracking/projects.js";
import { $, icon } from "./ui.js";
import { focusEl, fromKeyboard, isShown, moveAmong } from "./focus.js";

export const NO_PROJECT_COLOR = "#FFD208";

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
  // Reached with the arrow keys, not with Tab.
  el.setAttribute("tabindex", "-1");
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
    head.id = "projMenuTitle";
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

const options = () => [...($("projMenu")?.querySelectorAll('[role="option"]') || [])].filter(isShown);

// Escape closes the menu from anywhere; inside it the arrows, Home and End
// move between the entries, Enter or Space picks one, and Tab leaves it
// from the project button. The focus goes back to that button whenever the
// menu closes around it.
function onKey(e) {
  const menu = $("projMenu");
  const inside = !!menu && menu.contains(e.target);
  if (e.key === "Escape") {
    closeProjMenu();
    if (inside) {
      e.preventDefault();
      focusEl($("projBtn"));
    }
    return;
  }
  if (!inside) return;
  if (e.key === "Tab") {
    closeProjMenu();
    focusEl($("projBtn"));
    return;
  }
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    const option = e.target.closest('[role="option"]');
    if (!option) return;
    // The menu is painted anew by the pick: the button holds the focus first.
    focusEl($("projBtn"));
    option.click();
    return;
  }
  moveAmong(options(), e);
}

// The picked entry (or the first) takes the focus.
function focusPicked() {
  const list = options();
  focusEl(list.find((o) => o.getAttribute("aria-selected") === "true") || list[0]);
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

// The project button: a click toggles the menu; opened from the keyboard
// the picked entry takes the focus.
export function toggleProjMenu(e) {
  const menu = $("projMenu");
  if (!menu) return;
  if (!menu.hidden) return closeProjMenu();
  openProjMenu();
  if (fromKeyboard(e)) focusPicked();
}

// Down and Up on the project button open the menu into its entries.
export function projButtonKeys(e) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  e.preventDefault();
  const menu = $("projMenu");
  if (menu && menu.hidden) openProjMenu();
  focusPicked();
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
