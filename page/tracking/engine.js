// The tracker engine: Start and Stop of a tracking session in one workspace,
// and between them a tick once a second that turns real elapsed time and the
// native input counters into 10-minute blocks anchored at the Start moment
// (08:02 → 08:12 → 08:22 …). Finished blocks go to the sync engine, which
// spools and uploads them; the block being recorded is pushed to the backend
// every 12 s as incomplete so the website can show it filling.
//
// The bookkeeping of one tick lives in blocks.js as pure functions; this
// module holds the moments, the timers and the calls to the outside.
//
// The tick hands two moments to its neighbours without waiting: a block's
// screenshot (shots.js) and the first input after ten idle minutes (the
// time-away question, away.js).
import { env } from "../plumbing/env.js";
import { setOnline, state, userId, viewingTracked } from "../plumbing/state.js";
import {
  APP_SAMPLE_MS,
  BLOCK_MS,
  BLOCK_SECS,
  FOCUS_MAX,
  LIVE_PUSH_MS,
  RECENT_MAX,
  TICK_MS,
  applyTick,
  blockOffset,
  creditSeconds,
  inputDeltas,
  makeBlockRecord,
  newUUID,
  seqAt,
  topApp,
} from "./blocks.js";
import { invokeNative } from "../plumbing/native.js";
import { esc, fmt } from "../plumbing/format.js";
import { ask, focusText, toast } from "../plumbing/requests.js";
import { loadTotals } from "./totals.js";
import { repaint } from "../plumbing/repaint.js";
import { clearSecs, creditSecs, resetTally } from "./tally.js";
import { captureScreenshot, clearLastShot, pickShownShot, showShot } from "../shots/shots.js";
import { askAway } from "../away/away.js";
import {
  dbSaveBlock,
  finalizeBlockToDb,
  pushLiveBlock,
  savePendingSessions,
  syncAll,
  syncSessions,
} from "./sync.js";

export { FOCUS_MAX, blockOffset, pushLiveBlock, viewingTracked };

// Ten minutes without input, then input: the time-away question.
export const IDLE_ASK_MS = 600000;

// The screenshot and the time-away question run alongside the tick: a
// failure of theirs never reaches it.
function alongside(tag, run) {
  try {
    Promise.resolve(run()).catch((e) => env.warn(`${tag} failed:`, e));
  } catch (e) {
    env.warn(`${tag} failed:`, e);
  }
}

const focusKey = (wsId) => "kelvane_focus_" + wsId;
export const projKey = (wsId) => "kelvane_proj_" + (wsId || "");
const localTime = (ms) => new Date(ms).toLocaleTimeString();
const uuid = () => newUUID(env);

export function isRunning() {
  return !!state.running;
}

// ---- blocks ----------------------------------------------------------------------

// Opens the block at `seq` on the Start-anchored grid as the current block.
export function openBlock(seq) {
  const b = makeBlockRecord({
    blockStartMs: state.sessionStartMs + state.shiftMs + seq * BLOCK_MS,
    seq,
    sessionId: state.sessionId,
    workspaceId: state.trackWs ? state.trackWs.id : null,
    userId: userId(),
    projectId: state.project,
    localId: uuid(),
    random: env.random,
  });
  state.currentBlock = b;
  state.recentBlocks.push(b);
  while (state.recentBlocks.length > RECENT_MAX) state.recentBlocks.shift();
  return b;
}

// Finishes the current block: a block with credited time is spooled, queued
// for upload and flipped to complete on the backend at once; one without a
// credited second disappears.
export function finalizeCurrentBlock() {
  const b = state.currentBlock;
  state.currentBlock = null;
  if (!b || !(b.tracked_secs > 0)) return null;
  if (b.tracked_secs >= 60 && !b.shot_taken) {
    b.shot_taken = true;
    alongside("[shot] capture", () => captureScreenshot(b.id));
  }
  b.focus = state.focus || "";
  b.active_app = topApp(b);
  delete b.clock_back;
  state.pendingBlocks.push(b);
  dbSaveBlock(b);
  env.log(
    `[block] finalized → ${localTime(b.block_start_ms)} | seq ${b.seq} | tracked ${b.tracked_secs}s | focus: ${b.focus || "(none)"}`,
  );
  finalizeBlockToDb(b).catch((e) => env.warn("[done] flip failed:", e));
  return b;
}

