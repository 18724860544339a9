import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { tokenEndpoint } from "./support/backend.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import {
  captureScreenshot,
  flushShots,
  lastShotKey,
  playChime,
  rewindBlock,
  rewindText,
  shotReady,
  showShot,
} from "../../page/shots/shots.js";
import { deleteLastShot } from "../../page/shots/rewind.js";
import { paintAgo } from "../../page/screens/shotview.js";

const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);
const BLOCK = "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000";
const WS = { id: "ws-1", name: "Studio" };

function block(over = {}) {
  return {
    id: BLOCK,
    local_id: "l-1",
    synced: false,
    block_start_ms: T0,
    seq: 0,
    tracked_secs: 0,
    shot_at_sec: 300,
    gap_ms: 0,
    gaps: [],
    shot_taken: false,
    minutes: Array.from({ length: 10 }, (_, i) => ({ m: i + 1, k: i, q: [1, 0, 0, 0] })),
    ...over,
  };
}

let fake;
beforeEach(() => {
  fake = fakeEnv({ now: T0 });
});

describe("rewind arithmetic", () => {
  test("rewind texts", () => {
    const cases = [
      [125, "2 min 5 s"],
      [45, "45 s"],
      [0, "0 s"],
      [60, "1 min 0 s"],
    ];
    for (const [sec, text] of cases) assert.equal(rewindText(sec), text, `${sec} s`);
  });

  test("a shot 4 minutes in, deleted 125 s later: 240 s kept, later minutes empty, end moved by the gap", () => {
    const b = block({ tracked_secs: 365 });
    const at = T0 + 240000;
    const now = at + 125000;
    const r = rewindBlock(b, { at, now, secs: 1565, shiftMs: 1000, random: 0 });
    assert.equal(b.tracked_secs, 240);
    assert.equal(r.secs, 1565 - 125);
    assert.equal(r.shiftMs, 126000);
    assert.equal(b.gap_ms, 125000);
    assert.deepEqual(b.gaps, [{ from: new Date(at).toISOString(), to: new Date(now).toISOString() }]);
    assert.deepEqual(b.minutes[4], { m: 5, k: 4, q: [1, 0, 0, 0] }, "the shot's own minute keeps its counts");
    for (let i = 5; i < 10; i++) assert.deepEqual(b.minutes[i], { m: 0, k: 0, q: [0, 0, 0, 0] });
    assert.equal(b.shot_taken, false);
    assert.equal(b.shot_at_sec, 270, "at least 30 s on");
    rewindBlock(block({ tracked_secs: 365 }), { at, now, secs: 0, shiftMs: 0, random: 0.999999 });
    const hi = block({ tracked_secs: 365 });
    rewindBlock(hi, { at, now, secs: 0, shiftMs: 0, random: 0.999999 });
    assert.equal(hi.shot_at_sec, 589);
  });

  test("a second deletion in the same block counts from the block's shifted place", () => {
    const b = block({ tracked_secs: 200, gap_ms: 60000 });
    // Taken 3 min 30 s after the nominal start, one rewound minute earlier: offset 150 s.
    rewindBlock(b, { at: T0 + 210000, now: T0 + 260000, secs: 200, shiftMs: 60000, random: 0 });
    assert.equal(b.tracked_secs, 150);
    assert.equal(b.gap_ms, 110000);
  });

  test("a shot taken at 580 s gives the new moment 590", () => {
    const b = block({ tracked_secs: 590 });
    rewindBlock(b, { at: T0 + 580000, now: T0 + 590000, secs: 590, shiftMs: 0, random: 0.5 });
    assert.equal(b.tracked_secs, 580);
    assert.equal(b.shot_at_sec, 590);
  });
});

describe("when a spooled shot may upload", () => {
  const cases = [
    ["finished block still unsynced", { pendingBlocks: [{ id: BLOCK, synced: false }] }, false],
    ["finished block confirmed (gone from the list)", { pendingBlocks: [] }, true],
    ["current block before its first good live push", { currentBlock: { id: BLOCK }, liveBlockId: null }, false],
    ["current block after a live push of another block", { currentBlock: { id: BLOCK }, liveBlockId: "x" }, false],
    ["current block after its live push", { currentBlock: { id: BLOCK }, liveBlockId: BLOCK }, true],
    ["an older session's shot", { currentBlock: { id: "other" }, liveBlockId: "other" }, true],
  ];
  for (const [name, st, want] of cases) {
    test(name, () => assert.equal(shotReady(BLOCK, { pendingBlocks: [], ...st }), want));
  }
});

