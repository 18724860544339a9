// The recorded facts of a tracking session as plain data: block records,
// their stable ids, the crediting of one tick, the rows the backend takes
// and the records the native spool keeps. Nothing here touches the DOM, the
// clock, the network or the bridge: callers pass the moment and the input
// counts in, and get the changed record (and the rows to send) back. The
// tracker engine and the sync engine are built on these functions, and the
// unit tests drive them with tables of cases.

export const BLOCK_MS = 600000; // one block: 10 minutes from its start
export const MAX_GAP_MS = 90000; // longest pause between ticks still credited as elapsed time
export const BLOCK_SECS = 600;
export const FOCUS_MAX = 60;
export const RECENT_MAX = 14;
export const TICK_MS = 1000;
export const APP_SAMPLE_MS = 15000;
export const LIVE_PUSH_MS = 12000;
export const SAFE_MS = 660000; // a session whose last block ended this long ago is abandoned

// ---- ids ----------------------------------------------------------------------

// The block id for a session and position: the session id's hex digits with
// the last four replaced by the position (low 16 bits), in UUID layout. The
// same inputs always give the same id, so every re-send lands on one row.
export function blockId(sid, seq) {
  const hex = String(sid === null || sid === undefined ? "" : sid)
    .toLowerCase()
    .replace(/[^0-9a-f]/g, "")
    .padEnd(32, "0")
    .slice(0, 32);
  const pos = ((Number(seq) >>> 0) & 0xffff).toString(16).padStart(4, "0");
  const d = hex.slice(0, 28) + pos;
  return `${d.slice(0, 8)}-${d.slice(8, 12)}-${d.slice(12, 16)}-${d.slice(16, 20)}-${d.slice(20)}`;
}

// A random version-4 UUID. Without a generator (an old or insecure page
// context) the same layout is filled from the random source: the backend
// keeps session and block ids in uuid columns and refuses anything else, so
// an id of another form would hold the session's time back for good.
export function newUUID({ randomUUID, random }) {
  const u = randomUUID ? randomUUID() : null;
  if (u) return u;
  const hex = (n) => Array.from({ length: n }, () => Math.floor(random() * 16).toString(16)).join("");
  const variant = (8 + Math.floor(random() * 4)).toString(16);
  return `${hex(8)}-${hex(4)}-4${hex(3)}-${variant}${hex(3)}-${hex(12)}`;
}

// ---- block records ---------------------------------------------------------------

export const emptyMinute = () => ({ m: 0, k: 0, q: [0, 0, 0, 0] });
export const emptyMinutes = () => Array.from({ length: 10 }, emptyMinute);

// A new in-memory block record; field order matters to nobody but readers of
// the console, and follows the record's documented layout.
export function makeBlockRecord({ blockStartMs, seq, sessionId, workspaceId, userId, projectId, localId, random }) {
  return {
    local_id: localId,
    synced: false,
    block_start_ms: blockStartMs,
    seq,
    session_id: sessionId,
    tracked_secs: 0,
    shot_at_sec: 60 + Math.floor(random() * 540),
    gap_ms: 0,
    gaps: [],
    shot_taken: false,
    id: blockId(sessionId, seq),
    workspace_id: workspaceId ?? null,
    user_id: userId ?? null,
    apps: {},
    started_at: new Date(blockStartMs).toISOString(),
    focus: "",
    project_id: projectId ?? null,
    active_app: null,
    is_manual: false,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes: emptyMinutes(),
  };
}

// Time inside a block, less any part given back after a screenshot deletion.
export function blockOffset(b, now) {
  return now - b.block_start_ms - (b.gap_ms || 0);
}

// Seconds one tick credits for the real time since the previous tick: the
// elapsed whole seconds (at least one) for a gap of up to 90 s, one second
// for a longer pause (sleep, lid closed) or a clock that went backwards.
export function creditSeconds(gapMs) {
  if (gapMs > 0 && gapMs <= MAX_GAP_MS) return Math.max(1, Math.round(gapMs / 1000));
  return 1;
}

