import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { state } from "../../page/plumbing/state.js";
import { setEnv } from "../../page/plumbing/env.js";
import { captureScreenshot, flushShots, lastShotKey } from "../../page/shots/shots.js";
import {
  AWAY_PENDING_KEY,
  askAway,
  awaySlots,
  blockGone,
  flushAwayCuts,
  readPendingCuts,
  removeAway,
  slotsToCut,
} from "../../page/away/away.js";

const T0 = Date.UTC(2026, 0, 15, 10, 0, 0);
const MIN = 60000;

function block(seq, over = {}) {
  return {
    id: `0d5f8c1e-7a42-4b9e-9c3d-12ab34cd000${seq}`,
    local_id: `l-${seq}`,
    synced: false,
    user_id: "u-1",
    block_start_ms: T0 + seq * 10 * MIN,
    seq,
    tracked_secs: 600,
    gap_ms: 0,
    gaps: [],
    shot_taken: true,
    minutes: Array.from({ length: 10 }, () => ({ m: 3, k: 2, q: [1, 1, 1, 1] })),
    ...over,
  };
}

let fake;
beforeEach(() => {
  fake = fakeEnv({ now: T0 });
});

describe("away slots", () => {
  test("last input 10:00:30, back at 10:10:40 in a block from 10:00: the minutes 10:01 to 10:09", () => {
    const b = block(0, { tracked_secs: 600 });
    const slots = awaySlots(T0 + 30000, T0 + 10 * MIN + 40000, [b]);
    assert.deepEqual(
      slots.map((s) => s.i),
      [1, 2, 3, 4, 5, 6, 7, 8, 9],
    );
    assert.equal(slots[0].st, T0 + MIN);
  });

  test("across two blocks, sorted by start; a rewound block's minutes sit later by its gap", () => {
    const a = block(0);
    const b = block(1, { gap_ms: 30000, tracked_secs: 400 });
    const slots = awaySlots(T0 + 7 * MIN, T0 + 14 * MIN, [b, a]);
    assert.deepEqual(
      slots.map((s) => [s.b.seq, s.i]),
      [
        [0, 7],
        [0, 8],
        [0, 9],
        [1, 0],
        [1, 1],
        [1, 2],
      ],
    );
  });

  test("a pause slept through: only minutes the block reached count", () => {
    // 30 minutes asleep from 10:01: the block holds only the 61 s credited while awake.
    const b = block(0, { tracked_secs: 61 });
    const slots = awaySlots(T0 + MIN, T0 + 31 * MIN, [b]);
    assert.deepEqual(
      slots.map((s) => s.i),
      [1, 2],
    );
  });

  test("already cut minutes and dropped blocks are never offered again", () => {
    const b = block(0);
    b.minutes[3] = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
    const gone = block(1, { awayDropped: true });
    const slots = awaySlots(T0, T0 + 20 * MIN, [b, gone, null]);
    assert.deepEqual(
      slots.map((s) => s.i),
      [0, 1, 2, 4, 5, 6, 7, 8, 9],
    );
  });
});

test("the half rule keeps the earliest half and cuts the later n − half", () => {
  const slots = [1, 2, 3, 4, 5, 6, 7].map((i) => ({ i }));
  assert.deepEqual(
    slotsToCut(slots, "half").map((s) => s.i),
    [4, 5, 6, 7],
  );
  assert.equal(slotsToCut(slots, "all").length, 7);
  assert.equal(slotsToCut(slots, "keep").length, 0);
  assert.equal(slotsToCut(slots, null).length, 0);
});

describe("the gone rule", () => {
  const cut = (b, idx) => {
    for (const i of idx) b.minutes[i] = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };
    return b;
  };
  const cases = [
    // [name, tracked after the cut, cut minutes, gone]
    ["a full block with 9 of 10 minutes cut keeps one", 60, [1, 2, 3, 4, 5, 6, 7, 8, 9], false],
    ["every minute it had reached cut", 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], true],
    ["30 s left is gone", 30, [0, 1, 2], true],
    ["31 s left stays", 31, [1, 2], false],
    ["every minute cut though 31 s are still credited", 31, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], true],
    // Two answers in one block: the first cut minutes 0–4, this one minute 5;
    // minutes 6–9 still hold 240 s of work.
    ["minutes cut by an earlier answer count too", 240, [0, 1, 2, 3, 4, 5], false],
    ["an earlier answer's cuts plus this one's leave nothing", 0, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9], true],
  ];
  for (const [name, tracked, idx, want] of cases) {
    test(name, () => assert.equal(blockGone(cut(block(0, { tracked_secs: tracked }), idx)), want));
  }
});

