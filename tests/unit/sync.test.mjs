import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, settle } from "./support/fake-env.mjs";
import { trackerWorld } from "./support/tracker.mjs";
import { tokenEndpoint } from "./support/backend.mjs";
import { state } from "../../page/plumbing/state.js";
import { blockId, emptyMinutes, makeBlockRecord, toSpoolBlock } from "../../page/tracking/blocks.js";
import {
  SESSIONS_KEY,
  SPOOL_RESET_KEY,
  cleanupSpool,
  initLocalDb,
  loadPendingSessions,
  postActivityBlocks,
  savePendingSessions,
  startSyncTimers,
  sweepOrphanedSessions,
  syncAll,
  syncPending,
  syncSessions,
} from "../../page/tracking/sync.js";

let fake;
let w;
const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);
const SID = "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd56ef";

beforeEach(() => {
  fake = fakeEnv({ now: T0 });
  w = trackerWorld(fake);
});

// A finished block of session `sid` at position `seq`.
function block({ seq = 0, sid = SID, ws = "ws-a", user = "u-1", secs = 600, start = T0, local } = {}) {
  const b = makeBlockRecord({
    blockStartMs: start + seq * 600000,
    seq,
    sessionId: sid,
    workspaceId: ws,
    userId: user,
    projectId: null,
    localId: local || `L-${sid.slice(0, 4)}-${seq}`,
    random: () => 0,
  });
  b.tracked_secs = secs;
  return b;
}
const row = (over = {}) => ({
  id: SID,
  workspace_id: "ws-a",
  user_id: "u-1",
  started_at: new Date(T0).toISOString(),
  ended_at: new Date(T0 + 1800000).toISOString(),
  focus: "",
  project_id: null,
  synced: true,
  dirty: false,
  ...over,
});
function spoolHolds(...blocks) {
  for (const b of blocks) w.spool.set(b.local_id, toSpoolBlock(b, "u-1"));
}

