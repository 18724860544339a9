// The frame every screen paints into: screen switching, the connection pill
// and offline note, the account menu, the now-tracking bar, the tracking
// card's state, the block strip, the in-app dialogs, toasts, the screenshot
// overlay, the title-bar buttons, website links and the shared formatters.
//
// Each painter computes what to show with a DOM-free function (`connView`,
// `nowBarView`, `stripView`, …) and then writes it into the page; painters
// return quietly when their element is missing, so the logic runs (and is
// tested) without a document.
import { env } from "../plumbing/env.js";
import { state, viewingTracked } from "../plumbing/state.js";
import { WEB_BASE } from "../plumbing/backend.js";
import { minimizeWindow, openUrl } from "../plumbing/native.js";
import { blockOffset } from "../tracking/blocks.js";
import { fmt } from "../plumbing/format.js";
import { focusEl, focusables, fromKeyboard, holdFocus, isShown, keepFocusOn, moveAmong } from "./focus.js";

// ---- DOM access -------------------------------------------------------------

export const $ = (id) => (globalThis.document ? globalThis.document.getElementById(id) : null);
export const $$ = (sel) => (globalThis.document ? [...globalThis.document.querySelectorAll(sel)] : []);

// An icon from the sprite, as markup.
export function icon(id, extra = "") {
  return `<svg class="ic${extra ? " " + extra : ""}" aria-hidden="true"><use href="#${id}"></use></svg>`;
}

// ---- formatters ---------------------------------------------------------------

// The pure ones live in format.js, where the logic can reach them too.
export { esc, fmt, hmMin, localClock, pad2 } from "../plumbing/format.js";

// How long ago an epoch-ms moment was, in words.
export function ago(ts) {
  const d = Math.floor((env.now() - ts) / 1000);
  if (d < 5) return "just now";
  if (d < 60) return `${d} sec ago`;
  if (d < 3600) return `${Math.floor(d / 60)} min ago`;
  if (d < 86400) return `${Math.floor(d / 3600)} hr ago`;
  return `${Math.floor(d / 86400)} days ago`;
}

// Two letters for an avatar: first of the name, then first of the family
// name (or the name's second letter). Counts characters, not UTF-16 units.
export function initials(p) {
  const name = Array.from(String((p && p.name) || "").trim());
  const family = Array.from(String((p && p.family) || "").trim());
  const out = (name[0] || "") + (family.length ? family[0] : name[1] || "");
  return out ? out.toUpperCase() : "?";
}

export function displayName(p) {
  const full = `${(p && p.name) || ""} ${(p && p.family) || ""}`.trim();
  if (full) return full;
  return (p && p.tag) || "user";
}

// The focus field's text, or null when there is no field.
export function readFocusField() {
  const input = $("focusIn");
  return input ? String(input.value || "") : null;
}

// ---- screens ----------------------------------------------------------------

export function currentScreen() {
  const on = $$(".screen.on")[0];
  return on ? on.id : "s-login";
}

export function show(id) {
  for (const s of $$(".screen")) s.classList.toggle("on", s.id === id);
  closeMenu();
  paintConn();
  keepFocusOn($(id));
}

// ---- connection pill and offline note -----------------------------------------

const CONN_OK_TIP = "Connected to Kelvane — your time syncs as you work.";

// What the pill and the offline note show; the first row that holds decides.
export function connView({ session, online, needsReauth, linked }) {
  const view = { hidden: !session, cls: "", text: "Connected", tip: CONN_OK_TIP };
  if (!online) {
    Object.assign(view, {
      cls: "bad",
      text: "Offline",
      tip: "No internet — tracking keeps running and syncs when you reconnect.",
    });
  } else if (needsReauth) {
    Object.assign(view, {
      cls: "bad",
      text: "Sign in again",
      tip: "Your sign-in expired. Time is still saved on this computer — sign out and in again to resume syncing.",
    });
  } else if (linked === false) {
    Object.assign(view, {
      cls: "bad",
      text: "Can’t reach Kelvane",
      tip: "Your time is saved here and syncs when the connection returns.",
    });
  } else if (linked === null || linked === undefined) {
    Object.assign(view, { cls: "wait", text: "Connecting…", tip: "Checking the connection to Kelvane…" });
  }
  // A dead sign-in alone doesn't show the note: the network itself is fine.
  // It marks the link lost too, and every ping after it meets 401, so a lost
  // link counts only while the sign-in is good.
  view.offlineNote = !online || (linked === false && !needsReauth);
  return view;
}