// The native shot spool in memory, as the commands answer it.
function shotSpool(fake, shots) {
  const spool = new Map(shots.map((s) => [s.block_id, s]));
  fake.native.shots_pending = () =>
    [...spool.values()].sort((a, b) => (a.captured_at < b.captured_at ? -1 : 1)).map((s) => ({ ...s }));
  fake.native.shot_read = ({ blockId, kind }) => {
    if (!spool.has(blockId)) throw "No such file or directory";
    return Buffer.from(`${kind}-${blockId}`).toString("base64");
  };
  fake.native.shot_remove = ({ blockId }) => {
    spool.delete(blockId);
    return null;
  };
  return spool;
}

// Storage and the `screenshots` table of a backend, in memory.
function shotBackend(fake) {
  const be = { objects: new Map(), rows: [] };
  fake.route("POST", "/storage/v1/object/screenshots/", async (req) => {
    be.objects.set(req.path.slice("/storage/v1/object/screenshots/".length), await req.body.text());
    return json({ Key: req.path });
  });
  fake.route("GET", "/rest/v1/screenshots?", (req) => {
    const id = new URL("http://x" + req.path).searchParams.get("block_id").slice(3);
    return be.rows.filter((r) => r.block_id === id).map((r) => ({ id: r.block_id }));
  });
  fake.route("POST", "/rest/v1/screenshots", (req) => {
    be.rows.push(req.body);
    return json(undefined, 201);
  });
  return be;
}

describe("flushShots", () => {
  beforeEach(() => signedIn(fake));

  test("uploads both pictures under the block id, one row, then leaves the spool", async () => {
    const spool = shotSpool(fake, [{ block_id: BLOCK, captured_at: "2026-01-15T08:58:00.000Z" }]);
    const be = shotBackend(fake);
    await flushShots();
    assert.deepEqual(Object.fromEntries(be.objects), {
      [`${BLOCK}/image.jpg`]: `image-${BLOCK}`,
      [`${BLOCK}/thumb.jpg`]: `thumb-${BLOCK}`,
    });
    assert.deepEqual(be.rows, [
      {
        block_id: BLOCK,
        image_path: `${BLOCK}/image.jpg`,
        thumb_path: `${BLOCK}/thumb.jpg`,
        captured_at: "2026-01-15T08:58:00.000Z",
      },
    ]);
    const up = fake.requestsTo("/storage/v1/object/screenshots/")[0];
    assert.equal(up.headers["x-upsert"], "true");
    assert.equal(up.headers["Content-Type"], "image/jpeg");
    assert.equal(spool.size, 0);
    assert.equal(state.flushingShots, false);
  });

  test("a row that already exists is not inserted again", async () => {
    shotSpool(fake, [{ block_id: BLOCK, captured_at: "2026-01-15T08:58:00.000Z" }]);
    const be = shotBackend(fake);
    be.rows.push({ block_id: BLOCK });
    await flushShots();
    assert.equal(be.rows.length, 1);
    assert.equal(fake.requests.filter((r) => r.method === "POST" && r.path === "/rest/v1/screenshots").length, 0);
  });

  test("older than 35 days: removed without any request; a waiting block keeps its shot", async () => {
    const old = new Date(T0 - 35 * 86400000 - 1000).toISOString();
    const keep = new Date(T0 - 35 * 86400000 + 1000).toISOString();
    const waiting = "aaaaaaaa-0000-4000-8000-000000000001";
    const spool = shotSpool(fake, [
      { block_id: "bbbbbbbb-0000-4000-8000-000000000001", captured_at: old },
      { block_id: waiting, captured_at: keep },
    ]);
    state.pendingBlocks = [{ id: waiting, synced: false }];
    await flushShots();
    assert.equal(fake.requests.length, 0);
    assert.deepEqual([...spool.keys()], [waiting]);

    // The block's send succeeded: the next flush takes the shot.
    state.pendingBlocks = [];
    shotBackend(fake);
    await flushShots();
    assert.equal(spool.size, 0);
  });

  test("a failure keeps the shot for the next run and says why, cut to 140 characters", async () => {
    const spool = shotSpool(fake, [{ block_id: BLOCK, captured_at: "2026-01-15T08:58:00.000Z" }]);
    fake.route("POST", "/storage/v1/object/screenshots/", () => new Response("x".repeat(300), { status: 500 }));
    await flushShots();
    assert.equal(spool.size, 1);
    const line = fake.logs.find((l) => l.startsWith("[shot] will retry:"));
    assert.equal(line, "[shot] will retry: storage 500 " + "x".repeat(140 - "storage 500 ".length));
  });

  test("401 on upload refreshes the sign-in once and sends again with the new token", async () => {
    const spool = shotSpool(fake, [{ block_id: BLOCK, captured_at: "2026-01-15T08:58:00.000Z" }]);
    const be = shotBackend(fake);
    tokenEndpoint(fake);
    fake.route("POST", "/storage/v1/object/screenshots/", async (req) => {
      if (req.headers.Authorization === "Bearer at-1") return json({ message: "jwt expired" }, 401);
      be.objects.set(req.path, await req.body.text());
      return json({});
    });
    await flushShots();
    assert.equal(spool.size, 0);
    assert.deepEqual(
      fake.requests.map((r) => r.method + " " + r.path.split("?")[0]).slice(0, 3),
      [`POST /storage/v1/object/screenshots/${BLOCK}/image.jpg`, "POST /auth/v1/token", `POST /storage/v1/object/screenshots/${BLOCK}/image.jpg`],
    );
  });

  test("single-flight; nothing while signed out or offline; odd ids in the spool are left alone", async () => {
    shotSpool(fake, [
      { block_id: "../../auth/v1/user", captured_at: "2026-01-15T08:00:00.000Z" },
      { block_id: BLOCK, captured_at: "2026-01-15T08:58:00.000Z" },
    ]);
    shotBackend(fake);
    const a = flushShots();
    const b = flushShots();
    await Promise.all([a, b]);
    assert.equal(fake.callsOf("shots_pending").length, 1);
    assert.ok(fake.requests.every((r) => !r.path.includes("..") && !r.path.includes("auth")));
    assert.equal(fake.requestsTo("/storage/v1/object/screenshots/").length, 2);

    state.online = false;
    await flushShots();
    state.online = true;
    state.session = null;
    await flushShots();
    assert.equal(fake.callsOf("shots_pending").length, 1);
  });
});