describe("block send", () => {
  test("two pending blocks with one workspace and start: the longer one is sent, both become synced", async () => {
    state.pendingSessions = [row()];
    const short = block({ secs: 200, local: "short" });
    const long = block({ secs: 400, local: "long" });
    const tie = block({ seq: 1, secs: 100, local: "tie-1" });
    const tieLater = block({ seq: 1, secs: 100, local: "tie-2" });
    state.pendingBlocks = [short, long, tie, tieLater];
    spoolHolds(short, long, tie, tieLater);
    await syncPending();
    const sent = w.blockPosts()[0].body;
    assert.deepEqual(sent.map((r) => [r.seq, r.duration_seconds]), [[0, 400], [1, 100]]);
    assert.equal(state.pendingBlocks.length, 0);
    assert.deepEqual([...w.spool.values()].map((b) => b.synced), [true, true, true, true]);
    assert.equal(w.blockPosts()[0].path, "/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at");
    assert.equal(w.blockPosts()[0].headers.Prefer, "resolution=merge-duplicates,return=minimal");
    assert.equal(sent[0].is_complete, true);
    assert.ok(Array.isArray(sent[0].minutes) && Array.isArray(sent[0].gaps), "lists, not text");
    assert.equal("activity_pct" in sent[0], false);
  });

  test("junk is marked synced and dropped unsent; another member's block waits; a block waits for its session", async () => {
    state.pendingSessions = [row({ synced: false, dirty: true })];
    const junk = block({ ws: null, local: "junk" });
    const other = block({ user: "u-2", local: "other", seq: 3 });
    const waiting = block({ local: "waiting", seq: 1 });
    state.pendingBlocks = [junk, other, waiting];
    spoolHolds(junk, other, waiting);
    await syncPending();
    assert.equal(w.blockPosts().length, 0);
    assert.equal(w.spool.get("junk").synced, true);
    assert.deepEqual(state.pendingBlocks.map((b) => b.local_id), ["other", "waiting"]);

    // One pass: the session row first, then its block in the same pass.
    await syncAll();
    const order = fake.requests
      .filter((r) => r.method === "POST" && !r.path.includes("/rpc/"))
      .map((r) => r.path.split("?")[0]);
    assert.deepEqual(order, ["/rest/v1/tracking_sessions", "/rest/v1/activity_blocks"]);
    assert.deepEqual(w.blockPosts()[0].body.map((r) => r.seq), [1]);
    assert.deepEqual(state.pendingBlocks.map((b) => b.local_id), ["other"]);
    assert.equal(w.spool.get("other").synced, false);
  });

  test("a failed send keeps everything; a network failure turns the pill offline, a status does not", async () => {
    state.pendingSessions = [row()];
    state.pendingBlocks = [block()];
    w.blockStatus = 500;
    await syncPending();
    assert.equal(state.pendingBlocks.length, 1);
    assert.equal(state.online, true);
    w.blockStatus = null;
    w.down = true;
    await syncPending();
    assert.equal(state.pendingBlocks.length, 1);
    assert.equal(state.online, false);
    w.down = false;
    await syncPending();
    assert.equal(state.pendingBlocks.length, 0);
    assert.equal(state.online, true);
  });

  test("a failed send logs the start of the server's answer, never all of it", async () => {
    state.pendingSessions = [row()];
    state.pendingBlocks = [block()];
    fake.route("POST", "/rest/v1/activity_blocks", () => new Response("e".repeat(2 * 1024 * 1024), { status: 500 }));
    await syncPending();
    const line = fake.logs.find((l) => l.startsWith("[sync] failed 500"));
    assert.ok(line && line.length < 400, `logged ${line && line.length} characters`);
    assert.equal(state.pendingBlocks.length, 1);
  });

  test("a send with no answer gives up after 30 s, so the next one can go", async () => {
    state.pendingSessions = [row()];
    state.pendingBlocks = [block()];
    const original = fake.routes.find((r) => r.prefix === "/rest/v1/activity_blocks");
    fake.route("POST", "/rest/v1/activity_blocks", () => new Promise(() => {}));
    const hung = syncPending();
    await fake.advance(29000);
    assert.equal(state.syncing, true);
    await fake.advance(1000);
    await hung;
    assert.equal(state.syncing, false);
    assert.equal(state.online, false);
    fake.routes.unshift(original);
    await syncPending();
    assert.equal(state.pendingBlocks.length, 0);
  });

  test("a block changed while its send is in flight stays pending and goes again", async () => {
    state.pendingSessions = [row()];
    const b = block({ secs: 600 });
    state.pendingBlocks = [b];
    let release;
    const original = fake.routes.find((r) => r.prefix === "/rest/v1/activity_blocks");
    fake.route("POST", "/rest/v1/activity_blocks", async (req) => {
      await new Promise((r) => (release = r));
      return original.handler(req);
    });
    const send = syncPending();
    await settle();
    b.tracked_secs = 540; // a minute cut as time away meanwhile
    b.minutes[3] = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
    release();
    await send;
    assert.deepEqual(state.pendingBlocks, [b]);
    assert.equal(b.synced, false);
    const again = syncPending();
    await settle();
    release();
    await again;
    assert.equal(w.blockRows()[0].duration_seconds, 540);
    assert.equal(state.pendingBlocks.length, 0);
  });

  test("a block whose session row is no longer listed gets its row rebuilt instead of waiting forever", async () => {
    state.pendingSessions = [];
    state.pendingBlocks = [block({ seq: 2 })];
    await syncAll();
    await syncAll();
    assert.equal(w.sessions.size, 1);
    assert.equal(w.blockRows().length, 1);
  });
});

