// The time-away question: after ten or more minutes without keyboard or
// mouse, the first input asks whether that time was work. Removed minutes
// are cut locally (the block record, the block spool, the shot spool) and on
// the backend; a block left with nothing counted disappears.
//
// A cut the backend could not hear of (offline, signed out, or the call
// failed) is kept under `kelvane_away_pending` and sent by the next upload
// pass, so the member's answer is never lost while the toast says it was
// removed.
import { env } from "./env.js";
import { state, userId, viewingTracked } from "./state.js";
import { backendFetch, isOk, readJson } from "./backend.js";
import { focusWindow, invokeNative, showWindow } from "./native.js";
import { askChoice, localClock, showToast } from "./ui.js";
import { repaint } from "./repaint.js";
import { pushLiveBlock } from "./engine.js";
import { dbSaveBlock } from "./sync.js";
import { loadTotals } from "./projects.js";
import { awaySlots as blockAwaySlots, blockGone, cutAwayMinutes, slotsByBlock, slotsToCut } from "./blocks.js";

export { blockGone, slotsToCut };

export const MIN_AWAY_SLOTS = 5;
export const AWAY_PENDING_KEY = "kelvane_away_pending";
// A pending cut older than this is dropped: its block has long left the
// window in which the website lets a member change it.
export const AWAY_PENDING_MAX_MS = 35 * 24 * 3600 * 1000;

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
    const answer = await askChoice(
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
    showToast(`Removed ${cut.length} min as away`);
  } finally {
    state.idleAsking = false;
  }
}

// ---- removal ----------------------------------------------------------------------

export async function removeAway(slots) {
  for (const [b, idx] of slotsByBlock(slots)) {
    state.secs = Math.max(0, state.secs - cutAwayMinutes(b, idx));

    // The current block carries its cut minutes in its next live push and
    // when it finishes.
    if (b === state.currentBlock) {
      repaint("tick");
      await Promise.resolve(pushLiveBlock()).catch(() => {});
      continue;
    }

    if (blockGone(b)) {
      b.awayDropped = true;
      state.pendingBlocks = state.pendingBlocks.filter((p) => p !== b);
      await invokeNative("db_mark_synced", { localIds: [b.local_id] }).catch(() => {});
      await invokeNative("shot_remove", { blockId: b.id }).catch(() => {});
    } else {
      await Promise.resolve(dbSaveBlock(b)).catch(() => {});
    }
    await tellBackend({ block: b.id, idx, user: b.user_id || userId(), at: env.now() });
  }
  repaint("tick");
  Promise.resolve(loadTotals()).catch(() => {});
}

// ---- the backend's side, now or with the next upload pass ---------------------------

export function readPendingCuts() {
  try {
    const v = JSON.parse(env.storage.getItem(AWAY_PENDING_KEY) || "[]");
    return Array.isArray(v) ? v.filter((c) => c && c.block && Array.isArray(c.idx)) : [];
  } catch {
    return [];
  }
}

function savePendingCuts(list) {
  if (list.length) env.storage.setItem(AWAY_PENDING_KEY, JSON.stringify(list));
  else env.storage.removeItem(AWAY_PENDING_KEY);
}

// Adds a cut to the pending list; cuts of one block merge into one entry.
export function keepPendingCut(cut) {
  const list = readPendingCuts();
  const same = list.find((c) => c.block === cut.block && c.user === cut.user);
  if (same) same.idx = [...new Set([...same.idx, ...cut.idx])].sort((a, b) => a - b);
  else list.push({ block: cut.block, idx: [...cut.idx], user: cut.user || null, at: cut.at });
  savePendingCuts(list);
}

// One `mark_away` call and the Storage deletes it asks for. "done" (the
// backend has the cut, or refused it for good: retrying cannot help),
// "retry" (network failure, sign-in trouble, server error).
export async function sendAwayCut(block, idx) {
  let res;
  try {
    res = await backendFetch("/rest/v1/rpc/mark_away", { method: "POST", body: { p_block: block, p_idx: idx } });
  } catch {
    return "retry";
  }
  if (!isOk(res)) {
    const final = res.status >= 400 && res.status < 500 && ![401, 403, 408, 429].includes(res.status);
    if (final) env.warn(`[sync] away cut of ${block} refused ${res.status} — dropped.`);
    return final ? "done" : "retry";
  }
  const body = await readJson(res, null);
  const paths = body && Array.isArray(body.paths) ? body.paths : [];
  if (paths.length) {
    await backendFetch("/storage/v1/object/screenshots", { method: "DELETE", body: { prefixes: paths } }).catch(
      () => {},
    );
  }
  return "done";
}

async function tellBackend(cut) {
  if (userId() && state.online && cut.user === userId()) {
    if ((await sendAwayCut(cut.block, cut.idx)) === "done") return;
  }
  keepPendingCut(cut);
}

let flushingCuts = false;

// Sends the kept cuts of the signed-in member whose blocks are on the
// backend; part of every upload pass, after the blocks went up.
export async function flushAwayCuts() {
  const uid = userId();
  if (flushingCuts || !uid || !state.online) return;
  flushingCuts = true;
  try {
    for (const cut of readPendingCuts()) {
      const now = env.now();
      let outcome = null;
      if (now - (Number(cut.at) || 0) > AWAY_PENDING_MAX_MS) outcome = "done";
      else if (cut.user && cut.user !== uid) continue;
      // A block not yet confirmed goes up with its cut minutes already in it.
      else if (state.pendingBlocks.some((b) => b && b.id === cut.block && !b.synced)) continue;
      else outcome = await sendAwayCut(cut.block, cut.idx);
      if (outcome === "done") {
        savePendingCuts(readPendingCuts().filter((c) => !(c.block === cut.block && c.user === cut.user)));
      }
    }
  } finally {
    flushingCuts = false;
  }
}
