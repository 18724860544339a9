// The running session's tally, owned by the tracker engine: its credited
// seconds (the timer) and how far its block grid has moved on for deleted
// screenshots. Only these functions change them, so the timer, the block
// records and the grid cannot drift apart: the time-away answer and the
// screenshot rewind change them through here, with the block they cut.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { cutAwayMinutes, rewindBlock } from "./blocks.js";

// A new session: nothing credited, the grid where Start put it.
export function resetTally() {
  state.secs = 0;
  state.shiftMs = 0;
}

// Stop: the timer goes back to zero.
export function clearSecs() {
  state.secs = 0;
}

// Seconds one tick booked into the current block.
export function creditSecs(add) {
  state.secs += add;
}

// Minutes `idx` of block `b` removed as time away; the timer loses what the
// block lost. Returns the seconds taken back.
export function cutAway(b, idx) {
  const cut = cutAwayMinutes(b, idx);
  state.secs = Math.max(0, state.secs - cut);
  return cut;
}

// The current block goes back to its shot taken at `at`, deleted at `now`:
// the timer loses the seconds after the shot and every later block boundary
// moves on by the deleted span.
export function rewindToShot(at, now) {
  const r = rewindBlock(state.currentBlock, {
    at,
    now,
    secs: state.secs,
    shiftMs: state.shiftMs,
    random: env.random(),
  });
  state.secs = r.secs;
  state.shiftMs = r.shiftMs;
}