describe("session send", () => {
  test("sends new and changed rows of the member; a row changed in flight stays dirty", async () => {
    const mineRow = row({ synced: false, dirty: true, ended_at: null });
    const theirs = row({ id: "s-2", user_id: "u-2", synced: false, dirty: true });
    const noWs = row({ id: "s-3", workspace_id: null, synced: false, dirty: true });
    state.pendingSessions = [mineRow, theirs, noWs];
    let release;
    const original = fake.routes.find((r) => r.prefix === "/rest/v1/tracking_sessions");
    fake.route("POST", "/rest/v1/tracking_sessions", async (req) => {
      await new Promise((r) => (release = r));
      return original.handler(req);
    });
    const send = syncSessions();
    await settle();
    mineRow.focus = "new focus";
    release();
    await send;
    const sent = w.sessionPosts()[0];
    assert.equal(sent.path, "/rest/v1/tracking_sessions?on_conflict=id");
    assert.deepEqual(sent.body, [
      { id: SID, workspace_id: "ws-a", user_id: "u-1", started_at: mineRow.started_at, ended_at: null, focus: "", project_id: null },
    ]);
    assert.equal(mineRow.synced, true);
    assert.equal(mineRow.dirty, true, "the focus changed while the row was on its way");
    assert.equal(theirs.synced, false);
  });

  test("the stored list keeps the last 50 rows; the list in memory is not cut", () => {
    state.pendingSessions = Array.from({ length: 60 }, (_, i) => row({ id: `s-${i}` }));
    savePendingSessions();
    const stored = JSON.parse(fake.store.get(SESSIONS_KEY));
    assert.equal(stored.length, 50);
    assert.equal(stored[0].id, "s-10");
    assert.equal(state.pendingSessions.length, 60);
    fake.store.set(SESSIONS_KEY, "{not json");
    assert.deepEqual(loadPendingSessions(), []);
  });
});

describe("start-up from the spool", () => {
  test("a first start with empty local storage keeps unsent blocks and rebuilds their session", async () => {
    const blocks = [2, 3, 4].map((seq) => block({ seq, secs: seq === 4 ? 250 : 600 }));
    blocks[1].focus = "writing";
    spoolHolds(...blocks);
    fake.store.clear();
    await initLocalDb();
    assert.equal(fake.store.get(SPOOL_RESET_KEY), "v3");
    assert.equal(state.pendingBlocks.length, 3, "nothing discarded");
    assert.equal([...w.spool.values()].every((b) => !b.synced), true);
    assert.equal(state.pendingSessions.length, 1);
    const r = state.pendingSessions[0];
    assert.equal(r.started_at, new Date(T0).toISOString(), "20 minutes before the first block (seq 2)");
    assert.equal(r.ended_at, new Date(T0 + 4 * 600000 + 250000).toISOString());
    assert.equal(r.focus, "writing");
    assert.deepEqual([r.synced, r.dirty], [false, true]);
    await syncAll();
    assert.equal(w.blockRows().length, 3);
    assert.equal([...w.spool.values()].every((b) => b.synced), true);
    assert.equal(state.pendingSessions.length, 0);
  });

  test("a second start with the marker stored changes nothing; a known session is not rebuilt", async () => {
    fake.store.set(SPOOL_RESET_KEY, "v3");
    state.pendingSessions = [row({ synced: false, dirty: true, ended_at: null })];
    spoolHolds(block());
    await initLocalDb();
    assert.equal(state.pendingBlocks.length, 1);
    assert.equal(state.pendingSessions.length, 1);
    assert.equal(state.pendingSessions[0].ended_at, null);
  });

  test("a minutes text that doesn't parse abandons the reload; no spool means memory only", async () => {
    const b = toSpoolBlock(block(), "u-1");
    b.minutes = "[{broken";
    w.spool.set(b.local_id, b);
    await initLocalDb();
    assert.equal(state.dbReady, true);
    assert.equal(state.pendingBlocks.length, 0);
    assert.ok(fake.logs.some((l) => l.startsWith("[db] load failed:")));

    delete fake.native.db_count_unsynced;
    await initLocalDb();
    assert.equal(state.dbReady, false);
  });

  test("a reloaded block comes back with its values, parsed lists and no screenshot to take", async () => {
    const b = block({ seq: 1, secs: 321 });
    b.gaps = [{ from: "2026-01-15T09:12:00.000Z", to: "2026-01-15T09:13:00.000Z" }];
    b.minutes[0] = { m: 4, k: 5, q: [1, 0, 1, 0] };
    spoolHolds(b);
    fake.store.set(SPOOL_RESET_KEY, "v3");
    await initLocalDb();
    const r = state.pendingBlocks[0];
    assert.equal(r.id, blockId(SID, 1));
    assert.equal(r.tracked_secs, 321);
    assert.deepEqual(r.gaps, b.gaps);
    assert.deepEqual(r.minutes[0], { m: 4, k: 5, q: [1, 0, 1, 0] });
    assert.equal(r.block_start_ms, T0 + 600000);
    assert.equal(r.shot_taken, true);
  });
});

