// The page's tracker and sync engines against a real devstack over HTTP:
// half an hour of tracking on the fake clock (a tick a second, the live push,
// the 8-second and 60-second rhythms) through a 5-minute outage, 503s, a 401
// in the middle of a send, reset connections and a hung request, then a
// restart with empty local storage. Every block must land exactly once,
// complete and with the seconds the engine credited, and every session row
// must reach the backend before its blocks.
import { test, describe, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { DEVSTACK_BIN, TEAM, seedTeam, startDevstack } from "../devstack/harness.mjs";
import { devstackWorld, signInAlice } from "./support/devstack-world.mjs";
import { state } from "../../page/plumbing/state.js";
import { startTracking, stopTracking } from "../../page/tracking/engine.js";
import { initLocalDb, loadPendingSessions, startSyncTimers, syncAll } from "../../page/tracking/sync.js";

const HAVE_DEVSTACK = existsSync(DEVSTACK_BIN);
const MIN = 60000;

let ds;
before(async () => {
  if (HAVE_DEVSTACK) ds = await startDevstack();
});
after(async () => {
  if (ds) await ds.stop();
});

// Every block the spool ever held, with its seconds.
const spooled = (w) => [...w.spool.values()];

async function landedBlocks() {
  return ds.admin.rows("activity_blocks", `workspace_id=eq.${TEAM.aliceWs}`);
}

// Sessions and blocks in the order devstack accepted their first write.
async function firstAcceptedWrites() {
  const log = await ds.admin.requests();
  const list = Array.isArray(log) ? log : log.requests || [];
  return list
    .filter((r) => r.method === "POST" && r.status >= 200 && r.status < 300 && /\/rest\/v1\/(tracking_sessions|activity_blocks)/.test(r.path))
    .map((r) => (r.path.includes("tracking_sessions") ? "session" : "block"));
}

describe("tracking against devstack through faults", { skip: !HAVE_DEVSTACK && "devstack is not built (make build)" }, () => {
  beforeEach(async () => {
    await seedTeam(ds.admin);
  });

  test("every block lands exactly once, complete, after its session row", async () => {
    const { w } = devstackWorld(ds);
    await signInAlice(ds);
    const stopTimers = startSyncTimers();
    const faults = new Map([
      // a 5-minute outage across the block boundary at 10 minutes
      [8 * MIN, () => (w.down = true)],
      [13 * MIN, () => (w.down = false)],
      // the backend answers 503 to the next three block sends
      [15 * MIN, () => ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 3, action: "status", status: 503 })],
      // the access token is refused in the middle of a send: the flip at 20 minutes
      [20 * MIN - 2000, () => ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 1, action: "status", status: 401, body: { message: "JWT expired" } })],
      // two connections reset
      [25 * MIN, () => ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 2, action: "reset" })],
      // the flip at 30 minutes hangs (devstack holds it; the page gives up on its own clock)
      [30 * MIN - 2000, () => ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 1, action: "hang", hang_ms: 1500 })],
    ]);
    await startTracking();
    await w.idle();
    await w.run(35 * MIN + 20000, async (t) => {
      const f = faults.get(t);
      if (f) await f();
    });
    const credited = state.secs;
    await stopTracking(true);
    await w.idle();
    await w.run(2 * MIN);
    stopTimers();

    const blocks = spooled(w);
    assert.equal(blocks.length, 4, "blocks at 0, 10, 20 and 30 minutes");
    assert.ok(blocks.every((b) => b.synced), "the spool holds every block as synced");
    assert.equal(state.pendingBlocks.length, 0);
    assert.equal(state.pendingSessions.length, 0);

    const rows = await landedBlocks();
    assert.equal(rows.length, blocks.length, "no block twice, none missing");
    const byId = new Map(rows.map((r) => [r.id, r]));
    for (const b of blocks) {
      const r = byId.get(b.id);
      assert.ok(r, `block ${b.seq} landed`);
      assert.equal(r.is_complete, true, `block ${b.seq} is complete`);
      assert.equal(r.duration_seconds, b.tracked_secs, `block ${b.seq} has its seconds`);
      assert.deepEqual(r.minutes, JSON.parse(b.minutes));
    }
    const sum = rows.reduce((s, r) => s + r.duration_seconds, 0);
    assert.equal(sum, credited, "the backend holds every credited second");

    const sessions = await ds.admin.rows("tracking_sessions", `user_id=eq.${TEAM.alice}`);
    assert.equal(sessions.length, 1);
    assert.ok(sessions[0].ended_at, "the session is closed");
    const log = await ds.admin.requests();
    const statuses = (Array.isArray(log) ? log : log.requests || [])
      .filter((r) => r.path.startsWith("/rest/v1/activity_blocks"))
      .map((r) => r.status);
    for (const s of [503, 401]) assert.ok(statuses.includes(s), `the block sends met a ${s}`);
    const left = await ds.admin.faults();
    assert.ok((Array.isArray(left) ? left : left.faults || []).every((f) => f.remaining === 0), "every fault was met");
    const order = await firstAcceptedWrites();
    assert.equal(order[0], "session", "the session row lands before any block");
  });

  test("a restart with empty local storage uploads the spooled blocks and rebuilds their session", async () => {
    const { w } = devstackWorld(ds);
    await signInAlice(ds);
    w.down = true; // the whole session offline
    await startTracking();
    await w.run(12 * MIN);
    await stopTracking(true);
    await w.idle();
    const blocks = spooled(w);
    assert.equal(blocks.length, 2);
    assert.equal((await landedBlocks()).length, 0);

    // Restart: the page's memory and local storage are gone, the spool stays.
    const { w: w2 } = devstackWorld(ds);
    w2.spool = w.spool;
    await signInAlice(ds);
    loadPendingSessions();
    await initLocalDb();
    assert.equal(state.pendingBlocks.length, 2);
    assert.equal(state.pendingSessions.length, 1, "the session row is rebuilt from its blocks");
    await syncAll();
    await w2.idle();
    const rows = await landedBlocks();
    assert.deepEqual(
      rows.map((r) => [r.seq, r.is_complete, r.duration_seconds]).sort(),
      blocks.map((b) => [b.seq, true, b.tracked_secs]).sort(),
    );
    const sessions = await ds.admin.rows("tracking_sessions", `user_id=eq.${TEAM.alice}`);
    assert.equal(sessions.length, 1);
    assert.equal(sessions[0].id, blocks[0].session_id);
    assert.ok(sessions[0].ended_at);
    assert.ok([...w.spool.values()].every((b) => b.synced));
  });
});
