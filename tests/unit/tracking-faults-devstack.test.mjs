// The tracker's ways of losing time, against a real devstack with its fault
// rules: a live push that lands late, a screenshot upload that hangs, a
// screenshot deletion whose removals hang, and a crash that leaves blocks
// unsent. The page runs on the fake clock; devstack holds requests in real
// time, and the page's deadlines run on the fake clock.
import { test, describe, before, after, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { DEVSTACK_BIN, TEAM, seedTeam, startDevstack } from "../devstack/harness.mjs";
import { devstackWorld, signInAlice } from "./support/devstack-world.mjs";
import { settle } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { state } from "../../page/plumbing/state.js";
import { BLOCK_MS } from "../../page/tracking/blocks.js";
import { pushLiveBlock, startTracking, stopTracking } from "../../page/tracking/engine.js";
import { initLocalDb, loadPendingSessions, sweepOrphanedSessions, syncAll } from "../../page/tracking/sync.js";
import { captureScreenshot, flushShots } from "../../page/shots/shots.js";
import { deleteLastShot } from "../../page/shots/rewind.js";

const HAVE_DEVSTACK = existsSync(DEVSTACK_BIN);
const MIN = 60000;
const realSleep = (ms) => new Promise((r) => setTimeout(r, ms));

let ds;
before(async () => {
  if (HAVE_DEVSTACK) ds = await startDevstack();
});
after(async () => {
  if (ds) await ds.stop();
});

const blockRows = () => ds.admin.rows("activity_blocks", `workspace_id=eq.${TEAM.aliceWs}`);
const shotRows = () => ds.admin.rows("screenshots");

// Waits (in real time) until `check` holds, letting the page's requests run.
async function until(w, check, what) {
  for (let i = 0; i < 100; i++) {
    await w.idle();
    if (await check()) return;
    await realSleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A shot spool in memory with the native commands' behaviour.
function shotSpool(fake) {
  const shots = new Map();
  fake.native.capture_screenshot = ({ blockId, capturedAt }) => {
    shots.set(blockId, { block_id: blockId, captured_at: capturedAt });
    return "data:image/jpeg;base64,/9j/AA==";
  };
  fake.native.shots_pending = () => [...shots.values()];
  fake.native.shot_read = () => "/9j/4AAQSkZJRgABAQ==";
  fake.native.shot_remove = ({ blockId }) => void shots.delete(blockId);
  return shots;
}

describe("time kept through faults on devstack", { skip: !HAVE_DEVSTACK && "devstack is not built (make build)" }, () => {
  beforeEach(async () => {
    await seedTeam(ds.admin);
  });
  afterEach(() => removeDom());

  test("a live push answered after its block finished leaves the block complete with its full time", async () => {
    const { fake, w } = devstackWorld(ds);
    await signInAlice(ds);
    await startTracking();
    await w.run(BLOCK_MS - 5000);
    const first = state.currentBlock;
    await ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 1, action: "delay", delay_ms: 1200 });
    pushLiveBlock();
    await realSleep(50);
    await fake.advance(6000); // the block rolls over and is flipped while the push waits
    assert.notEqual(state.currentBlock, first);
    await until(w, async () => (await blockRows()).some((r) => r.id === first.id && r.is_complete), "the flip");
    await realSleep(1500);
    await w.idle();
    const row = (await blockRows()).find((r) => r.id === first.id);
    assert.equal(row.is_complete, true, "still complete after the late live push");
    assert.equal(row.duration_seconds, first.tracked_secs);
    const left = await ds.admin.faults();
    assert.ok((Array.isArray(left) ? left : left.faults || []).every((f) => f.remaining === 0), "the delay was met");
    await stopTracking(true);
    await w.idle();
  });

  test("a hung screenshot upload is abandoned at its deadline and the next shot uploads", async () => {
    const { fake, w } = devstackWorld(ds);
    await signInAlice(ds);
    await startTracking();
    await w.run(2 * MIN);
    await stopTracking(true);
    await w.idle();
    shotSpool(fake);
    const blockId = [...w.spool.values()][0].id;
    assert.equal((await shotRows()).length, 0);

    await ds.admin.fault({ method: "POST", path: "/storage/v1/object/screenshots", count: 1, action: "hang", hang_ms: 120000 });
    await captureScreenshot(blockId); // its upload starts at once and hangs
    await realSleep(100);
    assert.equal(state.flushingShots, true);
    await fake.advance(30000);
    await w.idle();
    assert.equal(state.flushingShots, false, "given up after 30 s");
    assert.equal((await shotRows()).length, 0);

    await flushShots();
    await w.idle();
    const rows = await shotRows();
    assert.deepEqual(
      rows.map((r) => r.block_id),
      [blockId],
    );
  });

  test("a deletion whose removals hang cannot rewind the same shot twice", async () => {
    const doc = pageDom();
    for (const id of ["shotImg", "shotBig", "shotAgo", "shotBigAgo", "shotOverlay"]) doc.add("div", { id, parent: "s-tracker" });
    doc.add("button", { id: "shotDel", parent: "s-tracker" });
    const { fake, w } = devstackWorld(ds);
    shotSpool(fake);
    await signInAlice(ds);
    await startTracking();
    await w.run(3 * MIN);
    await captureScreenshot(state.currentBlock.id);
    await w.run(MIN);
    await ds.admin.fault({ method: "DELETE", path: "/storage/v1/object/screenshots", count: 1, action: "hang", hang_ms: 120000 });
    const first = deleteLastShot();
    await fake.advance(0);
    doc.getElementById("askOk").click();
    await realSleep(100);
    await settle();
    assert.equal(state.shiftMs, 60000);
    assert.equal(doc.getElementById("shotDel").disabled, true);

    await deleteLastShot(); // a second press while the removals hang
    await fake.advance(0);
    assert.equal(doc.getElementById("ask").hidden, true, "nothing asked");
    assert.equal(state.shiftMs, 60000, "rewound once");

    await fake.advance(30000);
    await w.idle();
    await first;
    await pushLiveBlock();
    await w.idle();
    const live = (await blockRows()).find((r) => r.id === state.currentBlock.id);
    assert.equal(live.gaps.length, 1, "the backend holds one gap");
    await stopTracking(true);
    await w.idle();
  });

  test("a session a crash left with unsent blocks is closed on the backend once they land", async () => {
    const { fake, w } = devstackWorld(ds);
    await signInAlice(ds);
    await startTracking();
    await w.run(MIN); // the session row and live pushes reach the backend
    w.down = true;
    await w.run(24 * MIN); // blocks 0 and 1 finish offline; block 2 is current
    const sessionId = state.sessionId;
    const unsent = [...w.spool.values()].filter((b) => !b.synced);
    assert.equal(unsent.length, 2);

    // The crash: the page goes; the spool and local storage stay.
    const { fake: fake2, w: w2 } = devstackWorld(ds, { now: fake.time + 15 * MIN });
    w2.spool = w.spool;
    for (const [k, v] of fake.store) fake2.store.set(k, v);
    await signInAlice(ds);
    loadPendingSessions();
    await initLocalDb();
    await sweepOrphanedSessions();
    await w2.idle();
    let [s] = await ds.admin.rows("tracking_sessions", `id=eq.${sessionId}`);
    assert.equal(s.ended_at, null, "left open while its blocks are unsent");

    await syncAll();
    await w2.idle();
    [s] = await ds.admin.rows("tracking_sessions", `id=eq.${sessionId}`);
    const rows = (await blockRows()).sort((a, b) => a.seq - b.seq);
    assert.deepEqual(
      rows.map((r) => [r.seq, r.is_complete]),
      [
        [0, true],
        [1, true],
      ],
    );
    const last = rows[rows.length - 1];
    assert.ok(s.ended_at, "closed once its blocks landed");
    assert.equal(Date.parse(s.ended_at), Date.parse(last.started_at) + last.duration_seconds * 1000);
    assert.equal(state.pendingSessions.length, 0);
  });
});