describe("capture", () => {
  let doc;
  beforeEach(() => {
    doc = pageDom();
    for (const id of ["shotImg", "shotBig", "shotAgo", "shotBigAgo"]) doc.add("div", { id, parent: "s-tracker" });
    doc.add("button", { id: "shotDel", parent: "s-tracker" });
    signedIn(fake);
    state.running = true;
    state.trackWs = WS;
    state.cur = WS;
    state.currentBlock = block({ tracked_secs: 120 });
  });
  afterEach(() => removeDom());

  test("success: shown, remembered for the workspace, toast, flush; the capture time goes as ISO text", async () => {
    fake.native.capture_screenshot = () => "data:image/jpeg;base64,AAAA";
    fake.native.shots_pending = () => [];
    await captureScreenshot(BLOCK);
    assert.deepEqual(fake.callsOf("capture_screenshot")[0].args, {
      blockId: BLOCK,
      capturedAt: new Date(T0).toISOString(),
    });
    assert.equal(state.lastShotAt, T0);
    assert.equal(state.shotAt, T0);
    assert.deepEqual(JSON.parse(fake.store.get(lastShotKey("u-1", "ws-1"))), {
      thumb: "data:image/jpeg;base64,AAAA",
      at: T0,
      blockId: BLOCK,
    });
    assert.match(doc.getElementById("shotImg").innerHTML, /<img src="data:image\/jpeg;base64,AAAA" alt="Last screenshot">/);
    assert.equal(doc.getElementById("shotDel").hidden, false);
    assert.equal(doc.getElementById("shotDel").classList.contains("off"), false);
    assert.equal(doc.getElementById("shotAgo").textContent, "just now");
    assert.equal(doc.getElementById("toast").textContent, "Screenshot taken · you can delete it below");
    assert.equal(fake.callsOf("shots_pending").length, 1);
  });

  test("a shot requested at Stop is uploaded but neither remembered nor painted", async () => {
    fake.native.capture_screenshot = () => "data:image/jpeg;base64,AAAA";
    fake.native.shots_pending = () => [];
    const done = captureScreenshot(BLOCK);
    state.running = false;
    state.trackWs = null;
    await done;
    assert.equal(fake.store.has(lastShotKey("u-1", "ws-1")), false);
    assert.doesNotMatch(doc.getElementById("shotImg").innerHTML, /<img/);
    // Nor dated: the age line belongs to the shot on screen.
    assert.equal(state.shotAt, null);
    paintAgo();
    assert.doesNotMatch(doc.getElementById("shotAgo").textContent, /ago|just now/);
    assert.equal(fake.callsOf("shots_pending").length, 1);
  });

  test("refused capture: the hint; other failures only a log line", async () => {
    fake.native.capture_screenshot = () => {
      throw "screen capture is not allowed";
    };
    await captureScreenshot(BLOCK);
    assert.equal(
      doc.getElementById("toast").textContent,
      "Screenshots are blocked. Allow screen recording for Kelvane Tracker in your system settings.",
    );
    doc.getElementById("toast").textContent = "";
    fake.native.capture_screenshot = () => {
      throw "No space left on device";
    };
    await captureScreenshot(BLOCK);
    assert.equal(doc.getElementById("toast").textContent, "");
    assert.ok(fake.logs.includes("[shot] capture failed: No space left on device"));
    assert.equal(state.lastShotAt, null);
  });

  test("an earlier session's shot comes from memory: age line from its time, Delete off", () => {
    state.running = false;
    state.trackWs = null;
    fake.store.set(lastShotKey("u-1", "ws-1"), JSON.stringify({ thumb: "data:image/jpeg;base64,BB", at: T0 - 7200000, blockId: BLOCK }));
    showShot();
    paintAgo();
    assert.equal(doc.getElementById("shotAgo").textContent, "2 hr ago");
    const del = doc.getElementById("shotDel");
    assert.equal(del.classList.contains("off"), true);
    assert.equal(del.title, "Its block is complete — delete it in My Activity on the web");
  });
});