// The position the tick books into. A clock that stepped backwards gives a
// position below the current block's: the engine stays on the current block
// instead of reopening a finished position (whose id and start it would
// share, so a shorter copy could overwrite it). While the clock is behind, a
// block that is full hands over to the next position so no second is lost.
export function tickPosition(cur, seq, now) {
  if (!cur) return seq;
  if (seq > cur.seq) return seq;
  const behind = seq < cur.seq || cur.clock_back;
  if (seq < cur.seq) cur.clock_back = true;
  if (behind && cur.tracked_secs >= BLOCK_SECS) return cur.seq + 1;
  if (now < cur.block_start_ms) cur.clock_back = true;
  return cur.seq;
}

// ---- the tick --------------------------------------------------------------------

export async function engineTick() {
  if (state.engineBusy) return;
  state.engineBusy = true;
  try {
    await engineTickInner();
  } catch (e) {
    env.warn("[block] tick failed:", e);
  } finally {
    state.engineBusy = false;
  }
}

export async function engineTickInner() {
  if (!state.running) return;
  const sid = state.sessionId;
  const now = env.now();
  const gap = state.lastTickMs ? now - state.lastTickMs : TICK_MS;
  state.lastTickMs = now;
  const credit = creditSeconds(gap);

  // Roll-over to the block this moment belongs to.
  const seq = tickPosition(state.currentBlock, seqAt(now, state.sessionStartMs, state.shiftMs), now);
  if (!state.currentBlock) {
    openBlock(seq);
  } else if (state.currentBlock.seq !== seq) {
    finalizeCurrentBlock();
    const b = openBlock(seq);
    if (now < b.block_start_ms) b.clock_back = true;
    syncAll().catch(() => {});
    if (viewingTracked()) showShot();
  }

  // Input since the previous tick.
  let d = { dM: 0, dK: 0, dA: 0 };
  try {
    const counters = await invokeNative("poll_input");
    d = inputDeltas(state.lastInput, counters);
    state.lastInput = { mouse: Number(counters.mouse) || 0, key: Number(counters.key) || 0, any: Number(counters.any) || 0 };
  } catch {
    /* no counters this tick: time is still credited */
  }
  // Stop (or a new session) came while the counters were read.
  if (!state.running || state.sessionId !== sid || !state.currentBlock) return;
  const b = state.currentBlock;

  if (d.dM > 0 || d.dK > 0 || d.dA > 0) {
    idleCheck(now);
    state.lastActiveMs = now;
  }

  if (now - state.lastAppMs >= APP_SAMPLE_MS) {
    state.lastAppMs = now;
    sampleApp();
  }

  const add = applyTick(b, { now, credit, ...d });
  creditSecs(add);

  repaint("tick");

  shotMoment(b);
}

// The time-away trigger: the first input after ten idle minutes.
function idleCheck(now) {
  if (state.running && state.lastActiveMs && now - state.lastActiveMs >= IDLE_ASK_MS && !state.idleAsking) {
    const from = state.lastActiveMs;
    alongside("[session] time-away question", () => askAway(from, now));
  }
}

// The screenshot moment of the block being recorded.
function shotMoment(b) {
  if (state.running && !b.shot_taken && b.tracked_secs >= b.shot_at_sec) {
    b.shot_taken = true;
    alongside("[shot] capture", () => captureScreenshot(b.id));
  }
}

// One foreground sample, booked into the block that is current when it answers.
function sampleApp() {
  invokeNative("active_app")
    .then((name) => {
      const b = state.currentBlock;
      if (typeof name === "string" && name && b) b.apps[name] = (b.apps[name] || 0) + 1;
    })
    .catch(() => {});
}

// ---- Start and Stop ----------------------------------------------------------------

let timers = { tick: null, ago: null, live: null };