describe("asking and removing", () => {
  let doc;
  let marks;
  beforeEach(() => {
    doc = pageDom();
    doc.add("div", { id: "bsCells", parent: "s-tracker" });
    doc.add("div", { id: "bsInfo", parent: "s-tracker" });
    signedIn(fake);
    fake.native.db_mark_synced = () => null;
    fake.native.shot_remove = () => null;
    fake.native.db_save_block = () => null;
    marks = [];
    fake.route("POST", "/rest/v1/rpc/mark_away", (req) => {
      marks.push(req.body);
      return { paths: [`${req.body.p_block}/image.jpg`, `${req.body.p_block}/thumb.jpg`] };
    });
    fake.route("DELETE", "/storage/v1/object/screenshots", () => []);
    fake.route("POST", "/rest/v1/rpc/my_workspace_totals", () => [{}]);
    fake.route("POST", "/rest/v1/activity_blocks", () => json(undefined, 201));
  });
  afterEach(() => removeDom());

  async function choose(label) {
    await fake.advance(0);
    const btn = doc.querySelectorAll(".ask-foot")[0].children.find((b) => b.textContent === label);
    assert.ok(btn, `button ${label}`);
    btn.click();
    await fake.advance(0);
  }

  test("seven slots: the texts, and Remove half cuts the last four of the current block", async () => {
    const cur = block(0, { tracked_secs: 540 });
    Object.assign(state, { running: true, secs: 540, currentBlock: cur, recentBlocks: [cur] });
    fake.time = T0 + 9 * MIN + 5000;
    const done = askAway(T0 + 2 * MIN - 1000, fake.time);
    assert.equal(state.idleAsking, true);
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "Welcome back — were you working?");
    assert.match(doc.getElementById("askText").innerHTML, /\(<b>7 min<\/b>\)/);
    assert.match(doc.getElementById("askText").innerHTML, /shows as “away”\. Nobody is notified\.$/);
    assert.deepEqual(
      doc.querySelectorAll(".ask-foot")[0].children.map((b) => [b.textContent, b.className]),
      [
        ["Keep it — I was working", "btn dark"],
        ["Remove 7 min", "btn ghost"],
        ["Remove 4 min (keep 3)", "btn ghost"],
      ],
    );
    await choose("Remove 4 min (keep 3)");
    await done;
    assert.deepEqual(
      cur.minutes.map((m) => (m.x ? "x" : ".")).join(""),
      ".....xxxx.",
    );
    assert.equal(cur.tracked_secs, 300);
    assert.equal(state.secs, 300);
    assert.equal(marks.length, 0, "the current block goes up with its live pushes");
    assert.equal(doc.getElementById("toast").textContent, "Removed 4 min as away");
    assert.equal(state.idleAsking, false);
  });

  test("the question's times follow the member's locale", async () => {
    const local = (h, m) => new Date(2026, 0, 15, h, m).getTime();
    const cases = [
      ["en-US", /^9:58\sAM$/u, /^2:05\sPM$/u],
      ["en-GB", /^0?9:58$/, /^14:05$/],
      ["de-DE", /^0?9:58$/, /^14:05$/],
    ];
    for (const [locale, fromRe, toRe] of cases) {
      setEnv({ locale: () => locale });
      const from = local(9, 58);
      const to = local(14, 5);
      const cur = block(0, { block_start_ms: from, tracked_secs: 600 });
      Object.assign(state, { running: true, secs: 600, currentBlock: cur, recentBlocks: [cur] });
      const done = askAway(from, to);
      await fake.advance(0);
      const [a, b] = [...doc.getElementById("askText").innerHTML.matchAll(/<b>([^<]*)<\/b>/g)].map((m) => m[1]);
      assert.match(a, fromRe, locale);
      assert.match(b, toRe, locale);
      await choose("Keep it — I was working");
      await done;
    }
  });

  test("fewer than five slots: no question", async () => {
    const cur = block(0);
    Object.assign(state, { running: true, currentBlock: cur, recentBlocks: [cur] });
    await askAway(T0 + 5 * MIN, T0 + 9 * MIN + 59000);
    assert.equal(doc.getElementById("ask").hidden, true);
    assert.equal(state.idleAsking, false);
  });

  test("Keep changes nothing", async () => {
    const cur = block(0);
    Object.assign(state, { running: true, secs: 600, currentBlock: cur, recentBlocks: [cur] });
    const done = askAway(T0, T0 + 10 * MIN);
    await choose("Keep it — I was working");
    await done;
    assert.equal(cur.tracked_secs, 600);
    assert.ok(cur.minutes.every((m) => !m.x));
  });

  test("a finished block left with 30 s or less goes from the list, the spools and the backend", async () => {
    const old = block(0, { tracked_secs: 200 });
    const other = block(1, { tracked_secs: 600 });
    Object.assign(state, { running: true, secs: 800, currentBlock: block(2), pendingBlocks: [old, other] });
    const slots = awaySlots(T0, T0 + 20 * MIN, [old]).slice(0, 3);
    await removeAway(slots);
    assert.equal(old.awayDropped, true);
    assert.equal(old.tracked_secs, 20);
    assert.equal(state.secs, 620);
    assert.deepEqual(state.pendingBlocks, [other]);
    assert.deepEqual(fake.callsOf("db_mark_synced")[0].args, { localIds: ["l-0"] });
    assert.deepEqual(fake.callsOf("shot_remove")[0].args, { blockId: old.id });
    assert.deepEqual(marks, [{ p_block: old.id, p_idx: [0, 1, 2] }]);
    const del = fake.requests.find((r) => r.method === "DELETE");
    assert.deepEqual(del.body, { prefixes: [`${old.id}/image.jpg`, `${old.id}/thumb.jpg`] });
    assert.equal(fake.store.has(AWAY_PENDING_KEY), false);
  });

  test("a finished block that keeps minutes is spooled again with its cut", async () => {
    const old = block(0);
    Object.assign(state, { running: true, secs: 900, currentBlock: block(1), pendingBlocks: [] });
    await removeAway(awaySlots(T0 + 5 * MIN, T0 + 10 * MIN, [old]));
    assert.equal(old.tracked_secs, 300);
    assert.equal(old.awayDropped, undefined);
    assert.deepEqual(marks, [{ p_block: old.id, p_idx: [5, 6, 7, 8, 9] }]);
  });

  test("a second answer in a finished block keeps it while later minutes still hold work", async () => {
    const old = block(0);
    Object.assign(state, { running: true, secs: 1200, currentBlock: block(1), pendingBlocks: [old] });
    await removeAway(awaySlots(T0, T0 + 5 * MIN, [old]));
    await removeAway(awaySlots(T0 + 5 * MIN, T0 + 6 * MIN, [old]).concat(awaySlots(T0, T0 + 5 * MIN, [old])));
    assert.equal(old.minutes.map((m) => (m.x ? "x" : ".")).join(""), "xxxxxx....");
    assert.equal(old.tracked_secs, 240);
    assert.equal(old.awayDropped, undefined);
    assert.deepEqual(state.pendingBlocks, [old]);
    assert.equal(fake.callsOf("shot_remove").length, 0);
  });

  test("offline: the cut is kept and sent by the next upload pass once the block is confirmed", async () => {
    const old = block(0);
    Object.assign(state, { running: true, secs: 900, currentBlock: block(1), pendingBlocks: [old], online: false });
    await removeAway(awaySlots(T0 + 5 * MIN, T0 + 10 * MIN, [old]));
    assert.equal(marks.length, 0);
    assert.deepEqual(readPendingCuts(), [{ block: old.id, idx: [5, 6, 7, 8, 9], user: "u-1", at: T0 }]);

    // A second cut of the same block merges into the same entry.
    await removeAway(awaySlots(T0, T0 + 2 * MIN, [old]));
    assert.deepEqual(readPendingCuts()[0].idx, [0, 1, 5, 6, 7, 8, 9]);

    state.online = true;
    await flushAwayCuts();
    assert.equal(marks.length, 0, "the block itself is not on the backend yet");
    old.synced = true;
    state.pendingBlocks = [];
    await flushAwayCuts();
    assert.deepEqual(marks, [{ p_block: old.id, p_idx: [0, 1, 5, 6, 7, 8, 9] }]);
    assert.equal(fake.store.has(AWAY_PENDING_KEY), false);
  });

  test("a failed call stays pending; a refusal for good is dropped; another member's cut waits", async () => {
    fake.store.set(
      AWAY_PENDING_KEY,
      JSON.stringify([
        { block: "b-1", idx: [1], user: "u-1", at: T0 },
        { block: "b-2", idx: [2], user: "u-1", at: T0 },
        { block: "b-3", idx: [3], user: "u-2", at: T0 },
      ]),
    );
    fake.route("POST", "/rest/v1/rpc/mark_away", (req) => {
      if (req.body.p_block === "b-1") throw new TypeError("Failed to fetch");
      return json({ message: "block not found" }, 404);
    });
    await flushAwayCuts();
    assert.deepEqual(
      readPendingCuts().map((c) => c.block),
      ["b-1", "b-3"],
    );
    // Past 35 days every kept cut is dropped without a request.
    fake.time = T0 + 36 * 24 * 3600 * 1000;
    const before = fake.requests.length;
    await flushAwayCuts();
    assert.equal(fake.requests.length, before);
    assert.deepEqual(readPendingCuts(), []);
  });
});

