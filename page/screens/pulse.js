// The endless pulses of a running session (the tracking card's state dot,
// the strip's current cell, the live dots), stepped from one timer.
//
// The web view runs without GPU compositing, so every animation frame is a
// full rendering update. A CSS animation also keeps the view's 60 Hz frame
// clock running for as long as it lasts, even when its steps change the
// picture only a few times a cycle. Here each pulse moves in STEPS steps per
// cycle: the timer wakes only at a step boundary, writes the step's value
// (0..1) into the `data-pulse` attribute of the elements whose step changed,
// and the style sheet has a rule with the opacity, scale or ring of each
// value. Nothing runs while no pulsing element is on screen.
//
// The pulses run only while the window has the keyboard focus and is shown.
// Behind the member's work they would cost a rendering update every step all
// day for nobody; there every pulsing element rests at step 0, its full state
// (full opacity and scale, no ring), while the clocks still tick.
//
// An attribute and fixed rules, not a custom property on the inline style:
// this WebKit keeps memory for every inline custom-property write that
// `calc()` rules read, and five writes a second grew the web process by
// about 1.5 MiB a minute of tracking.
import { env } from "../plumbing/env.js";

export const STEPS = 4;

// `wave` goes 0 → 1 at half-time → 0; `ring` grows 0 → 1 over the cycle.
export const PULSES = [
  { sel: ".tcard.on .state-pill i", cycle: 1300, shape: "wave" },
  { sel: ".bs-cells i.now", cycle: 1600, shape: "wave" },
  { sel: ".chip.live i, .nowbar .dot", cycle: 1400, shape: "ring" },
];

// How often to look again while nothing pulses (or the window is hidden).
export const IDLE_LOOK_MS = 1000;

// Step of a pulse at this time; all pulses count from the epoch, so two
// elements with one pulse move together.
export function pulseStep(now, cycle, steps = STEPS) {
  const t = ((now % cycle) + cycle) % cycle;
  return Math.floor((t * steps) / cycle);
}

export function pulseValue(shape, step, steps = STEPS) {
  const x = step / steps;
  const v = shape === "ring" ? x : 1 - Math.abs(1 - 2 * x);
  return Math.round(v * 1000) / 1000;
}

// Milliseconds from now to the next step boundary of any of these cycles.
export function msToNextStep(now, cycles, steps = STEPS) {
  let best = Infinity;
  for (const cycle of cycles) {
    const len = cycle / steps;
    const t = ((now % cycle) + cycle) % cycle;
    const next = (Math.floor(t / len) + 1) * len - t;
    best = Math.min(best, next);
  }
  return Math.max(1, Math.ceil(best));
}

// Whether the pulses may run: the window is shown and has the keyboard focus.
export function pulsesRun(doc) {
  return !doc.hidden && doc.hasFocus();
}

function visible(el) {
  return el.getClientRects().length > 0;
}

// Writes the current step of every visible pulsing element; answers the
// cycles that are on screen.
export function paintPulses(doc, now) {
  const live = [];
  for (const p of PULSES) {
    let any = false;
    const value = String(pulseValue(p.shape, pulseStep(now, p.cycle)));
    for (const el of doc.querySelectorAll(p.sel)) {
      if (!visible(el)) continue;
      any = true;
      if (el.dataset.pulse !== value) el.dataset.pulse = value;
    }
    if (any) live.push(p.cycle);
  }
  return live;
}

// Puts every pulsing element, shown or not, at its full state.
export function restPulses(doc) {
  const rest = String(pulseValue("wave", 0));
  for (const p of PULSES) {
    for (const el of doc.querySelectorAll(p.sel)) {
      if (el.dataset.pulse !== undefined && el.dataset.pulse !== rest) el.dataset.pulse = rest;
    }
  }
}

export function startPulses(doc = globalThis.document) {
  if (!doc) return () => {};
  const win = doc.defaultView;
  let timer = null;
  let resting = false;
  const run = () => {
    timer = null;
    if (!pulsesRun(doc)) {
      // Focus and visibility changes wake the pulses; nothing to look at
      // until then.
      if (!resting) restPulses(doc);
      resting = true;
      return;
    }
    resting = false;
    let wait = IDLE_LOOK_MS;
    const now = env.now();
    const cycles = paintPulses(doc, now);
    if (cycles.length) wait = msToNextStep(now, cycles);
    timer = env.setTimeout(run, wait);
  };
  const wake = () => {
    if (timer !== null) env.clearTimeout(timer);
    run();
  };
  doc.addEventListener("visibilitychange", wake);
  win?.addEventListener("focus", wake);
  win?.addEventListener("blur", wake);
  run();
  return () => {
    if (timer !== null) env.clearTimeout(timer);
    timer = null;
    doc.removeEventListener("visibilitychange", wake);
    win?.removeEventListener("focus", wake);
    win?.removeEventListener("blur", wake);
  };
}