function stopTimers() {
  if (timers.tick !== null) env.clearTimeout(timers.tick);
  for (const k of ["ago", "live"]) if (timers[k] !== null) env.clearInterval(timers[k]);
  timers = { tick: null, ago: null, live: null };
}

// The tick, once a second on a fixed grid from its first moment. A hidden
// page's timers fire only on the browser's own one-second grid: an interval
// due just after a grid line then waits for the next one, and the tick would
// come every two seconds, booking a second's input into the next quarter.
// Each tick here asks for the next grid moment of its own, which the
// browser's grid then meets once a second. A tick that came late (a busy
// machine, a suspended one) starts the grid again from its own moment: an
// interval that caught up instead would follow it with a short gap, and the
// tick credits at least one second however short its gap, so every late
// tick would add a second that never passed. The new grid's first moment is
// asked for a little early: on a hidden page's grid, a moment just after a
// grid line would wait for the next line, and every tick after it too.
export const LATE_TICK_MS = 1250;
const REGRID_EARLY_MS = 25;

function startTickTimer(sid) {
  let due = env.now() + TICK_MS;
  let last = 0;
  const arm = () => {
    timers.tick = env.setTimeout(fire, Math.max(0, due - env.now()));
  };
  const fire = () => {
    timers.tick = null;
    if (!state.running || state.sessionId !== sid) return;
    const now = env.now();
    const late = last && now - last > LATE_TICK_MS;
    due = late ? now + TICK_MS - REGRID_EARLY_MS : due + TICK_MS;
    if (due <= now) due = now + TICK_MS - REGRID_EARLY_MS;
    last = now;
    arm();
    engineTick();
  };
  arm();
}

// An update that becomes ready while tracking waits for Stop: installing
// ends the process, which would cut the session mid-block. The host's gate is
// held before the session begins and released once its last block is
// spooled and its upload pass is over. A host without the gate (or no host)
// answers with an error, which changes nothing.
let starting = false;
function holdUpdates(hold) {
  return invokeNative("update_hold", { hold }).catch(() => {});
}

export async function startTracking() {
  if (state.running || starting || !state.cur) return;
  starting = true;
  try {
    await holdUpdates(true);
  } finally {
    starting = false;
  }
  if (state.running || !state.cur) return;
  const w = state.cur;
  state.running = true;
  state.trackWs = w;
  resetTally();
  state.liveBlockId = null;

  state.focus = env.storage.getItem(focusKey(w.id)) || null;
  const stored = env.storage.getItem(projKey(w.id)) || null;
  const listed = !state.PROJECTS.length || state.PROJECTS.some((p) => p.id === stored);
  state.project = stored && listed ? stored : null;

  const now = env.now();
  state.sessionStartMs = now;
  state.sessionStartedAt = new Date(now).toISOString();
  state.sessionStoppedAt = null;
  const sid = (state.sessionId = uuid());

  state.sessionRow = {
    id: sid,
    workspace_id: w.id,
    user_id: userId(),
    started_at: state.sessionStartedAt,
    ended_at: null,
    focus: state.focus || "",
    project_id: state.project,
    synced: false,
    dirty: true,
  };
  state.pendingSessions.push(state.sessionRow);
  savePendingSessions();
  env.log(`[session] STARTED at ${state.sessionStartedAt}`);

  saveFocus(focusText(), true);

  state.lastShotAt = null;
  clearLastShot();
  pickShownShot();
  repaint("session");

  state.recentBlocks = [];
  openBlock(0);
  state.lastTickMs = 0;
  state.lastAppMs = 0;
  state.lastActiveMs = now;

  try {
    const c = await invokeNative("poll_input");
    state.lastInput = { mouse: Number(c.mouse) || 0, key: Number(c.key) || 0, any: Number(c.any) || 0 };
  } catch {
    state.lastInput = { mouse: 0, key: 0, any: 0 };
  }
  // Stopped while the counters were primed: no timer may start.
  if (!state.running || state.sessionId !== sid) return;
  startTickTimer(sid);
  timers.ago = env.setInterval(() => repaint("ago"), 1000);
  timers.live = env.setInterval(() => pushLiveBlock().catch(() => {}), LIVE_PUSH_MS);

  syncSessions()
    .then(() => pushLiveBlock())
    .catch(() => {});
  repaint("tick");
}