// The block position of a moment on the Start-anchored grid.
export function seqAt(now, sessionStartMs, shiftMs) {
  return Math.floor((now - sessionStartMs - (shiftMs || 0)) / BLOCK_MS);
}

// Minute (0–9) and quarter (0–3) of a block that a moment falls in. A moment
// before the block's start (a clock that went backwards) counts as its first
// quarter; one after its end as its last minute.
export function minuteAndQuarter(b, now) {
  const offset = Math.max(0, blockOffset(b, now));
  const minute = Math.min(9, Math.floor(offset / 60000));
  const quarter = Math.min(3, Math.floor((Math.floor(offset / 1000) % 60) / 15));
  return { minute, quarter };
}

// Books one tick into block `b` (changed in place: the record is shared with
// the engine's lists): input counts into the minute the tick falls in, a
// quarter flag when anything moved, and the credited seconds under the room
// rule (at least one, at most the seconds left in the block plus one) and
// the 600-second cap. Returns the seconds added to the session's timer.
export function applyTick(b, { now, credit, dM = 0, dK = 0, dA = 0 }) {
  const { minute, quarter } = minuteAndQuarter(b, now);
  const rec = b.minutes[minute] || (b.minutes[minute] = emptyMinute());
  rec.m = (Number(rec.m) || 0) + dM;
  rec.k = (Number(rec.k) || 0) + dK;
  if (dM > 0 || dK > 0 || dA > 0) rec.q[quarter] = 1;
  const room = Math.max(0, Math.ceil((b.block_start_ms + (b.gap_ms || 0) + BLOCK_MS - now) / 1000) + 1);
  const add = Math.min(credit, Math.max(1, room));
  b.tracked_secs = Math.min(BLOCK_SECS, b.tracked_secs + add);
  return add;
}

// Counter differences between two `poll_input` answers, never negative (a
// restarted host starts its counters from zero again).
export function inputDeltas(before, after) {
  const d = (k) => Math.max(0, (Number(after && after[k]) || 0) - (Number(before && before[k]) || 0));
  return { dM: d("mouse"), dK: d("key"), dA: d("any") };
}

// The application seen most often; the earlier-seen name wins a tie.
export function topApp(b) {
  let best = null;
  let count = 0;
  for (const [name, n] of Object.entries(b.apps || {})) {
    if (best === null || n > count) [best, count] = [name, n];
  }
  return best !== null ? best : b.active_app || null;
}

// ---- time away ---------------------------------------------------------------------

// A minute cut as time away: no counts, cut from the count, cut as away.
export const awayMinute = () => ({ m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true });

// The whole minutes of `blocks` that lie inside the pause [from, to], that
// the block had reached and that are not cut yet; earliest first.
export function awaySlots(from, to, blocks) {
  const slots = [];
  for (const b of blocks || []) {
    if (!b || b.awayDropped) continue;
    for (let i = 0; i < 10; i++) {
      const st = b.block_start_ms + (b.gap_ms || 0) + i * 60000;
      const m = b.minutes && b.minutes[i];
      if (st >= from && st + 60000 <= to && !(m && m.x) && i * 60 < b.tracked_secs + 60) slots.push({ b, i, st });
    }
  }
  return slots.sort((x, y) => x.st - y.st);
}

// The slots an answer cuts: all, the later n − half for "half", none else.
export function slotsToCut(slots, answer) {
  if (answer === "all") return slots;
  if (answer === "half") return slots.slice(Math.floor(slots.length / 2));
  return [];
}

// Slots grouped by block, blocks in the order of their first slot.
export function slotsByBlock(slots) {
  const groups = new Map();
  for (const s of slots) {
    if (!groups.has(s.b)) groups.set(s.b, []);
    groups.get(s.b).push(s.i);
  }
  return [...groups];
}

// Cuts minutes `idx` of block `b` as time away (in place). Returns the
// seconds taken off the block, which the session's timer loses too.
export function cutAwayMinutes(b, idx) {
  for (const i of idx) b.minutes[i] = awayMinute();
  const before = b.tracked_secs;
  b.tracked_secs = Math.max(0, before - 60 * idx.length);
  return before - b.tracked_secs;
}