describe("screenshots of blocks removed as time away", () => {
  let doc;
  let shots;
  const WS = { id: "ws-1", name: "Studio" };
  beforeEach(() => {
    doc = pageDom();
    for (const id of ["shotImg", "shotBig", "shotAgo", "shotBigAgo", "shotOverlay"]) doc.add("div", { id, parent: "s-tracker" });
    doc.add("button", { id: "shotDel", parent: "s-tracker" });
    signedIn(fake);
    shots = new Map();
    fake.native.capture_screenshot = ({ blockId, capturedAt }) => {
      shots.set(blockId, { block_id: blockId, captured_at: capturedAt });
      return "data:image/jpeg;base64,AAAA";
    };
    fake.native.shots_pending = () => [...shots.values()];
    fake.native.shot_read = () => "AAAA";
    fake.native.shot_remove = ({ blockId }) => void shots.delete(blockId);
    fake.native.db_mark_synced = () => null;
    fake.native.db_save_block = () => null;
    fake.route("POST", "/rest/v1/rpc/mark_away", (req) => ({ paths: [`${req.body.p_block}/image.jpg`, `${req.body.p_block}/thumb.jpg`] }));
    fake.route("DELETE", "/storage/v1/object/screenshots", () => []);
    fake.route("POST", "/rest/v1/rpc/my_workspace_totals", () => [{}]);
    fake.route("POST", "/storage/v1/object/screenshots/", () => json({ Key: "k" }));
    fake.route("GET", "/rest/v1/screenshots", () => []);
    fake.route("POST", "/rest/v1/screenshots", () => json(undefined, 201));
    Object.assign(state, { running: true, trackWs: WS, cur: WS, WS: [WS] });
  });
  afterEach(() => removeDom());
  const uploads = () => fake.requests.filter((r) => r.method === "POST" && r.path.startsWith("/storage/v1/object/screenshots/"));

  test("a capture still running when its block is removed uploads nothing and shows nothing", async () => {
    const old = block(0, { tracked_secs: 200, synced: true });
    Object.assign(state, { secs: 800, currentBlock: block(1), pendingBlocks: [], recentBlocks: [old] });
    let release;
    const held = new Promise((r) => (release = r));
    const capture = fake.native.capture_screenshot;
    fake.native.capture_screenshot = async (args) => {
      await held;
      return capture(args);
    };
    const taking = captureScreenshot(old.id);
    await removeAway(awaySlots(T0, T0 + 20 * MIN, [old]).slice(0, 3));
    assert.equal(old.awayDropped, true);
    release();
    await taking;
    await fake.advance(0);
    await flushShots();
    await fake.advance(0);
    assert.equal(uploads().length, 0, "no stray shot reaches the backend");
    assert.equal(shots.size, 0, "nor stays in the shot spool");
    assert.equal(state.lastShotBlockId, null);
    assert.doesNotMatch(doc.getElementById("shotImg").innerHTML, /<img/);
  });

  test("a shot the backend deleted for the cut minutes leaves the screen and the workspace's memory", async () => {
    const old = block(0, { synced: true, workspace_id: WS.id });
    Object.assign(state, { secs: 900, currentBlock: block(1), pendingBlocks: [], recentBlocks: [old] });
    await captureScreenshot(old.id);
    assert.match(doc.getElementById("shotImg").innerHTML, /<img/);
    await removeAway(awaySlots(T0 + 5 * MIN, T0 + 10 * MIN, [old]));
    assert.equal(old.awayDropped, undefined, "the block keeps its first minutes");
    assert.equal(state.lastShotBlockId, null);
    assert.equal(fake.store.has(lastShotKey("u-1", WS.id)), false);
    assert.match(doc.getElementById("shotImg").innerHTML, /One screenshot at a random moment/);
    assert.equal(doc.getElementById("shotDel").hidden, true);
  });
});