export function paintConn() {
  const v = connView(state);
  const pill = $("connPill");
  if (pill) {
    pill.hidden = v.hidden;
    pill.classList.remove("wait", "bad");
    if (v.cls) pill.classList.add(v.cls);
    pill.title = v.tip;
  }
  const text = $("connText");
  if (text) text.textContent = v.text;
  const note = $("offlineNote");
  if (note) note.style.display = v.offlineNote ? "flex" : "none";
}
export const ensureConnBadges = paintConn;
export const paintLink = paintConn;

// The flags live with the state; setting one repaints the pill.
export { setLinked, setOnline } from "../plumbing/state.js";

// ---- account menu -------------------------------------------------------------

const menuEntries = () => $$("#menu .menu-it").filter(isShown);

function setMenuOpen(open) {
  const m = $("menu");
  if (!m) return;
  m.hidden = !open;
  const btn = $("meBtn");
  if (btn) btn.setAttribute("aria-expanded", open ? "true" : "false");
}

export function toggleMenu(e) {
  if (e && typeof e.stopPropagation === "function") e.stopPropagation();
  const m = $("menu");
  if (!m) return;
  setMenuOpen(m.hidden);
  // Opened from the keyboard, the menu takes the focus on its first entry.
  if (!m.hidden && fromKeyboard(e)) focusEl(menuEntries()[0]);
}

export function closeMenu() {
  const m = $("menu");
  if (!m || m.hidden) return;
  const hadFocus = m.contains(m.ownerDocument.activeElement);
  setMenuOpen(false);
  if (hadFocus && isShown($("meBtn"))) focusEl($("meBtn"));
}

// Hides the open menu when a click lands outside it.
export function installMenuOutsideClick() {
  if (!globalThis.document) return;
  globalThis.document.addEventListener("click", (e) => {
    const m = $("menu");
    if (m && !m.hidden && !m.contains(e.target)) setMenuOpen(false);
  });
}

// The menu's keys: arrows, Home and End move between the entries, Escape
// closes it and gives the focus back to the account button, Tab closes it
// and goes on from that button.
export function installMenuKeys() {
  const doc = globalThis.document;
  if (!doc) return;
  doc.addEventListener("keydown", (e) => {
    const m = $("menu");
    if (!m) return;
    // The account button: Down and Up open the menu into its first or last entry.
    if (e.target === $("meBtn") && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      setMenuOpen(true);
      const list = menuEntries();
      focusEl(e.key === "ArrowDown" ? list[0] : list[list.length - 1]);
      return;
    }
    if (m.hidden) return;
    if (e.key === "Escape") {
      e.preventDefault();
      const btn = $("meBtn");
      setMenuOpen(false);
      if (isShown(btn)) focusEl(btn);
      return;
    }
    if (!m.contains(e.target)) return;
    if (e.key === "Tab") {
      setMenuOpen(false);
      focusEl($("meBtn"));
      return;
    }
    moveAmong(menuEntries(), e);
  });
}

// Painters called every second write only what changed: an unchanged write
// still costs the web view a style pass and a repaint of the element.
export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

function setClass(el, cls) {
  if (el && el.className !== cls) el.className = cls;
}

// ---- now-tracking bar ---------------------------------------------------------

export function nowBarView({ running, trackWs, secs, cur }, screen) {
  const showBar =
    !!(running && trackWs) && screen !== "s-login" && !(screen === "s-tracker" && cur && cur.id === trackWs.id);
  return { show: showBar, name: showBar ? trackWs.name || "" : "", time: fmt(secs) };
}