// A finished block is gone once none of the minutes it had reached are left
// uncut, or it holds 30 credited seconds or fewer. The minutes it had
// reached are its credited minutes plus every minute cut from it, by this
// answer or an earlier one: counting only this answer's cuts would miss
// work that sits after an earlier cut.
export function blockGone(b) {
  const cut = (b.minutes || []).filter((m) => m && m.x).length;
  const reached = Math.min(10, Math.max(1, Math.round(b.tracked_secs / 60)) + cut);
  let remaining = 0;
  for (let i = 0; i < reached; i++) if (!(b.minutes[i] && b.minutes[i].x)) remaining++;
  return remaining === 0 || b.tracked_secs <= 30;
}

// ---- screenshot rewind ---------------------------------------------------------------

export const SHOT_LATEST_AFTER_DELETE = 590;

// Rewinds block `b` to the shot taken at `at`, deleted at `now`: later
// minutes are emptied, the deleted span becomes a gap that moves the block's
// end and every later boundary, and a new shot moment at least 30 credited
// seconds on (never past 590) is drawn from `random` in [0, 1). Returns the
// session's new `secs` and `shiftMs`.
export function rewindBlock(b, { at, now, secs, shiftMs, random }) {
  const offAt = Math.max(0, at - b.block_start_ms - (b.gap_ms || 0));
  const minute = Math.min(9, Math.floor(offAt / 60000));
  for (let i = minute + 1; i < 10; i++) b.minutes[i] = emptyMinute();
  const removed = now - at;
  b.gap_ms = (b.gap_ms || 0) + removed;
  b.gaps = [...(b.gaps || []), { from: new Date(at).toISOString(), to: new Date(now).toISOString() }];
  const before = b.tracked_secs;
  b.tracked_secs = Math.max(0, Math.min(BLOCK_SECS, Math.round(offAt / 1000)));
  b.shot_taken = false;
  b.shot_at_sec = Math.min(
    SHOT_LATEST_AFTER_DELETE,
    b.tracked_secs + 30 + Math.floor(random * Math.max(1, 560 - b.tracked_secs)),
  );
  return {
    secs: Math.max(0, secs - (before - b.tracked_secs)),
    shiftMs: (shiftMs || 0) + removed,
  };
}

// ---- backend rows -------------------------------------------------------------------

const wholeSecs = (b) => Math.min(BLOCK_SECS, Math.max(1, Math.round(Number(b.tracked_secs) || 0)));

// The `activity_blocks` row of a block. The backend takes 1–600 seconds, so
// the duration is kept in that range. Finished rows carry the block's own
// focus and application; the live row of the block being recorded carries
// the session focus of the moment and the application seen most so far.
export function blockRow(b, { userId, complete, focus, activeApp, isManual = false }) {
  return {
    id: b.id,
    workspace_id: b.workspace_id,
    user_id: userId,
    started_at: b.started_at,
    focus: focus ?? "",
    project_id: b.project_id ?? null,
    is_manual: !!isManual,
    duration_seconds: wholeSecs(b),
    is_complete: !!complete,
    session_id: b.session_id ?? null,
    seq: b.seq,
    active_app: activeApp ?? null,
    gaps: Array.isArray(b.gaps) ? b.gaps : [],
    minutes: b.minutes,
  };
}

// The row of a finished block: complete, with the block's own focus and
// application. Every path that sends a finished block builds it here.
export function finishedBlockRow(b, userId) {
  return blockRow(b, { userId, complete: true, focus: b.focus, activeApp: b.active_app, isManual: b.is_manual });
}

// The row of the block being recorded: incomplete, with the session focus of
// the moment and the application seen most so far.
export function liveBlockRow(b, userId, sessionFocus) {
  return blockRow(b, { userId, complete: false, focus: sessionFocus || "", activeApp: topApp(b) });
}

// The `tracking_sessions` row of a session row.
export function sessionRowOut(r, userId) {
  return {
    id: r.id,
    workspace_id: r.workspace_id,
    user_id: userId,
    started_at: r.started_at,
    ended_at: r.ended_at ?? null,
    focus: r.focus ?? "",
    project_id: r.project_id ?? null,
  };
}

