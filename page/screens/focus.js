// Where the keyboard focus goes when layers open and close and screens
// change, for members who work with the keyboard or a screen reader:
//
// - a modal layer (the dialog, the screenshot overlay) takes the focus when
//   it opens, keeps Tab inside itself, closes on Escape, makes everything
//   behind it inert (out of reach of Tab and of assistive technology) and
//   gives the focus back to where it came from when it closes;
// - a screen switch that hides the focused control hands the focus to the
//   new screen itself, so the next Tab starts there and a screen reader
//   announces the screen;
// - lists of entries (the account menu, the project menu) move with the
//   arrow keys, Home and End;
// - Tab after Enter in the focus field goes on from the field, and text
//   fields get the keyboard's ring while the member moves with Tab.
//
// None of this changes what a pointer does: focus moved by script after a
// click shows no focus ring, and a press of the pointer only makes this
// module forget the keyboard's place and ring.

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"]), a[href], select, textarea';

// Live regions stay outside the inert background: a toast shown while a
// dialog is open is still announced.
const KEEP_LIVE = '[role="status"], [role="alert"], [aria-live]';

export function isShown(el) {
  return !!el && el.isConnected && el.getClientRects().length > 0;
}

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(isShown);
}

// Focus without scrolling the fixed window's screens about.
export function focusEl(el) {
  if (el && typeof el.focus === "function") el.focus({ preventScroll: true });
}

// Makes everything beside the path from `layer` up to `top` inert; answers
// the elements it changed, so that only those are given back.
function inertAround(layer, top) {
  const changed = [];
  for (let el = layer; el && el !== top && el.parentElement; el = el.parentElement) {
    for (const sib of el.parentElement.children) {
      if (sib === el || sib.inert || sib.matches(KEEP_LIVE) || sib.tagName === "svg") continue;
      sib.inert = true;
      changed.push(sib);
    }
    if (el.parentElement === top) break;
  }
  return changed;
}

// Opens a modal layer for the keyboard: `first` (or the layer's first
// control) takes the focus, Tab and Shift+Tab go round inside `layer`,
// Escape calls `onEscape`. Answers release(), which undoes it all and gives
// the focus back to the element that had it, when that is still shown.
export function holdFocus(layer, { first, onEscape, top } = {}) {
  const doc = layer.ownerDocument;
  const back = doc.activeElement;
  // A layer opened over another modal layer sits in that one's inert
  // background: it and its ancestors come out of it while it is open.
  const lifted = [];
  for (let el = layer; el && el !== doc.body; el = el.parentElement) {
    if (el.inert) {
      el.inert = false;
      lifted.push(el);
    }
  }
  const changed = inertAround(layer, top || doc.body);
  const onKey = (e) => {
    if (e.key === "Escape" && onEscape) {
      e.preventDefault();
      e.stopPropagation();
      onEscape();
      return;
    }
    if (e.key !== "Tab") return;
    const list = focusables(layer);
    if (!list.length) return e.preventDefault();
    const i = list.indexOf(doc.activeElement);
    const next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : i === list.length - 1 ? 0 : i + 1;
    e.preventDefault();
    focusEl(list[next]);
  };
  layer.addEventListener("keydown", onKey);
  focusEl(first || focusables(layer)[0]);
  let released = false;
  return function release() {
    if (released) return;
    released = true;
    layer.removeEventListener("keydown", onKey);
    for (const el of changed) el.inert = false;
    for (const el of lifted) el.inert = true;
    const inLayer = layer.contains(doc.activeElement);
    if (isShown(back) && (inLayer || doc.activeElement === doc.body || !isShown(doc.activeElement))) focusEl(back);
  };
}

// After a screen switch: when the focus sat on something that is no longer
// shown (or nowhere), the new screen takes it.
export function keepFocusOn(screen) {
  if (!screen) return;
  const doc = screen.ownerDocument;
  const active = doc.activeElement;
  if (active && active !== doc.body && isShown(active)) return;
  focusEl(screen);
}

// Arrow keys, Home and End over a list of entries; answers whether the key
// was one of them (the caller then stops its default action).
export function moveAmong(entries, e) {
  if (!entries.length) return false;
  const i = entries.indexOf(e.target.ownerDocument.activeElement);
  let next;
  if (e.key === "ArrowDown") next = i < 0 ? 0 : Math.min(entries.length - 1, i + 1);
  else if (e.key === "ArrowUp") next = i < 0 ? entries.length - 1 : Math.max(0, i - 1);
  else if (e.key === "Home") next = 0;
  else if (e.key === "End") next = entries.length - 1;
  else return false;
  e.preventDefault();
  focusEl(entries[next]);
  return true;
}

// A field that gives the focus up (Enter in the focus field) leaves it on
// nothing, and the engine would start the next Tab from the top of the
// window. The next Tab goes on from the field instead, as if it still had
// the focus; a press of the pointer or any focus elsewhere forgets it.
let resumeFrom = null;

export function blurKeepingPlace(el) {
  resumeFrom = el;
  el.blur();
}

export function installTabResume(doc = globalThis.document) {
  if (!doc) return;
  const forget = () => (resumeFrom = null);
  doc.addEventListener("focusin", forget, true);
  doc.addEventListener("pointerdown", forget, true);
  // Text fields show the keyboard's ring only while the member moves about
  // with Tab (the style sheet reads this mark): a click into a field and
  // typing there look as they always did.
  const root = doc.documentElement;
  doc.addEventListener("pointerdown", () => root && root.removeAttribute("data-keyboard"), true);
  doc.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Tab" && root) root.setAttribute("data-keyboard", "");
      if (e.key !== "Tab" || !resumeFrom) return;
      const from = resumeFrom;
      resumeFrom = null;
      if ((doc.activeElement && doc.activeElement !== doc.body) || !isShown(from)) return;
      const list = focusables(doc.body).filter((el) => !el.closest("[inert]"));
      const FOLLOWING = 4; // Node.DOCUMENT_POSITION_FOLLOWING
      const after = list.filter((el) => from.compareDocumentPosition(el) & FOLLOWING);
      const before = list.filter((el) => el !== from && !(from.compareDocumentPosition(el) & FOLLOWING));
      const next = e.shiftKey ? before[before.length - 1] : after[0];
      if (!next) return;
      e.preventDefault();
      focusEl(next);
    },
    true,
  );
}

// A click that came from the keyboard (Enter or Space on a button) carries
// no pointer position count: then a menu it opens takes the focus.
export function fromKeyboard(e) {
  return !!e && e.detail === 0;
}