export function paintNowBar() {
  const bar = $("nowBar");
  if (!bar) return;
  const v = nowBarView(state, currentScreen());
  if (bar.hidden !== !v.show) bar.hidden = !v.show;
  const body = globalThis.document && globalThis.document.body;
  if (body && body.classList.contains("has-now") !== v.show) body.classList.toggle("has-now", v.show);
  if (!v.show) return;
  setText($("nowName"), v.name);
  setText($("nowTime"), v.time);
}

// ---- tracking card ------------------------------------------------------------

const TRACK_STATES = {
  on: { on: true, pill: "Tracking", stop: true, label: "Stop", icon: "i-stop" },
  stopped: { on: false, pill: "Stopped", stop: false, label: "Start tracking", icon: "i-play" },
  ready: { on: false, pill: "Ready", stop: false, label: "Start tracking", icon: "i-play" },
};

export function paintTrackState(st) {
  const v = TRACK_STATES[st] || TRACK_STATES.ready;
  const card = $("tcard");
  if (card) card.classList.toggle("on", v.on);
  const pill = $("tkState");
  const span = pill && pill.querySelector("span");
  if (span) span.textContent = v.pill;
  const btn = $("startBtn");
  if (btn) {
    btn.classList.toggle("stop", v.stop);
    btn.innerHTML = `${icon(v.icon)}<span>${v.label}</span>`;
  }
}

// ---- block strip ----------------------------------------------------------------

function minuteActive(m) {
  if (!m) return false;
  if ((Number(m.m) || 0) + (Number(m.k) || 0) > 0) return true;
  return Array.isArray(m.q) && m.q.some((f) => !!f);
}

// Classes of the ten cells and the info line for the current block.
export function stripView(running, block, now) {
  if (!running || !block) {
    return {
      cells: Array(10).fill(""),
      info: running ? "Starting…" : "Fills minute by minute while tracking",
    };
  }
  const curMin = Math.max(0, Math.min(9, Math.floor(blockOffset(block, now) / 60000)));
  const minutes = Array.isArray(block.minutes) ? block.minutes : [];
  const cells = [];
  for (let i = 0; i < 10; i++) {
    const m = minutes[i];
    if (m && m.x) cells.push("cut");
    else if (i < curMin) cells.push(minuteActive(m) ? "act" : "idle");
    else if (i === curMin) cells.push("now");
    else cells.push("");
  }
  const shot = block.shot_taken ? "screenshot taken" : "screenshot coming";
  return { cells, info: `Minute ${curMin + 1} of 10 · ${shot}` };
}

export function renderStrip() {
  const cellsEl = $("bsCells");
  const infoEl = $("bsInfo");
  if (!cellsEl && !infoEl) return;
  // The strip belongs to the tracker screen of the tracked workspace; another
  // workspace's screen shows an idle strip.
  const v = stripView(viewingTracked(), state.currentBlock, env.now());
  if (cellsEl) {
    // The tick repaints the strip every second: touch only the cells whose
    // class changed, so that the current cell keeps its element (and its
    // running pulse) and nothing else is restyled.
    const have = cellsEl.children;
    if (have && have.length === v.cells.length) {
      v.cells.forEach((c, i) => setClass(have[i], c));
    } else {
      cellsEl.innerHTML = v.cells.map((c) => `<i${c ? ` class="${c}"` : ""}></i>`).join("");
    }
  }
  setText(infoEl, v.info);
}

// ---- dialogs --------------------------------------------------------------------

// The dialog holds one question at a time; later questions wait their turn,
// and each caller gets its own answer.
let askQueue = Promise.resolve();

function enqueueAsk(run) {
  const answer = askQueue.then(() => new Promise(run));
  askQueue = answer.catch(() => {});
  return answer;
}

// Shows the dialog for the keyboard too: its first answer (the one that
// changes nothing) takes the focus, Tab stays inside, Escape gives `onEscape`.
function openAsk(box, onEscape) {
  box.hidden = false;
  const foot = box.querySelector(".ask-foot");
  return holdFocus(box, { first: foot && focusables(foot)[0], onEscape });
}

