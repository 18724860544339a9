// The tracker engine's face towards the rest of the page: whether a session
// runs and where, Start/Stop, the focus field and the project of a running
// session. The recording itself (ticks, 10-minute blocks, live pushes) lives
// here too; until it exists nothing ever runs, so every caller already takes
// the not-running paths through these functions.
import { env } from "./env.js";
import { state } from "./state.js";

export const FOCUS_MAX = 60;

export function isRunning() {
  return !!state.running;
}

// True when running and the workspace on screen is the tracked one.
export function viewingTracked() {
  return !!(state.running && state.trackWs && state.cur && state.cur.id === state.trackWs.id);
}

// Time inside a block, less any part given back after a screenshot deletion.
export function blockOffset(b, now = env.now()) {
  return now - b.block_start_ms - (b.gap_ms || 0);
}

// Ends the running session; resolves when the upload pass it starts is done.
export async function stopTracking(_quiet) {
  if (!state.running) return;
}

// The Start/Stop button.
export async function toggleTrack() {}

// Keeps the focus field's text for the workspace on screen.
export function saveFocus(_quiet) {
  const input = globalThis.document ? globalThis.document.getElementById("focusIn") : null;
  const w = state.cur;
  if (!input || !w) return;
  const v = Array.from(String(input.value || "").trim()).slice(0, FOCUS_MAX).join("");
  if (viewingTracked()) state.focus = v || null;
  env.storage.setItem("kelvane_focus_" + w.id, v);
}

// Applies a project pick to the running session (its current block, its
// session row and a live push). Called only while the tracked workspace is on screen.
export function applyRunProject(id) {
  state.project = id || null;
}
