// The backend's side of a time-away answer: one `mark_away` call per block
// (and the Storage deletes it asks for), now when the member is signed in
// and online, else kept under `kelvane_away_pending` and sent by the next
// upload pass, so the member's answer is never lost while the toast says it
// was removed.
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, isOk, readJson } from "../plumbing/backend.js";
import { forgetShot } from "../shots/shots.js";

export const AWAY_PENDING_KEY = "kelvane_away_pending";
// A pending cut older than this is dropped: its block has long left the
// window in which the website lets a member change it.
export const AWAY_PENDING_MAX_MS = 35 * 24 * 3600 * 1000;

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
    forgetShot(block);
    await backendFetch("/storage/v1/object/screenshots", { method: "DELETE", body: { prefixes: paths } }).catch(
      () => {},
    );
  }
  return "done";
}

export async function tellBackend(cut) {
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
