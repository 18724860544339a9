// The sync engine: gets what the tracker records to the backend and keeps it
// safe until the backend has confirmed it. Session rows wait in a list kept
// in local storage ("kelvane_sessions"); finished blocks wait in
// `state.pendingBlocks` and, on disk, in the native block spool. Session rows
// go first so every block's session link is valid, then blocks, then (through
// the screenshot module's `flushShots`) screenshots.
//
// What survives a crash: a finished block is on disk (spool.json) from the
// moment it finishes until the backend confirms it; a session row is in
// local storage from Start until it is confirmed, ended and has no unsent
// block. A restart reloads both and rebuilds a missing session row from its
// blocks. Sessions a crash left open on the backend are closed by the crash
// sweep once their last block is 11 minutes old.
//
// Sends are single-flight (a call while one runs returns at once; timers
// bring it back). A row or block that changes while its send is in flight
// stays marked for sending, because the send carried the older contents.
import { env } from "../plumbing/env.js";
import { setOnline, state, userId } from "../plumbing/state.js";
import {
  SAFE_MS,
  collapseDuplicates,
  finishedBlockRow,
  liveBlockRow,
  fromSpoolBlock,
  reconstructSessions,
  sessionRowOut,
  snapshot,
  toSpoolBlock,
} from "./blocks.js";
import { answerSnippet, backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { invokeNative } from "../plumbing/native.js";
import { toast } from "../plumbing/requests.js";
import { ensureFreshToken, withAuthRetry } from "../account/token.js";
import { loadTotals } from "./totals.js";
import { flushShots as flushShotUploads } from "../shots/shots.js";
import { flushAwayCuts } from "../away/awaycuts.js";
import { usableId, withIds } from "../plumbing/text.js";

export const SESSIONS_KEY = "kelvane_sessions";
export const SPOOL_RESET_KEY = "kelvane_spool_reset";
export const SESSIONS_KEEP = 50;
export const FAST_SYNC_MS = 8000;
export const SLOW_SYNC_MS = 60000;
export const UPSERT = { Prefer: "resolution=merge-duplicates,return=minimal" };
export const MINIMAL = { Prefer: "return=minimal" };
const BLOCKS_UPSERT_PATH = "/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at";

// The last step of a pass: screenshots, whose rows link to the blocks just
// sent, and the time-away cuts kept for blocks that are now on the backend.
function flushShots() {
  return Promise.resolve()
    .then(flushShotUploads)
    .then(flushAwayCuts)
    .catch((e) => env.warn("[shot] upload pass failed:", e));
}

const mine = (rowUser, uid) => !rowUser || rowUser === uid;
const errText = (e) => (e && e.message) || String(e);

// ---- the pending-session list ----------------------------------------------------------

export function loadPendingSessions() {
  let rows = [];
  try {
    const v = JSON.parse(env.storage.getItem(SESSIONS_KEY) || "[]");
    if (Array.isArray(v)) rows = v.filter((r) => r && typeof r === "object" && r.id);
  } catch {
    rows = [];
  }
  state.pendingSessions = rows;
  return rows;
}

// Stores the last 50 rows; the list in memory is not cut.
export function savePendingSessions() {
  try {
    env.storage.setItem(SESSIONS_KEY, JSON.stringify(state.pendingSessions.slice(-SESSIONS_KEEP)));
  } catch {
    /* storage full or blocked: the rows stay in memory */
  }
}

// ---- the block spool ------------------------------------------------------------------------

// Opens the spool, reloads unsent blocks and rebuilds their missing sessions.
export async function initLocalDb() {
  let n;
  try {
    n = await invokeNative("db_count_unsynced");
  } catch (e) {
    state.dbReady = false;
    env.warn("[db] local spool unavailable (not in app, or error):", e);
    return;
  }
  state.dbReady = true;
  env.log(`[db] local spool ready — ${Number(n) || 0} unsynced block(s) on disk.`);
  await loadUnsyncedFromDb();
  // An earlier design reset the spool once here, marking every unsent block
  // synced. This tracker never had an older spool format, so such a reset
  // could only throw away real unsent time (for example after the webview's
  // storage was cleared while spool.json stayed). The marker is kept for
  // whoever reads it; nothing is discarded.
  if (env.storage.getItem(SPOOL_RESET_KEY) !== "v3") {
    env.storage.setItem(SPOOL_RESET_KEY, "v3");
    env.log(`[db] spool kept as it is (${state.pendingBlocks.length} unsent block(s) will upload).`);
  }
}

export async function loadUnsyncedFromDb() {
  try {
    const list = await invokeNative("db_load_unsynced");
    const blocks = (Array.isArray(list) ? list : []).map(fromSpoolBlock);
    // Blocks finished during the reload are kept beside the reloaded ones.
    const reloaded = new Set(blocks.map((b) => b.local_id));
    const extra = state.pendingBlocks.filter((b) => !reloaded.has(b.local_id));
    state.pendingBlocks = [...blocks, ...extra];
    if (blocks.length) env.log(`[db] reloaded ${blocks.length} unsynced block(s) from disk.`);
    reconstructSessionsFromBlocks(state.pendingBlocks);
  } catch (e) {
    env.warn("[db] load failed:", e);
  }
}

export function reconstructSessionsFromBlocks(blocks) {
  const known = new Set(state.pendingSessions.map((r) => r.id));
  const rows = reconstructSessions(blocks, known);
  if (!rows.length) return 0;
  state.pendingSessions.push(...rows);
  savePendingSessions();
  return rows.length;
}

// Blocks whose spool write failed, a full disk most often. They stay in
// memory (and go to the backend as usual) and are written again on the sync
// rhythm, so once there is room every block that finished meanwhile reaches
// the spool. The member hears of it once when writes start failing and once
// when they work again.
const unspooled = new Set();
export const SPOOL_FULL_TOAST = "The disk is full: tracking goes on, and your time is saved once there’s room.";
export const SPOOL_FAILED_TOAST = "Can’t save to disk: tracking goes on, and your time is saved once that works again.";
export const SPOOL_BACK_TOAST = "Saved to disk again ✓";

export function dbSaveBlock(b) {
  if (!state.dbReady) return Promise.resolve();
  return invokeNative("db_save_block", { block: toSpoolBlock(b, userId()) }).then(
    () => {
      if (unspooled.delete(b) && !unspooled.size) toast(SPOOL_BACK_TOAST);
    },
    (e) => {
      env.warn("[db] save failed:", e);
      if (!unspooled.size) toast(/no space|quota/i.test(String(e)) ? SPOOL_FULL_TOAST : SPOOL_FAILED_TOAST);
      unspooled.add(b);
    },
  );
}

// Writes the blocks a failed save left out, oldest first, stopping at the
// first that still fails.
export async function resaveUnspooled() {
  for (const b of [...unspooled]) {
    await dbSaveBlock(b);
    if (unspooled.has(b)) return;
  }
}

function markSyncedInSpool(localIds) {
  if (!state.dbReady || !localIds.length) return Promise.resolve();
  return invokeNative("db_mark_synced", { localIds }).catch((e) => env.warn("[db] mark synced failed:", e));
}

function dropPending(blocks) {
  const gone = new Set(blocks);
  state.pendingBlocks = state.pendingBlocks.filter((b) => !gone.has(b));
}

// Finished blocks that the backend hasn't confirmed yet.
export function unsyncedPendingCount() {
  return state.pendingBlocks.filter((b) => b && !b.synced).length;
}

// ---- session send ------------------------------------------------------------------------------

const sessionContent = (r) => snapshot(sessionRowOut(r, null));

export async function syncSessions() {
  if (state.sessSyncing || !userId()) return;
  await ensureFreshToken(30);
  const uid = userId();
  if (state.sessSyncing || !uid) return;
  const rows = state.pendingSessions.filter((r) => r.workspace_id && (!r.synced || r.dirty) && mine(r.user_id, uid));
  if (!rows.length) return;
  state.sessSyncing = true;
  try {
    const sent = rows.map((r) => [r, sessionContent(r)]);
    let res;
    try {
      res = await backendFetch("/rest/v1/tracking_sessions?on_conflict=id", {
        method: "POST",
        headers: UPSERT,
        body: rows.map((r) => sessionRowOut(r, uid)),
      });
    } catch (e) {
      env.warn("[sync] session offline — will retry.", errText(e));
      setOnline(false);
      return;
    }
    if (!isOk(res)) {
      env.warn(`[sync] session sync failed ${res.status} — will retry. ${await answerSnippet(res)}`);
      setOnline(false);
      return;
    }
    for (const [r, content] of sent) {
      r.synced = true;
      // Changed while the send was in flight: the backend has the older contents.
      r.dirty = sessionContent(r) !== content;
    }
    savePendingSessions();
    setOnline(true);
    env.log(`[sync] sent ${rows.length} session(s) ✓`);
    pruneSessions();
  } finally {
    state.sessSyncing = false;
  }
}

// Drops rows the backend has in their final form and no unsent block needs.
function pruneSessions() {
  const waiting = new Set(state.pendingBlocks.filter((b) => !b.synced).map((b) => b.session_id));
  const before = state.pendingSessions.length;
  state.pendingSessions = state.pendingSessions.filter((r) => !(r.synced && !r.dirty && r.ended_at && !waiting.has(r.id)));
  if (state.pendingSessions.length !== before) savePendingSessions();
}

// ---- block send --------------------------------------------------------------------------------

// Which unsent blocks can go now: the signed-in member's, in a workspace,
// whose session row the backend already has.
export function readyBlocks(blocks, sessions, uid) {
  const byId = new Map(sessions.map((r) => [r.id, r]));
  return blocks.filter((b) => {
    if (b.synced || !b.workspace_id || !mine(b.user_id, uid)) return false;
    if (!b.session_id) return true;
    const r = byId.get(b.session_id);
    return !!(r && r.synced);
  });
}

export async function syncPending() {
  if (state.syncing || !userId()) return;
  const junk = state.pendingBlocks.filter((b) => !b.synced && !b.workspace_id);
  if (junk.length) {
    for (const b of junk) b.synced = true;
    dropPending(junk);
    await markSyncedInSpool(junk.map((b) => b.local_id));
  }
  const uid = userId();
  if (state.syncing || !uid) return;
  // A block whose session row is no longer listed (the stored list keeps 50
  // rows) would wait forever: rebuild its row so the next pass sends it.
  const listed = new Set(state.pendingSessions.map((r) => r.id));
  const orphans = state.pendingBlocks.filter((b) => !b.synced && b.session_id && !listed.has(b.session_id));
  if (orphans.length) reconstructSessionsFromBlocks(orphans);

  const ready = readyBlocks(state.pendingBlocks, state.pendingSessions, uid);
  if (!ready.length) return;
  state.syncing = true;
  try {
    const kept = collapseDuplicates(ready);
    const rows = kept.map((b) => finishedBlockRow(b, uid));
    const sent = new Map(kept.map((b, i) => [b, snapshot(rows[i])]));
    let res;
    try {
      res = await sendBlocks(rows);
    } catch (e) {
      env.warn("[sync] offline / unreachable — will retry.", errText(e));
      setOnline(false);
      return;
    }
    if (!isOk(res)) {
      env.warn(`[sync] failed ${res.status} — will retry. ${await answerSnippet(res)}`);
      return;
    }
    const done = ready.filter((b) => !sent.has(b) || sameBlockRow(b, sent.get(b), uid));
    for (const b of done) b.synced = true;
    dropPending(done);
    markSyncedInSpool(done.map((b) => b.local_id));
    env.log(`[sync] sent ${rows.length} block(s) to Supabase ✓`);
    pruneSessions();
    setOnline(true);
    loadTotals();
    flushShots();
  } finally {
    state.syncing = false;
  }
}

function sameBlockRow(b, sentSnapshot, uid) {
  return snapshot(finishedBlockRow(b, uid)) === sentSnapshot;
}

// Incomplete rows on their way, by block id.
const liveSends = new Map();

// The one block send: an upsert of block rows, refreshing the sign-in once
// on 401/403 and sending again while `stillWanted()` holds. The live push,
// the finished-block flip and the upload pass all go through it.
//
// A complete row is sent only after every incomplete row of the same block
// that is still on its way has its answer: the backend keeps whichever lands
// last, and a live row landing after the complete one would leave a finished
// block incomplete and short for good (the block is synced here by then).
export async function sendBlocks(rows, { stillWanted } = {}) {
  const ahead = rows.filter((r) => r.is_complete && liveSends.has(r.id)).map((r) => liveSends.get(r.id));
  if (ahead.length) await Promise.allSettled(ahead);
  const send = () => backendFetch(BLOCKS_UPSERT_PATH, { method: "POST", headers: UPSERT, body: rows });
  const sent = withAuthRetry(send, { stillWanted });
  const live = rows.filter((r) => !r.is_complete).map((r) => r.id);
  for (const id of live) liveSends.set(id, sent);
  try {
    return await sent;
  } finally {
    for (const id of live) if (liveSends.get(id) === sent) liveSends.delete(id);
  }
}

// One upsert of block rows with the 401/403 retry; answers the last response.
export function postActivityBlocks(arr) {
  return sendBlocks(arr);
}

// Marks a just-finished block complete on the backend at once, so the website
// shows it finished instead of in progress; on failure the block send retries.
export async function finalizeBlockToDb(b) {
  const uid = userId();
  if (!uid) return;
  if (!state.online) {
    syncPending().catch(() => {});
    return;
  }
  const row = state.pendingSessions.find((r) => r.id === b.session_id);
  if (row && (!row.synced || row.dirty)) await syncSessions();
  const out = finishedBlockRow(b, uid);
  const sent = snapshot(out);
  let res;
  try {
    res = await sendBlocks([out]);
  } catch (e) {
    env.warn(`[done] block seq ${b.seq} errored — handing to retry.`, errText(e));
    setOnline(false);
    syncPending().catch(() => {});
    return;
  }
  if (!isOk(res)) {
    env.warn(`[done] block seq ${b.seq} failed ${res.status} — handing to retry. ${await answerSnippet(res)}`);
    syncPending().catch(() => {});
    return;
  }
  setOnline(true);
  // Changed while in flight (time away cut from it): the block send carries the rest.
  if (snapshot(finishedBlockRow(b, uid)) !== sent) return;
  b.synced = true;
  markSyncedInSpool([b.local_id]);
  dropPending([b]);
  env.log(`[done] block seq ${b.seq} → complete ✓`);
  pruneSessions();
  loadTotals();
  flushShots();
}

// ---- the live push ----------------------------------------------------------------------------

// Pushes the block being recorded as incomplete, so the website shows it
// filling. One push per block at a time: a push asked for while one is on
// its way follows it, so changed contents (a cut, a rewind) still go. The
// block must still be the current one when its row
// is built and again before a resend after a refresh; once it has finished,
// its complete row is the only one that may reach the backend.
const livePushes = new Map();

export function pushLiveBlock() {
  const b = state.currentBlock;
  if (!state.running || !b || !state.online || !userId()) return Promise.resolve();
  const ahead = livePushes.get(b);
  if (ahead) return ahead.next || (ahead.next = ahead.then(pushLiveBlock));
  const p = runLivePush(b).finally(() => livePushes.delete(b));
  livePushes.set(b, p);
  return p;
}

async function runLivePush(b) {
  const current = () => !!(state.running && state.currentBlock === b && userId());
  if (state.sessionRow && !state.sessionRow.synced) {
    await syncSessions();
    if (!state.sessionRow || !state.sessionRow.synced) return;
  }
  if (!current()) return;
  const row = liveBlockRow(b, userId(), state.focus);
  try {
    const res = await sendBlocks([row], { stillWanted: current });
    if (res && res.status >= 200 && res.status < 300) {
      state.liveBlockId = b.id;
      setOnline(true);
    }
  } catch {
    /* the finished block follows the sync path */
  }
}

// ---- the upload pass -------------------------------------------------------------------------

export async function syncAll() {
  await syncSessions();
  await syncPending();
  await sweepLanded();
  await flushShots();
}

// The two rhythms: every 8 s while a finished block waits, every 60 s always.
export function startSyncTimers() {
  const fast = env.setInterval(() => {
    if (unspooled.size) resaveUnspooled().catch(() => {});
    if (!userId() || !unsyncedPendingCount()) return;
    syncSessions()
      .then(syncPending)
      .catch(() => {});
  }, FAST_SYNC_MS);
  const slow = env.setInterval(() => {
    if (userId()) syncAll().catch(() => {});
  }, SLOW_SYNC_MS);
  return () => {
    env.clearInterval(fast);
    env.clearInterval(slow);
  };
}

// ---- the crash sweep ---------------------------------------------------------------------------

// Closes the member's sessions that a crash or forced quit left open on the
// backend, once their last recorded activity is 11 minutes old: the session
// ends where its last block ends, and that block is flipped complete.
export async function sweepOrphanedSessions() {
  const uid = userId();
  if (!uid || !state.online) return;
  try {
    const res = await backendFetch(
      `/rest/v1/tracking_sessions?user_id=eq.${enc(uid)}&ended_at=is.null&select=id,workspace_id,started_at`,
    );
    if (!isOk(res)) return;
    const open = await readJson(res, null);
    if (!Array.isArray(open) || !open.length) return;
    const now = env.now();
    for (const s of open) {
      // The session running here is live.
      if (!s || !usableId(s.id) || (state.running && state.sessionId === s.id)) continue;
      // Its unsent blocks here would move its end: it is closed once they land.
      if (hasUnsentBlocks(s.id)) {
        state.sweepLater.set(s.id, { ...s, user: uid });
        continue;
      }
      await closeAbandoned(s, now);
    }
  } catch (e) {
    env.warn("[recovery] sweep skipped:", errText(e));
  }
}

// Closes the sessions the sweep left open for their unsent blocks, once
// those blocks are confirmed; part of every upload pass. A session whose
// last block is still recent stays for a later pass.
export async function sweepLanded() {
  if (state.sweepingLater || !state.sweepLater.size || !userId() || !state.online) return;
  state.sweepingLater = true;
  try {
    const now = env.now();
    for (const [id, s] of [...state.sweepLater]) {
      if (s.user !== userId() || hasUnsentBlocks(id)) continue;
      if ((await closeAbandoned(s, now)) !== "recent") state.sweepLater.delete(id);
    }
  } catch (e) {
    env.warn("[recovery] sweep skipped:", errText(e));
  } finally {
    state.sweepingLater = false;
  }
}

function hasUnsentBlocks(id) {
  return state.pendingBlocks.some((b) => !b.synced && b.session_id === id);
}

// Closes one open session at the end of its last block on the backend,
// unless that end is under 11 minutes ago ("recent": it may be live on
// another device). A failed block query counts as no blocks; a network
// error rejects.
async function closeAbandoned(s, now) {
  let blocks = [];
  const br = await backendFetch(
    `/rest/v1/activity_blocks?session_id=eq.${enc(s.id)}&select=id,started_at,duration_seconds,is_complete,seq&order=started_at.asc`,
  );
  if (isOk(br)) {
    blocks = withIds(await readJson(br, []));
  }
  const last = blocks.length ? blocks[blocks.length - 1] : null;
  const end = last
    ? Date.parse(last.started_at) + Math.max(1, Number(last.duration_seconds) || 0) * 1000
    : Date.parse(s.started_at);
  if (!Number.isFinite(end)) return "unknown";
  if (now - end < SAFE_MS) return "recent";
  if (last && last.is_complete === false) {
    await backendFetch(`/rest/v1/activity_blocks?id=eq.${enc(last.id)}`, {
      method: "PATCH",
      headers: MINIMAL,
      body: { is_complete: true },
    }).catch(() => {});
  }
  const endIso = new Date(end).toISOString();
  const closed = await backendFetch(`/rest/v1/tracking_sessions?id=eq.${enc(s.id)}`, {
    method: "PATCH",
    headers: MINIMAL,
    body: { ended_at: endIso },
  }).catch(() => null);
  if (closed && isOk(closed)) closeLocalRow(s.id, endIso);
  env.log(`[recovery] closed orphaned session ${s.id} at ${endIso} ✓`);
  return "closed";
}

// A local row of a session the sweep closed (left open by the crash) takes
// the same end, so it is not sent open again and can leave the list.
function closeLocalRow(id, endIso) {
  const r = state.pendingSessions.find((x) => x.id === id);
  if (!r || r.ended_at) return;
  r.ended_at = endIso;
  savePendingSessions();
  if (r.synced && !r.dirty) pruneSessions();
}

// ---- developer tool ---------------------------------------------------------------------------

// Typed in the page console only: marks every pending block synced in the
// spool and empties both lists (the running session's row stays).
export async function cleanupSpool() {
  const blocks = state.pendingBlocks;
  const n = blocks.length;
  await markSyncedInSpool(blocks.map((b) => b.local_id));
  for (const b of blocks) b.synced = true;
  state.pendingBlocks = [];
  state.pendingSessions = state.sessionRow && state.running ? [state.sessionRow] : [];
  savePendingSessions();
  env.log(`[cleanup] cleared ${n} spooled block(s) + pending sessions ✓`);
}