describe("block upsert with a refresh", () => {
  test("a 401 refreshes the token once and sends once more with the new token", async () => {
    tokenEndpoint(fake);
    let first = true;
    fake.route("POST", "/rest/v1/activity_blocks", (req) => {
      if (first) {
        first = false;
        return json({ message: "JWT expired" }, 401);
      }
      return new Response(null, { status: 201, headers: { "x-token": req.headers.Authorization } });
    });
    const res = await postActivityBlocks([{ id: "b" }]);
    assert.equal(res.status, 201);
    assert.equal(res.headers.get("x-token"), "Bearer at-r1");
  });

  test("a dead refresh token ends in the dead-session state and answers the 401", async () => {
    fake.route("POST", "/auth/v1/token", () => json({ error: "invalid_grant" }, 400));
    fake.route("POST", "/rest/v1/activity_blocks", () => json({}, 401));
    const res = await postActivityBlocks([{ id: "b" }]);
    assert.equal(res.status, 401);
    assert.equal(state.needsReauth, true);
  });
});

describe("crash sweep", () => {
  const NOW = T0 + 3600000;
  const cases = [
    ["last block ended 10 minutes ago stays open", [{ id: "b1", started_at: NOW - 20 * 60000, duration_seconds: 600, is_complete: false }], null, false],
    ["last block ended 11 minutes ago is closed there and flipped", [{ id: "b1", started_at: NOW - 21 * 60000, duration_seconds: 600, is_complete: false }], NOW - 11 * 60000, true],
    ["a complete last block is not patched", [{ id: "b1", started_at: NOW - 40 * 60000, duration_seconds: 300, is_complete: true }], NOW - 35 * 60000, false],
    ["without blocks the session closes at its start", [], NOW - 30 * 60000, false],
    ["entries without an id are skipped", [{ id: "b1", started_at: NOW - 21 * 60000, duration_seconds: 600, is_complete: false }, null, { started_at: NOW }], NOW - 11 * 60000, true],
  ];
  for (const [name, blocks, endAt, flip] of cases) {
    test(name, async () => {
      fake.time = NOW;
      fake.route("GET", "/rest/v1/tracking_sessions?", () => [
        { id: "s-open", workspace_id: "ws-a", started_at: new Date(NOW - 30 * 60000).toISOString() },
      ]);
      fake.route("GET", "/rest/v1/activity_blocks?", () =>
        blocks.map((b) => b && { ...b, started_at: new Date(b.started_at).toISOString(), seq: 0 }),
      );
      fake.route("PATCH", "/rest/v1/", () => new Response(null, { status: 204 }));
      await sweepOrphanedSessions();
      const get = fake.requests.find((r) => r.path.startsWith("/rest/v1/tracking_sessions"));
      assert.equal(get.path, "/rest/v1/tracking_sessions?user_id=eq.u-1&ended_at=is.null&select=id,workspace_id,started_at");
      const patches = fake.requests.filter((r) => r.method === "PATCH");
      const closes = patches.filter((r) => r.path === "/rest/v1/tracking_sessions?id=eq.s-open");
      const flips = patches.filter((r) => r.path === "/rest/v1/activity_blocks?id=eq.b1");
      assert.deepEqual(closes.map((r) => r.body), endAt ? [{ ended_at: new Date(endAt).toISOString() }] : []);
      assert.deepEqual(flips.map((r) => r.body), flip ? [{ is_complete: true }] : []);
      for (const p of patches) assert.equal(p.headers.Prefer, "return=minimal");
    });
  }

  test("the session running here and one with unsent blocks here are left to this device", async () => {
    fake.route("GET", "/rest/v1/tracking_sessions?", () => [
      { id: "s-run", workspace_id: "ws-a", started_at: new Date(T0 - 3600000).toISOString() },
      { id: SID, workspace_id: "ws-a", started_at: new Date(T0 - 3600000).toISOString() },
    ]);
    fake.route("GET", "/rest/v1/activity_blocks?", () => []);
    state.running = true;
    state.sessionId = "s-run";
    state.pendingBlocks = [block()];
    await sweepOrphanedSessions();
    assert.equal(fake.requests.filter((r) => r.method !== "GET").length, 0);
    state.running = false;
  });

  test("a session a crash left with unsent blocks here is closed once they land", async () => {
    const NOW = T0 + 3600000;
    fake.time = NOW;
    // The crash left the row open here and its blocks 0 and 1 unsent; the
    // backend has the row open and block 2's last live push, incomplete.
    state.pendingSessions = [row({ ended_at: null })];
    state.pendingBlocks = [block({ seq: 0 }), block({ seq: 1 })];
    spoolHolds(...state.pendingBlocks);
    const live = { id: blockId(SID, 2), started_at: new Date(T0 + 20 * 60000).toISOString(), duration_seconds: 300, is_complete: false, seq: 2 };
    fake.route("GET", "/rest/v1/tracking_sessions?", () =>
      w.sessions.get(SID)?.ended_at ? [] : [{ id: SID, workspace_id: "ws-a", started_at: new Date(T0).toISOString() }],
    );
    fake.route("GET", "/rest/v1/activity_blocks?", () => [
      ...w.blockRows().map((r) => ({ ...r })).sort((a, b) => a.seq - b.seq),
      live,
    ]);
    fake.route("PATCH", "/rest/v1/tracking_sessions", (req) => {
      w.sessions.set(SID, { ...w.sessions.get(SID), ...req.body });
      return new Response(null, { status: 204 });
    });
    fake.route("PATCH", "/rest/v1/activity_blocks", () => new Response(null, { status: 204 }));
    const closes = () => fake.requests.filter((r) => r.method === "PATCH" && r.path.startsWith("/rest/v1/tracking_sessions"));

    w.down = true; // the blocks can't go yet
    await sweepOrphanedSessions();
    await syncAll();
    assert.equal(closes().length, 0, "left open while its blocks are unsent");

    w.down = false;
    await syncAll();
    await settle();
    const end = new Date(T0 + 25 * 60000).toISOString();
    assert.deepEqual(closes().map((r) => [r.path, r.body]), [[`/rest/v1/tracking_sessions?id=eq.${SID}`, { ended_at: end }]]);
    const flips = fake.requests.filter((r) => r.method === "PATCH" && r.path.startsWith("/rest/v1/activity_blocks"));
    assert.deepEqual(flips.map((r) => r.path), [`/rest/v1/activity_blocks?id=eq.${live.id}`]);
    assert.equal(state.pendingSessions.length, 0, "the local row took the end and left the list");
    await syncAll();
    assert.equal(closes().length, 1, "closed once");
  });

  test("offline or signed out: no request", async () => {
    state.online = false;
    await sweepOrphanedSessions();
    assert.equal(fake.requests.length, 0);
  });
});

