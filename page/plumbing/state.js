// Shared page state, in one place. Modules import `state` and read or write
// its fields; nothing else keeps a copy, so every backend call sees the
// access token of the moment and every painter paints what is true now.
import { APP_VERSION } from "kelvane:config";
import { repaint } from "./repaint.js";

export const state = {
  // The app version: the build's until the host reports its own.
  appVersion: APP_VERSION,
  // The version being installed while the update banner shows, else null.
  updating: null,

  // Sign-in: the one session object (null while signed out), and whether the
  // refresh token is known to be dead.
  session: null,
  needsReauth: false,

  // Connection: the browser's online flag and whether the backend answered
  // (null: no answer yet).
  online: true,
  linked: null,

  // Consent: the loaded tracking guide and whether it was read to the end.
  activeGuide: null,
  scrolledEnd: false,

  // Workspaces: the profile, the list and how its loading went ("loading",
  // "ready", or "failed" with nothing cached), the workspace on screen and
  // its projects (and the id of the workspace whose projects are on their
  // way, null when none are).
  me: null,
  WS: [],
  wsLoad: null,
  cur: null,
  PROJECTS: [],
  projectsLoading: null,
  // The totals tiles' texts (today, week, month) for the workspace on screen.
  totals: null,

  // Tracking, owned by the tracker engine: whether a session runs, the
  // workspace it runs in, its credited seconds, its focus and project, the
  // block being recorded and the finished blocks the backend hasn't confirmed.
  running: false,
  trackWs: null,
  secs: 0,
  focus: null,
  project: null,
  currentBlock: null,
  pendingBlocks: [],
  // The running session: its id, Start and Stop moments, the Start moment in
  // epoch ms, the milliseconds given back by screenshot deletion, and its
  // session row (the same object sits in `pendingSessions`). `secs` and
  // `shiftMs` change only through tally.js.
  sessionId: null,
  sessionStartedAt: null,
  sessionStoppedAt: null,
  sessionStartMs: null,
  shiftMs: 0,
  sessionRow: null,
  // This session's latest block records, oldest first (at most 14).
  recentBlocks: [],
  // The tick: the last input counters read, the last tick and application
  // sample (epoch ms, 0 for none), whether a tick runs, the last moment with
  // input and whether the time-away question is open.
  lastInput: { mouse: 0, key: 0, any: 0 },
  lastTickMs: 0,
  lastAppMs: 0,
  engineBusy: false,
  lastActiveMs: 0,
  idleAsking: false,
  // Id of the block whose live push last succeeded.
  liveBlockId: null,
  // The workspace whose session stopped last (its card shows "Stopped").
  stoppedWs: null,

  // Sync, owned by the sync engine: session rows the backend hasn't
  // confirmed, whether the native spool answered, and the single-flight
  // flags of the session and block sends.
  pendingSessions: [],
  dbReady: false,
  sessSyncing: false,
  syncing: false,
  // Open sessions on the backend that the crash sweep left to their unsent
  // blocks here (id → session), closed once those land; and whether that
  // close is under way.
  sweepLater: new Map(),
  sweepingLater: false,

  // Screenshots: the last shot of the running session (thumbnail data URL,
  // block id, capture time in epoch ms), the shot on screen {thumb, at,
  // blockId} and its time for the age line, and whether an upload run is on.
  lastShotDataUrl: null,
  lastShotBlockId: null,
  lastShotAt: null,
  shownShot: null,
  shotAt: null,
  flushingShots: false,
  // Ids of blocks removed as time away: a shot of theirs that a capture
  // still running brings back is thrown away, never uploaded.
  goneBlocks: new Set(),
  // A deletion's removals are on their way: Delete is off until they end, so
  // a second press cannot rewind the same shot again.
  shotDeleting: false,
};

// The signed-in member's id, or null.
export function userId() {
  const u = state.session && state.session.user;
  return u && u.id ? String(u.id) : null;
}

// True when running and the workspace on screen is the tracked one.
export function viewingTracked() {
  return !!(state.running && state.trackWs && state.cur && state.cur.id === state.trackWs.id);
}

// The browser's online flag (false also after a network failure); the
// connection pill follows.
export function setOnline(v) {
  state.online = !!v;
  repaint("conn");
}

// Whether the backend answered the link ping (null: no answer yet).
export function setLinked(v) {
  state.linked = v === null || v === undefined ? null : !!v;
  repaint("conn");
}
