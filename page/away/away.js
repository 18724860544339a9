// The time-away question: after ten or more minutes without keyboard or
// mouse, the first input asks whether that time was work. Removed minutes
// are cut locally (the block record, the block spool, the shot spool) and on
// the backend; a block left with nothing counted disappears.
//
// A cut the backend could not hear of (offline, signed out, or the call
// failed) is kept under `kelvane_away_pending` and sent by the next upload
// pass, so the member's answer is never lost while the toast says it was
// removed.
import { env } from "../plumbing/env.js";
import { state, userId, viewingTracked } from "../plumbing/state.js";
import { focusWindow, invokeNative, showWindow } from "../plumbing/native.js";
import { localClock } from "../plumbing/format.js";
import { choose, toast } from "../plumbing/requests.js";
import { repaint } from "../plumbing/repaint.js";
import { dbSaveBlock, pushLiveBlock } from "../tracking/sync.js";
import { tellBackend } from "./awaycuts.js";
import { forgetShot } from "../shots/shots.js";

export { AWAY_PENDING_KEY, flushAwayCuts, keepPendingCut, readPendingCuts, sendAwayCut } from "./awaycuts.js";
import { loadTotals } from "../tracking/totals.js";
import { awaySlots as blockAwaySlots, blockGone, slotsByBlock, slotsToCut } from "../tracking/blocks.js";
import { cutAway } from "../tracking/tally.js";

export { blockGone, slotsToCut };

export const MIN_AWAY_SLOTS = 5;

// The whole minutes of this session's recent blocks inside the pause.
export function awaySlots(from, to, blocks = state.recentBlocks || []) {
  return blockAwaySlots(from, to, blocks);
}

// ---- question ---------------------------------------------------------------------

export async function askAway(from, to) {
  state.idleAsking = true;
  try {
    const slots = awaySlots(from, to);
    if (slots.length < MIN_AWAY_SLOTS) return;
    await showWindow().catch(() => {});
    await focusWindow().catch(() => {});
    const n = slots.length;
    const half = Math.floor(n / 2);
    const answer = await choose(
      "Welcome back — were you working?",
      `No keyboard or mouse use from <b>${localClock(from)}</b> to <b>${localClock(to)}</b> (<b>${n} min</b>). ` +
        "If you were reading, on a call or watching something for work, keep it. If you were away, remove it — " +
        "it stops counting and shows as “away”. Nobody is notified.",
      [
        { label: "Keep it — I was working", value: "keep", cls: "dark" },
        { label: `Remove ${n} min`, value: "all", cls: "ghost" },
        { label: `Remove ${n - half} min (keep ${half})`, value: "half", cls: "ghost" },
      ],
    );
    const cut = slotsToCut(slots, answer);
    if (!cut.length) return;
    await removeAway(cut);
    toast(`Removed ${cut.length} min as away`);
  } finally {
    state.idleAsking = false;
  }
}

// ---- removal ----------------------------------------------------------------------

export async function removeAway(slots) {
  for (const [b, idx] of slotsByBlock(slots)) {
    cutAway(b, idx);

    // The current block carries its cut minutes in its next live push and
    // when it finishes.
    if (b === state.currentBlock) {
      repaint("tick");
      await Promise.resolve(pushLiveBlock()).catch(() => {});
      continue;
    }

    if (blockGone(b)) {
      b.awayDropped = true;
      state.goneBlocks.add(b.id);
      state.pendingBlocks = state.pendingBlocks.filter((p) => p !== b);
      await invokeNative("db_mark_synced", { localIds: [b.local_id] }).catch(() => {});
      await invokeNative("shot_remove", { blockId: b.id }).catch(() => {});
      forgetShot(b.id);
    } else {
      await Promise.resolve(dbSaveBlock(b)).catch(() => {});
    }
    await tellBackend({ block: b.id, idx, user: b.user_id || userId(), at: env.now() });
  }
  repaint("tick");
  Promise.resolve(loadTotals()).catch(() => {});
}