describe("rhythms and the console tool", () => {
  test("every 8 s while a block waits, every 60 s always", async () => {
    state.pendingSessions = [row({ synced: false, dirty: true })];
    const stop = startSyncTimers();
    await fake.advance(8000);
    assert.equal(w.sessionPosts().length, 0, "nothing waits: the fast rhythm sends nothing");
    await fake.advance(52000);
    assert.equal(w.sessionPosts().length, 1);
    state.pendingBlocks = [block()];
    w.down = true;
    await fake.advance(8000);
    w.down = false;
    await fake.advance(8000);
    assert.equal(w.blockRows().length, 1);
    stop();
  });

  test("cleanupSpool marks every pending block synced and empties both lists", async () => {
    state.pendingSessions = [row()];
    const b = block();
    state.pendingBlocks = [b];
    spoolHolds(b);
    await cleanupSpool();
    assert.equal(w.spool.get(b.local_id).synced, true);
    assert.deepEqual([state.pendingBlocks, state.pendingSessions], [[], []]);
    assert.ok(fake.logs.includes("[cleanup] cleared 1 spooled block(s) + pending sessions ✓"));
  });
});

test("emptyMinutes gives ten independent records", () => {
  const m = emptyMinutes();
  m[0].m = 5;
  assert.equal(m[1].m, 0);
  assert.equal(m.length, 10);
});