// Ends the running session; resolves when the upload pass it starts is done.
// `restarting`: a new session follows at once, so a waiting update keeps
// waiting instead of ending the process between the two.
export async function stopTracking(quiet, restarting = false) {
  if (!state.running) return;
  state.running = false;
  const now = env.now();
  state.sessionStoppedAt = new Date(now).toISOString();
  if (state.sessionRow) {
    state.sessionRow.ended_at = state.sessionStoppedAt;
    state.sessionRow.dirty = true;
    savePendingSessions();
  }
  env.log(`[session] STOPPED at ${state.sessionStoppedAt}`);
  stopTimers();
  finalizeCurrentBlock();
  const pass = syncAll();

  const stopped = state.trackWs;
  state.trackWs = null;
  clearSecs();
  state.sessionId = null;
  state.sessionRow = null;
  state.sessionStartMs = null;

  state.stoppedWs = stopped;
  pickShownShot();
  repaint("session");
  loadTotals();
  if (!quiet && stopped) toast(`Tracking stopped · ${stopped.name}`);
  try {
    await pass;
  } catch {
    /* what didn't upload stays pending */
  }
  if (!restarting && !state.running) {
    await holdUpdates(false);
    repaint("update");
  }
}

// The Start/Stop button.
export async function toggleTrack() {
  if (!state.running) return startTracking();
  if (viewingTracked()) return stopTracking();
  const here = state.cur;
  if (!here) return;
  const ok = await ask(
    "Switch workspace?",
    `You’re tracking in <b>${esc(state.trackWs ? state.trackWs.name : "")}</b> (${fmt(state.secs)}). ` +
      `Stop it and start tracking in <b>${esc(here.name)}</b>?`,
    "Stop and start here",
  );
  if (!ok || !state.running) return;
  await stopTracking(true, true);
  await startTracking();
}

// ---- focus and project ---------------------------------------------------------------

// Keeps the focus field's text (null when no field is shown): for a running
// session in the workspace on screen it becomes the session focus (and
// reaches the backend at once).
export function saveFocus(text, quiet) {
  const w = state.cur;
  if (text === null || text === undefined || !w) return;
  const v = Array.from(String(text).trim()).slice(0, FOCUS_MAX).join("");
  if (state.running && !viewingTracked()) {
    env.storage.setItem(focusKey(w.id), v);
    return;
  }
  if (v === (state.focus || "")) return;
  state.focus = v || null;
  env.storage.setItem(focusKey(w.id), v);
  if (state.sessionRow) {
    state.sessionRow.focus = v;
    state.sessionRow.dirty = true;
    savePendingSessions();
    if (state.running) syncSessions().catch(() => {});
  }
  if (!quiet && state.running) toast("Focus updated");
}

// The picked project's id, or "" for none.
export function curProjectId() {
  if (viewingTracked()) return state.project || "";
  return (state.cur && env.storage.getItem(projKey(state.cur.id))) || "";
}

// The project menu's pick. For the running session in the workspace on
// screen the whole current block, the session row and the live block take
// it; otherwise it is kept for that workspace's next Start.
export function pickProject(v) {
  const id = v || "";
  const w = state.cur;
  if (!w) return;
  env.storage.setItem(projKey(w.id), id);
  if (!viewingTracked()) {
    repaint("projects");
    return;
  }
  state.project = id || null;
  if (state.currentBlock) state.currentBlock.project_id = state.project;
  if (state.sessionRow) {
    state.sessionRow.project_id = state.project;
    state.sessionRow.dirty = true;
    savePendingSessions();
    syncSessions().catch(() => {});
  }
  pushLiveBlock().catch(() => {});
  const p = state.PROJECTS.find((x) => x.id === id);
  toast(p ? `Now on ${p.name}` : "No project");
  repaint("projects");
}

// ---- live push ---------------------------------------------------------------------