// ---- the spool record ------------------------------------------------------------------

// The native spool's 18-field record of a block.
export function toSpoolBlock(b, signedInUser) {
  return {
    local_id: b.local_id,
    id: b.id,
    workspace_id: b.workspace_id ?? null,
    user_id: b.user_id || signedInUser || null,
    started_at: b.started_at,
    focus: b.focus ?? "",
    active_app: b.active_app ?? null,
    is_manual: !!b.is_manual,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes: JSON.stringify(b.minutes),
    tracked_secs: Math.round(Number(b.tracked_secs) || 0),
    synced: !!b.synced,
    session_id: b.session_id ?? null,
    seq: Math.round(Number(b.seq) || 0),
    gaps: JSON.stringify(Array.isArray(b.gaps) ? b.gaps : []),
    project_id: b.project_id ?? null,
  };
}

// A block record from a spool record. A `minutes` text that doesn't parse
// throws: the caller abandons the reload rather than send a broken block.
export function fromSpoolBlock(r) {
  const minutes = typeof r.minutes === "string" ? JSON.parse(r.minutes) : r.minutes;
  let gaps = [];
  try {
    const g = typeof r.gaps === "string" ? JSON.parse(r.gaps) : r.gaps;
    if (Array.isArray(g)) gaps = g;
  } catch {
    /* unreadable gaps: none */
  }
  return {
    local_id: r.local_id,
    synced: !!r.synced,
    block_start_ms: Date.parse(r.started_at),
    seq: Math.round(Number(r.seq) || 0),
    session_id: r.session_id ?? null,
    tracked_secs: Number(r.tracked_secs) || 0,
    shot_at_sec: 0,
    gaps,
    shot_taken: true,
    id: r.id,
    workspace_id: r.workspace_id ?? null,
    user_id: r.user_id ?? null,
    started_at: r.started_at,
    focus: r.focus ?? "",
    project_id: r.project_id ?? null,
    active_app: r.active_app ?? null,
    is_manual: !!r.is_manual,
    activity_pct: 0,
    mouse_pct: 0,
    keyboard_pct: 0,
    minutes,
  };
}

// ---- sync helpers -------------------------------------------------------------------------

// Session rows rebuilt from reloaded blocks whose session is not in `known`
// (a set of ids): start from the earliest block's start less its position,
// end at the latest block's end. A rebuilt session counts as ended.
export function reconstructSessions(blocks, known) {
  const groups = new Map();
  for (const b of blocks) {
    if (!b.session_id || !b.workspace_id) continue;
    let g = groups.get(b.session_id);
    if (!g) {
      g = { id: b.session_id, workspace_id: b.workspace_id, user_id: b.user_id || null, focus: b.focus || "", start: Infinity, end: 0 };
      groups.set(b.session_id, g);
    }
    const at = Date.parse(b.started_at);
    g.start = Math.min(g.start, at - b.seq * BLOCK_MS);
    g.end = Math.max(g.end, at + Math.max(1, Number(b.tracked_secs) || 0) * 1000);
    if (b.focus) g.focus = b.focus;
  }
  const rows = [];
  for (const g of groups.values()) {
    if (known.has(g.id) || !Number.isFinite(g.start)) continue;
    rows.push({
      id: g.id,
      workspace_id: g.workspace_id,
      user_id: g.user_id,
      started_at: new Date(g.start).toISOString(),
      ended_at: new Date(g.end).toISOString(),
      focus: g.focus,
      synced: false,
      dirty: true,
    });
  }
  return rows;
}

// One block per workspace and start: the one with the most tracked seconds,
// a later one winning a tie.
export function collapseDuplicates(blocks) {
  const keep = new Map();
  for (const b of blocks) {
    const key = b.workspace_id + "|" + b.started_at;
    const had = keep.get(key);
    if (!had || (Number(b.tracked_secs) || 0) >= (Number(had.tracked_secs) || 0)) keep.set(key, b);
  }
  return [...keep.values()];
}

// A stable picture of a row, to tell after a send whether it changed while
// the send was in flight.
export const snapshot = (v) => JSON.stringify(v);