test("the chime plays two notes and stays silent when audio fails", async () => {
  const made = [];
  class Ctx {
    constructor() {
      this.currentTime = 5;
      this.destination = {};
      this.closed = false;
    }
    createOscillator() {
      const o = { frequency: {}, connect() {}, start: (t) => (o.startAt = t), stop: (t) => (o.stopAt = t) };
      made.push(o);
      return o;
    }
    createGain() {
      const ramp = () => {};
      return { gain: { setValueAtTime: ramp, linearRampToValueAtTime: ramp, exponentialRampToValueAtTime: ramp }, connect() {} };
    }
    close() {
      this.closed = true;
      return Promise.resolve();
    }
  }
  playChime(Ctx);
  assert.deepEqual(
    made.map((o) => [o.frequency.value, o.startAt, +o.stopAt.toFixed(2)]),
    [
      [880, 5, 5.42],
      [1318.5, 5.12, 5.54],
    ],
  );
  class Broken {
    constructor() {
      throw new Error("no audio device");
    }
  }
  const logs = fake.logs.length;
  assert.doesNotThrow(() => playChime(Broken));
  assert.doesNotThrow(() => playChime(undefined));
  assert.equal(fake.logs.length, logs);
});

describe("delete and rewind", () => {
  let doc;
  let pushes;
  beforeEach(() => {
    doc = pageDom();
    for (const id of ["shotImg", "shotBig", "shotAgo", "shotBigAgo", "shotOverlay", "bsCells", "bsInfo"]) {
      doc.add("div", { id, parent: "s-tracker" });
    }
    doc.add("button", { id: "shotDel", parent: "s-tracker" });
    signedIn(fake);
    Object.assign(state, { running: true, trackWs: WS, cur: WS, secs: 1565, shiftMs: 0 });
    state.currentBlock = block({ tracked_secs: 240 });
    fake.native.capture_screenshot = () => "data:image/jpeg;base64,AAAA";
    fake.native.shots_pending = () => [];
    fake.native.shot_remove = () => null;
    fake.route("DELETE", "/storage/v1/object/screenshots", () => []);
    fake.route("DELETE", "/rest/v1/screenshots", () => json(undefined, 204));
    pushes = 0;
    fake.route("POST", "/rest/v1/activity_blocks", () => {
      pushes++;
      return json(undefined, 201);
    });
  });
  afterEach(() => removeDom());

  async function answer(yes) {
    await fake.advance(0);
    doc.getElementById(yes ? "askOk" : "askNo").click();
    await fake.advance(0);
  }

  test("125 s after the shot: dialog and toast say 2 min 5 s; the timer, the block and the backend follow", async () => {
    fake.time = T0 + 240000;
    await captureScreenshot(BLOCK);
    fake.time += 125000;
    state.currentBlock.tracked_secs = 365;
    const done = deleteLastShot();
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "Delete this screenshot?");
    assert.match(doc.getElementById("askText").innerHTML, /the last <b>2 min 5 s<\/b> are removed/);
    assert.equal(doc.getElementById("askOk").classList.contains("danger"), true);
    await answer(true);
    await done;
    assert.equal(state.secs, 1440);
    assert.equal(doc.getElementById("elapsed").textContent, "00:24:00");
    assert.equal(state.currentBlock.tracked_secs, 240);
    assert.equal(state.shiftMs, 125000);
    assert.deepEqual(fake.callsOf("shot_remove").map((c) => c.args), [{ blockId: BLOCK }]);
    const dels = fake.requests.filter((r) => r.method === "DELETE").map((r) => [r.path, r.body]);
    assert.deepEqual(dels, [
      ["/storage/v1/object/screenshots", { prefixes: [`${BLOCK}/image.jpg`, `${BLOCK}/thumb.jpg`] }],
      [`/rest/v1/screenshots?block_id=eq.${BLOCK}`, undefined],
    ]);
    assert.equal(state.lastShotAt, null);
    assert.equal(fake.store.has(lastShotKey("u-1", "ws-1")), false);
    assert.equal(doc.getElementById("shotAgo").textContent, "—");
    assert.equal(doc.getElementById("toast").textContent, "Screenshot deleted · rewound 2 min 5 s");
  });

  test("45 s after the shot the texts have no minutes part; Cancel changes nothing", async () => {
    await captureScreenshot(BLOCK);
    fake.time += 45000;
    const first = deleteLastShot();
    await fake.advance(0);
    assert.match(doc.getElementById("askText").innerHTML, /the last <b>45 s<\/b> are removed/);
    doc.getElementById("askNo").click();
    await first;
    assert.equal(state.secs, 1565);
    assert.equal(fake.callsOf("shot_remove").length, 0);

    const second = deleteLastShot();
    await answer(true);
    await second;
    assert.equal(doc.getElementById("toast").textContent, "Screenshot deleted · rewound 45 s");
  });

  test("while a rewind's deletes are on their way the Delete button is off, and a second press rewinds nothing", async () => {
    fake.time = T0 + 240000;
    await captureScreenshot(BLOCK);
    fake.time += 60000;
    state.currentBlock.tracked_secs = 300;
    fake.route("DELETE", "/storage/v1/object/screenshots", () => new Promise(() => {}));
    const first = deleteLastShot();
    await answer(true);
    assert.equal(state.shiftMs, 60000);
    const del = doc.getElementById("shotDel");
    assert.equal(del.disabled, true);
    assert.equal(del.classList.contains("off"), true);

    let secondDone = false;
    deleteLastShot().then(() => (secondDone = true));
    await fake.advance(0);
    assert.equal(secondDone, true, "the second press asks nothing");
    assert.equal(doc.getElementById("ask").hidden, true);
    assert.equal(state.shiftMs, 60000, "rewound once");
    assert.equal(state.currentBlock.gaps.length, 1);

    await fake.advance(30000);
    await first;
    assert.equal(del.disabled, false);
    assert.equal(doc.getElementById("toast").textContent, "Screenshot deleted · rewound 1 min 0 s");
  });

  test("after Stop the button is off and offers My Activity instead", async () => {
    await captureScreenshot(BLOCK);
    state.running = false;
    state.currentBlock = null;
    showShot();
    const done = deleteLastShot();
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "This block is complete");
    assert.equal(doc.getElementById("askOk").textContent, "Open My Activity");
    await answer(true);
    await done;
    assert.equal(fake.callsOf("shot_remove").length, 0);
  });

  test("confirmed after the shot's block ended: the shot goes, nothing finished is rewound, the member is told", async () => {
    await captureScreenshot(BLOCK);
    fake.time += 30000;
    const finished = state.currentBlock;
    finished.tracked_secs = 600;
    const done = deleteLastShot();
    await fake.advance(0);
    // The tick rolls over to the next block while the dialog is open.
    state.secs = 1600;
    state.currentBlock = block({ id: "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0001", seq: 1 });
    await answer(true);
    await done;
    assert.equal(finished.tracked_secs, 600);
    assert.deepEqual(finished.gaps, []);
    assert.equal(state.secs, 1600);
    assert.equal(state.shiftMs, 0);
    assert.deepEqual(fake.callsOf("shot_remove").map((c) => c.args), [{ blockId: BLOCK }]);
    assert.equal(fake.requests.filter((r) => r.method === "DELETE").length, 2);
    assert.equal(pushes, 0);
    assert.equal(state.lastShotAt, null);
    assert.equal(
      doc.getElementById("toast").textContent,
      "Screenshot deleted · its block had already ended, so nothing was rewound",
    );
  });
});