export function askModal(title, html, okLabel, danger) {
  return enqueueAsk((resolve) => {
    const box = $("ask");
    const ok = $("askOk");
    const no = $("askNo");
    if (!box || !ok || !no) return resolve(false);
    $("askTitle").textContent = title;
    $("askText").innerHTML = html;
    ok.textContent = okLabel || "OK";
    ok.classList.toggle("danger", danger === true);
    let release = () => {};
    const done = (v) => {
      box.hidden = true;
      ok.onclick = null;
      no.onclick = null;
      release();
      resolve(v);
    };
    ok.onclick = () => done(true);
    no.onclick = () => done(false);
    // Escape answers as Cancel does.
    release = openAsk(box, () => done(false));
  });
}

export function askChoice(title, html, buttons) {
  return enqueueAsk((resolve) => {
    const box = $("ask");
    const foot = box && box.querySelector(".ask-foot");
    if (!box || !foot) return resolve(null);
    const saved = [...foot.childNodes];
    $("askTitle").textContent = title;
    $("askText").innerHTML = html;
    foot.replaceChildren();
    foot.classList.add("stack");
    let release = () => {};
    const done = (value) => {
      box.hidden = true;
      foot.classList.remove("stack");
      foot.replaceChildren(...saved);
      release();
      resolve(value);
    };
    for (const b of buttons || []) {
      const el = globalThis.document.createElement("button");
      el.type = "button";
      el.className = "btn " + (b.cls || "ghost");
      el.textContent = b.label;
      el.onclick = () => done(b.value);
      foot.appendChild(el);
    }
    // Escape gives no answer, which every caller reads as leaving things be.
    release = openAsk(box, () => done(null));
  });
}

// ---- toasts -----------------------------------------------------------------------

let toastTimer = null;

export function showToast(msg) {
  const t = $("toast");
  if (!t) return;
  t.textContent = msg;
  t.classList.add("on");
  if (toastTimer !== null) env.clearTimeout(toastTimer);
  toastTimer = env.setTimeout(() => {
    toastTimer = null;
    t.classList.remove("on");
  }, 3200);
}

// ---- screenshot overlay -------------------------------------------------------------

// Opens the overlay on the shot on screen (the one `shotAt` dates).
export function openShot() {
  if (state.shotAt === null || state.shotAt === undefined) return;
  const agoEl = $("shotBigAgo");
  if (agoEl) agoEl.textContent = "Captured " + ago(state.shotAt);
  const ov = $("shotOverlay");
  if (!ov || ov.classList.contains("on")) return;
  ov.classList.add("on");
  releaseShot = holdFocus(ov, { first: $("shotClose"), onEscape: () => closeShot() });
}

let releaseShot = null;

export function closeShot(e) {
  const ov = $("shotOverlay");
  if (!ov) return;
  // The overlay's own click handler: a click inside the modal is not a close.
  if (e && e.currentTarget === ov && e.target && typeof e.target.closest === "function" && e.target.closest(".modal")) {
    return;
  }
  ov.classList.remove("on");
  if (releaseShot) {
    const release = releaseShot;
    releaseShot = null;
    release();
  }
}

// ---- title-bar minimise and website links --------------------------------------------

export function winMin() {
  minimizeWindow().catch(() => {});
}

export function webUrl(path) {
  const p = String(path || "");
  return /^https?:/i.test(p) ? p : WEB_BASE + p;
}

// Opens a website page in the system browser, or from the page when the host can't.
export function openWeb(path) {
  const url = webUrl(path);
  const fallback = () => {
    try {
      env.openWindow(url);
    } catch {
      /* nowhere left to open it */
    }
  };
  try {
    openUrl(url).catch(fallback);
  } catch {
    fallback();
  }
}

// ---- product mark -------------------------------------------------------------------

export const LOGO_SVG =
  '<svg viewBox="0 0 100 100" role="img" aria-label="Kelvane" fill="none" stroke="#fff" stroke-width="8.4" ' +
  'stroke-linecap="round" stroke-linejoin="round"><path d="M30 18v64"/><path d="M72 18L30 56"/>' +
  '<path d="M47 41l27 41"/><circle cx="76" cy="50" r="4" fill="#fff" stroke="none"/></svg>';

export function putLogo() {
  for (const el of $$(".js-logo")) el.innerHTML = LOGO_SVG;
}
