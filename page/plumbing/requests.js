// The logic's way to speak to the member without touching the page: it asks
// for a toast, a question, the shot overlay closed or a screen shown, and
// reads the focus field's text; main.js wires these once to ui.js. A
// question resolves with the member's answer. Until they are wired (and in
// tests of logic alone) nothing shows, a question is answered as a dialog
// with no box to show it in answers (no, or no choice) and there is no
// focus field.
import { env } from "./env.js";

const unwired = {
  toast: () => {},
  ask: async () => false,
  choose: async () => null,
  closeShot: () => {},
  openWeb: () => {},
  showScreen: () => {},
  focusText: () => null,
};
let ui = { ...unwired };

export function wireRequests(handlers) {
  ui = { ...unwired, ...handlers };
}

// A failing painter must not break the logic that asked for it.
function tell(name, ...args) {
  try {
    ui[name](...args);
  } catch (e) {
    env.warn(`[ui] ${name} failed:`, e);
  }
}

export function toast(msg) {
  tell("toast", msg);
}

// A yes/no question; resolves true for the confirm button.
export function ask(title, html, okLabel, danger) {
  return Promise.resolve(ui.ask(title, html, okLabel, danger));
}

// A question with several buttons ({label, value, cls}); resolves with the
// chosen button's value.
export function choose(title, html, buttons) {
  return Promise.resolve(ui.choose(title, html, buttons));
}

export function closeShotView() {
  tell("closeShot");
}

// A website page (a path under the website, or a full link) in the browser.
export function openWebPage(path) {
  tell("openWeb", path);
}

// One of the page's screens ("s-workspaces", …).
export function showScreen(id) {
  tell("showScreen", id);
}

// What the focus field holds now, or null when none is shown.
export function focusText() {
  try {
    return ui.focusText();
  } catch (e) {
    env.warn("[ui] focusText failed:", e);
    return null;
  }
}
