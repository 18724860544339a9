import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, settle } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { WS_A, WS_B, trackerWorld } from "./support/tracker.mjs";
import { state } from "../../page/plumbing/state.js";
import { env, setEnv } from "../../page/plumbing/env.js";
import { blockId, creditSeconds, newUUID, topApp, BLOCK_MS } from "../../page/tracking/blocks.js";
import {
  engineTick,
  pushLiveBlock,
  saveFocus,
  startTracking,
  stopTracking,
  toggleTrack,
} from "../../page/tracking/engine.js";
import { pickProject } from "../../page/tracking/projects.js";
import { SPOOL_BACK_TOAST, SPOOL_FULL_TOAST, startSyncTimers } from "../../page/tracking/sync.js";

let fake;
let w;
let doc;
let shots;
const T0 = Date.UTC(2026, 0, 15, 9, 0, 0);

beforeEach(() => {
  fake = fakeEnv({ now: T0 });
  doc = pageDom();
  doc.add("div", { id: "toast" });
  w = trackerWorld(fake);
  shots = [];
  fake.native.capture_screenshot = ({ blockId }) => {
    shots.push(blockId);
    return "data:image/jpeg;base64,AAAA";
  };
  fake.native.shots_pending = () => [];
});
afterEach(() => {
  removeDom();
});

// Starts a session and takes the engine's timers away, so each test places
// every tick itself (a throttled window, a pause, a clock step).
async function startManual() {
  await startTracking();
  await settle();
  fake.timers.clear();
}
async function tickAt(msAfterStart) {
  fake.time = T0 + msAfterStart;
  await engineTick();
  await settle();
}
const spooled = () => [...w.spool.values()];

describe("block ids and uuids", () => {
  test("blockId keeps the session's digits and puts the position in the last four", () => {
    const sid = "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd56ef";
    const cases = [
      [sid, 0, "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000"],
      [sid, 3, "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0003"],
      [sid, 70000, "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd1170"],
      [sid, 65536, "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000"],
      [sid.toUpperCase(), 1, "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0001"],
      ["x1736931600000abc", 2, "17369316-0000-0abc-0000-000000000002"],
    ];
    for (const [s, seq, want] of cases) assert.equal(blockId(s, seq), want, `${s} #${seq}`);
  });

  test("newUUID falls back to a random version-4 UUID the backend's uuid columns take", () => {
    let i = 0;
    const seq = [0.1, 0.9, 0.5, 0.3, 0.7];
    const id = newUUID({ randomUUID: () => null, now: () => 1736931600000, random: () => seq[i++ % seq.length] });
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(blockId(id, 1).slice(0, 32), id.slice(0, 32), "block ids keep working on it");
    assert.equal(newUUID({ randomUUID: () => "u-1", now: () => 0, random: () => 0 }), "u-1");
  });

  test("topApp: most samples win, the earlier-seen name wins a tie, no samples fall back", () => {
    const cases = [
      [{ apps: { Editor: 2, Shell: 3 } }, "Shell"],
      [{ apps: { Editor: 3, Shell: 3 } }, "Editor"],
      [{ apps: { Shell: 3, Editor: 3 } }, "Shell"],
      [{ apps: {}, active_app: "Kept" }, "Kept"],
      [{ apps: {} }, null],
    ];
    for (const [b, want] of cases) assert.equal(topApp(b), want, JSON.stringify(b));
  });

  test("crediting: elapsed whole seconds up to 90 s, one second otherwise", () => {
    const cases = [
      [1000, 1], [400, 1], [1600, 2], [45000, 45], [90000, 90], [90001, 1], [120000, 1], [0, 1], [-5000, 1],
    ];
    for (const [gap, want] of cases) assert.equal(creditSeconds(gap), want, `gap ${gap}`);
  });
});

describe("the tick", () => {
  test("first tick credits one second; 45 s later 45 s booked in that minute and quarter; 2 min later 1 s", async () => {
    await startManual();
    await tickAt(200);
    assert.equal(state.secs, 1);
    w.click(3);
    w.press(4);
    await tickAt(45200); // minute 0, second 45: quarter 3
    assert.equal(state.secs, 46);
    assert.deepEqual(state.currentBlock.minutes[0], { m: 3, k: 4, q: [0, 0, 0, 1] });
    await tickAt(165200); // two minutes later
    assert.equal(state.secs, 47);
    assert.equal(state.currentBlock.tracked_secs, 47);
  });

  test("mouse movement alone marks quarters, adds no counts and counts as activity", async () => {
    await startManual();
    await tickAt(1000);
    w.move(20);
    await tickAt(2000);
    w.move(5);
    await tickAt(20000);
    assert.deepEqual(state.currentBlock.minutes[0], { m: 0, k: 0, q: [1, 1, 0, 0] });
    assert.equal(state.lastActiveMs, T0 + 20000);
  });

  test("near the block's end a throttled tick credits at most the room plus one; a block never passes 600", async () => {
    await startManual();
    for (let s = 1; s <= 580; s++) await tickAt(s * 1000);
    assert.equal(state.currentBlock.tracked_secs, 580);
    await tickAt(598500); // 18.5 s later: 18 credited, room ceil(1.5)+1 = 3
    assert.equal(state.currentBlock.tracked_secs, 583);
    state.currentBlock.tracked_secs = 599;
    await tickAt(599900); // room 2, credits 1
    await tickAt(599950);
    assert.equal(state.currentBlock.tracked_secs, 600);
    const secsBefore = state.secs;
    await tickAt(599990);
    assert.equal(state.currentBlock.tracked_secs, 600);
    assert.equal(state.secs, secsBefore + 1);
  });

  // A hidden page's timers fire only on the browser's one-second grid (here
  // 400 ms past each second of T0), each a little late; a repeating timer's
  // next moment counts from its late firing, so a plain interval fell to one
  // tick every two seconds there and booked the last second of a quarter
  // into the next.
  test("on a hidden page's one-second timer grid the tick still comes every second", async () => {
    const LATE = 2;
    const onGrid = (at) => Math.ceil((at - T0 - 400) / 1000) * 1000 + T0 + 400 + LATE;
    const base = { setTimeout: env.setTimeout, clearTimeout: env.clearTimeout };
    const timers = new Map();
    let nextId = 1;
    let busy = 0; // one firing held back this long, as by a busy machine
    const arm = (id, at) => {
      const t = timers.get(id);
      const held = busy;
      busy = 0;
      t.real = base.setTimeout(() => {
        if (!timers.has(id)) return;
        if (t.every) arm(id, fake.time + t.every);
        else timers.delete(id);
        t.fn();
      }, onGrid(at) + held - fake.time);
    };
    const add = (fn, ms, every) => {
      const id = nextId++;
      timers.set(id, { fn, every });
      arm(id, fake.time + Math.max(0, ms || 0));
      return id;
    };
    const cancel = (id) => {
      const t = timers.get(id);
      if (t) base.clearTimeout(t.real);
      timers.delete(id);
    };
    setEnv({
      setTimeout: (fn, ms) => add(fn, ms, 0),
      setInterval: (fn, ms) => add(fn, ms, ms),
      clearTimeout: cancel,
      clearInterval: cancel,
    });
    await startTracking();
    await settle();
    const polls = fake.callsOf("poll_input").length;
    await fake.advance(13600);
    w.move(3); // 13.6 s: quarter 0, whose ticks run until 14.4 s
    await fake.advance(60000 - 13600);
    assert.equal(fake.callsOf("poll_input").length - polls, 59, "one tick a second");
    assert.deepEqual(state.currentBlock.minutes[0].q, [1, 0, 0, 0]);
    assert.equal(state.secs, 59);
    // A tick held back 600 ms: the grid starts again from it, back on the
    // browser's lines and not one line behind each time.
    const before = fake.callsOf("poll_input").length;
    busy = 600;
    await fake.advance(30000);
    const ticks = fake.callsOf("poll_input").length - before;
    assert.ok(ticks >= 28, `${ticks} ticks in the 30 s after a late one`);
    assert.ok(Math.abs(state.secs - 89) <= 1, `${state.secs} s credited in 89 s`);
    await stopTracking(true);
  });

  test("a tick that came late is not followed by a short one: busy moments credit no second that never passed", async () => {
    const base = { setTimeout: env.setTimeout };
    let n = 0;
    // Every seventh timeout fires 700 ms late, as on a machine busy elsewhere.
    setEnv({ setTimeout: (fn, ms) => base.setTimeout(fn, (++n % 7 === 0 ? 700 : 0) + ms) });
    await startTracking();
    await settle();
    await fake.advance(60000);
    // Each late tick's own gap still rounds (1.7 s credits 2); a catch-up
    // tick after each would have added a whole second more (68 here).
    assert.ok(state.secs >= 57 && state.secs <= 63, `${state.secs} s credited in 60 s`);
    await stopTracking(true);
  });

  test("a pause across block boundaries leaves no records for skipped positions; the next block is on the grid", async () => {
    await startManual();
    await tickAt(1000);
    await tickAt(2000);
    await tickAt(3 * BLOCK_MS + 5000); // 30 minutes later: credits 1 s into seq 3
    const b = state.currentBlock;
    assert.equal(b.seq, 3);
    assert.equal(b.started_at, new Date(T0 + 3 * BLOCK_MS).toISOString());
    assert.equal(b.tracked_secs, 1);
    assert.deepEqual(spooled().map((x) => [x.seq, x.tracked_secs]), [[0, 2]]);
    assert.deepEqual(state.recentBlocks.map((x) => x.seq), [0, 3]);
  });

  test("a clock stepping back across a boundary overwrites no finished block and loses no second", async () => {
    await startManual();
    // The tick at 600 s falls into seq 1: block 0 finishes with 599.
    for (let s = 1; s <= 602; s++) await tickAt(s * 1000);
    const first = spooled().find((b) => b.seq === 0);
    assert.equal(first.tracked_secs, 599);
    // The clock steps back 5 minutes: the engine stays on seq 1 until it is
    // full, then moves on to seq 2 instead of reopening seq 0.
    for (let s = 0; s < 700; s++) await tickAt(302000 + s * 1000);
    const credited = state.secs;
    assert.equal(credited, 602 + 700);
    await stopTracking(true);
    await settle();
    const bySeq = new Map(spooled().map((b) => [b.seq, b]));
    assert.equal(bySeq.get(0).tracked_secs, 599, "the finished block keeps its time");
    assert.equal(bySeq.get(1).tracked_secs, 600);
    const total = spooled().reduce((n, b) => n + b.tracked_secs, 0);
    assert.equal(total, credited, "every credited second is in a block");
    assert.deepEqual([...bySeq.keys()], [0, 1, 2]);
    assert.equal(new Set(spooled().map((b) => b.started_at)).size, 3);
  });

  test("the foreground sample goes into the block current when it answers", async () => {
    await startManual();
    let answer;
    fake.native.active_app = () => new Promise((r) => (answer = r));
    await tickAt(1000);
    state.currentBlock.apps = {};
    const b0 = state.currentBlock;
    await tickAt(BLOCK_MS + 1000); // roll-over before the answer
    answer("Shell");
    await settle();
    assert.deepEqual(b0.apps, {});
    assert.deepEqual(state.currentBlock.apps, { Shell: 1 });
  });

  test("ten idle minutes, then input, hand the idle span to the time-away question", async () => {
    fake.native.show_window = () => null;
    fake.native.focus_window = () => null;
    await startManual();
    w.press();
    await tickAt(1000);
    await tickAt(2000);
    await tickAt(601000);
    const ask = doc.getElementById("ask");
    assert.equal(ask.hidden, true);
    state.recentBlocks[0].tracked_secs = 600; // as if the first block had been credited throughout
    w.press();
    await tickAt(602000);
    await settle();
    assert.equal(ask.hidden, false);
    assert.match(doc.getElementById("askText").innerHTML, /\(<b>9 min<\/b>\)/, "minutes 1 to 9 of the pause");
    doc.querySelectorAll(".ask-foot")[0].children[0].click();
    await settle();
    assert.equal(state.idleAsking, false);
  });

  test("a tick waiting for the counters when Stop comes touches no block", async () => {
    await startManual();
    await tickAt(1000);
    let release;
    fake.native.poll_input = () => new Promise((r) => (release = r));
    fake.time = T0 + 5000;
    const tick = engineTick();
    await settle();
    await stopTracking(true);
    release({ mouse: 50, key: 50, any: 100 });
    await tick;
    await settle();
    assert.equal(state.currentBlock, null);
    const b = spooled()[0];
    assert.equal(b.tracked_secs, 1);
    assert.deepEqual(JSON.parse(b.minutes)[0], { m: 0, k: 0, q: [0, 0, 0, 0] });
  });
});

describe("Start and Stop", () => {
  test("Start makes the session row, sends it, then the first live block; the tick starts", async () => {
    await startTracking();
    await settle();
    assert.equal(state.running, true);
    assert.equal(state.pendingSessions.length, 1);
    const row = state.pendingSessions[0];
    assert.equal(row.synced, true);
    assert.equal(row.ended_at, null);
    const posts = fake.requests.filter((r) => r.method === "POST").map((r) => r.path.split("?")[0]);
    assert.deepEqual(posts.slice(0, 2), ["/rest/v1/tracking_sessions", "/rest/v1/activity_blocks"]);
    const live = w.blockPosts()[0].body[0];
    assert.equal(live.is_complete, false);
    assert.equal(live.duration_seconds, 1);
    assert.equal(live.id, blockId(state.sessionId, 0));
    assert.equal(state.liveBlockId, live.id);
    await fake.advance(3000);
    assert.equal(state.secs, 3);
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:03");
    await stopTracking(true);
  });

  test("a hidden page keeps tracking but paints nothing until it is shown, then paints it all", async () => {
    await startTracking();
    await settle();
    await fake.advance(2000);
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:02");
    doc.hidden = true;
    await fake.advance(5000);
    assert.equal(state.secs, 7);
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:02");
    doc.hidden = false;
    for (const fn of doc.listeners.visibilitychange || []) fn();
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:07");
    await fake.advance(1000);
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:08");
    await stopTracking(true);
  });

  test("Stop after 30 s spools a 30-s block without a screenshot, closes the row and uploads both", async () => {
    await startTracking();
    await fake.advance(30000);
    await stopTracking();
    await settle();
    assert.equal(state.running, false);
    const [b] = spooled();
    assert.equal(b.tracked_secs, 30);
    assert.equal(b.synced, true);
    assert.deepEqual(shots, []);
    const rows = w.blockRows();
    assert.equal(rows.length, 1);
    assert.equal(rows[0].is_complete, true);
    assert.equal(rows[0].duration_seconds, 30);
    const s = [...w.sessions.values()][0];
    assert.equal(s.ended_at, new Date(T0 + 30000).toISOString());
    assert.equal(state.pendingSessions.length, 0, "a confirmed, ended session leaves the list");
    assert.equal(doc.getElementById("toast").textContent, "Tracking stopped · Alpha <Studio>");
    assert.equal(doc.getElementById("elapsed").textContent, "00:00:00");
    assert.equal(fake.timers.size <= 1, true, "only the toast's timer is left");
  });

  test("Stop before the first credited second spools nothing", async () => {
    await startTracking();
    await stopTracking(true);
    await settle();
    assert.equal(w.spool.size, 0);
    assert.equal(state.pendingBlocks.length, 0);
  });

  test("Stop before the counters were primed starts no timer", async () => {
    let release;
    fake.native.poll_input = () => new Promise((r) => (release = r));
    const start = startTracking();
    await settle();
    await stopTracking(true);
    release({ mouse: 0, key: 0, any: 0 });
    await start;
    await settle();
    const before = state.secs;
    await fake.advance(5000);
    assert.equal(state.secs, before);
    assert.equal(state.running, false);
  });

  test("Stop after 2 min with the shot due at 5 min takes the screenshot at Stop", async () => {
    await startTracking();
    await fake.advance(120000);
    assert.deepEqual(shots, []);
    const id = state.currentBlock.id;
    await stopTracking(true);
    assert.deepEqual(shots, [id]);
  });

  test("the shot moment comes when credited seconds reach shot_at_sec (random 0.5 → 330)", async () => {
    await startTracking();
    assert.equal(state.currentBlock.shot_at_sec, 330);
    await fake.advance(329000);
    assert.deepEqual(shots, []);
    await fake.advance(1000);
    assert.deepEqual(shots, [state.currentBlock.id]);
    await stopTracking(true);
    assert.equal(shots.length, 1);
  });

  test("block roll-over: the finished block is flipped complete at once and a new live block follows", async () => {
    await startTracking();
    await fake.advance(BLOCK_MS + 13000);
    const rows = w.blockRows().sort((a, b) => a.seq - b.seq);
    assert.deepEqual(
      rows.map((r) => [r.seq, r.is_complete]),
      [
        [0, true],
        [1, false],
      ],
    );
    assert.equal(rows[0].duration_seconds, 599, "the tick at 600 s books into the next block");
    assert.equal(state.pendingBlocks.length, 0);
    await stopTracking(true);
  });
});

describe("a live push never overwrites a finished block", () => {
  const gate = () => {
    let open;
    const wait = new Promise((r) => (open = r));
    return { wait, open };
  };
  // Block upserts land as trackerWorld's do, after `hold(row)` lets them.
  const blocksLandAfter = (hold) =>
    fake.route("POST", "/rest/v1/activity_blocks", async (req) => {
      const early = await hold(req);
      if (early) return early;
      for (const r of req.body) {
        const key = `${r.workspace_id}|${r.user_id}|${r.started_at}`;
        w.blocks.set(key, { ...w.blocks.get(key), ...r });
      }
      return new Response(null, { status: 201 });
    });
  const cases = [
    [
      "the push waits for the session row while the block finishes",
      (g) => {
        state.sessionRow.synced = false;
        fake.route("POST", "/rest/v1/tracking_sessions", async (req) => {
          await g.wait;
          for (const r of req.body) w.sessions.set(r.id, r);
          return new Response(null, { status: 201 });
        });
      },
    ],
    [
      "the push meets a 401 and the block finishes during the refresh",
      (g) => {
        let first = true;
        blocksLandAfter(() => {
          if (!first) return null;
          first = false;
          return json({ message: "JWT expired" }, 401);
        });
        fake.route("POST", "/auth/v1/token", async () => {
          await g.wait;
          return { access_token: "at-2", refresh_token: "rt-2", expires_in: 3600 };
        });
        fake.native.save_refresh_token = () => null;
      },
    ],
    [
      "the push's answer comes after the block finished",
      (g) => blocksLandAfter(async (req) => (req.body[0].is_complete ? null : void (await g.wait))),
    ],
  ];
  for (const [name, arrange] of cases) {
    test(name, async () => {
      await startTracking();
      await fake.advance(BLOCK_MS - 5000);
      const g = gate();
      arrange(g);
      const first = state.currentBlock.id;
      pushLiveBlock();
      await settle();
      await fake.advance(6000); // the block rolls over and is flipped complete
      assert.notEqual(state.currentBlock.id, first);
      g.open();
      await fake.advance(20000);
      const row = w.blockRows().find((r) => r.id === first);
      assert.equal(row.is_complete, true, "the backend keeps the finished block complete");
      assert.equal(row.duration_seconds, 599);
      const sent = w.blockPosts().filter((r) => r.body[0].id === first).map((r) => r.body[0].is_complete);
      assert.ok(sent.lastIndexOf(false) < sent.lastIndexOf(true), "no incomplete row after the complete one");
      await stopTracking(true);
    });
  }
});

describe("focus, project and switching", () => {
  test("a focus of 80 characters is kept as its first 60; the same focus again sends nothing and shows no toast", async () => {
    await startTracking();
    await settle();
    const input = doc.getElementById("focusIn");
    input.value = "  " + "f".repeat(80) + "  ";
    saveFocus(input.value);
    await settle();
    assert.equal(state.focus, "f".repeat(60));
    assert.equal(fake.store.get("kelvane_focus_ws-a"), "f".repeat(60));
    assert.equal(doc.getElementById("toast").textContent, "Focus updated");
    assert.equal([...w.sessions.values()][0].focus, "f".repeat(60));
    const sent = w.sessionPosts().length;
    doc.getElementById("toast").textContent = "";
    saveFocus(input.value);
    await settle();
    assert.equal(w.sessionPosts().length, sent);
    assert.equal(doc.getElementById("toast").textContent, "");
    await stopTracking(true);
  });

  test("Start takes the focus field's text as the session focus, quietly, even before the field lost focus", async () => {
    doc.getElementById("focusIn").value = "Quarterly report";
    await startTracking();
    await settle();
    assert.equal(state.focus, "Quarterly report");
    assert.equal(fake.store.get("kelvane_focus_ws-a"), "Quarterly report");
    assert.equal([...w.sessions.values()][0].focus, "Quarterly report");
    assert.equal(doc.getElementById("toast").textContent, "");
    await stopTracking(true);
  });

  test("a project picked mid-block goes to the whole current block; finished blocks keep theirs", async () => {
    state.PROJECTS = [
      { id: "p1", name: "One" },
      { id: "p2", name: "Two" },
    ];
    fake.store.set("kelvane_proj_ws-a", "p1");
    await startTracking();
    await fake.advance(BLOCK_MS + 5000);
    pickProject("p2");
    await settle();
    assert.equal(state.currentBlock.project_id, "p2");
    assert.equal(state.pendingSessions[0].project_id, "p2");
    const rows = w.blockRows().sort((a, b) => a.seq - b.seq);
    assert.deepEqual(rows.map((r) => r.project_id), ["p1", "p2"]);
    assert.equal(doc.getElementById("toast").textContent, "Now on Two");
    await stopTracking(true);
  });

  test("a stored project no longer listed starts with no project", async () => {
    state.PROJECTS = [{ id: "p1", name: "One" }];
    fake.store.set("kelvane_proj_ws-a", "gone");
    await startTracking();
    assert.equal(state.project, null);
    await stopTracking(true);
  });

  test("starting in B while A runs asks first; cancel keeps A; confirm stops A, uploads, then starts B", async () => {
    await startTracking();
    await fake.advance(5000);
    state.cur = WS_B;
    const first = toggleTrack();
    await settle();
    assert.equal(doc.getElementById("askTitle").textContent, "Switch workspace?");
    assert.equal(
      doc.getElementById("askText").innerHTML,
      "You’re tracking in <b>Alpha &lt;Studio&gt;</b> (00:00:05). Stop it and start tracking in <b>Beta</b>?",
    );
    assert.equal(doc.getElementById("askOk").textContent, "Stop and start here");
    doc.getElementById("askNo").click();
    await first;
    assert.equal(state.running, true);
    assert.equal(state.trackWs.id, "ws-a");

    // Confirm: the new Start waits for the stopped session's upload pass.
    let releaseBlocks;
    const held = new Promise((r) => (releaseBlocks = r));
    const original = fake.routes.find((r) => r.prefix === "/rest/v1/activity_blocks");
    fake.route("POST", "/rest/v1/activity_blocks", async (req) => {
      await held;
      return original.handler(req);
    });
    const second = toggleTrack();
    await settle();
    doc.getElementById("askOk").click();
    await settle();
    assert.equal(state.running, false, "B has not started while A's upload runs");
    releaseBlocks();
    await second;
    assert.equal(state.running, true);
    assert.equal(state.trackWs.id, "ws-b");
    assert.equal(
      w.blockRows().filter((r) => r.workspace_id === "ws-a" && r.is_complete).length,
      1,
      "A's block is complete on the backend",
    );
    await stopTracking(true);
  });
});

describe("a full disk", () => {
  test("tracking goes on, the member is told once, and every block reaches the spool once there is room", async () => {
    state.dbReady = true;
    w.down = true; // the backend cannot confirm anything meanwhile
    let full = true;
    const save = fake.native.db_save_block;
    fake.native.db_save_block = (args) => {
      if (full) throw "write /data/.spool.json.Ab12Cd: No space left on device";
      return save(args);
    };
    fake.native.capture_screenshot = () => Promise.reject("no screen"); // only the disk's toasts here
    await startManual();
    const stopTimers = startSyncTimers();
    const toasts = [];
    const toast = doc.getElementById("toast");
    const seen = () => toast.textContent && toasts.at(-1) !== toast.textContent && toasts.push(toast.textContent);
    for (let s = 1; s <= 1900; s += 30) {
      await tickAt(s * 1000);
      seen();
    }
    assert.deepEqual(toasts, [SPOOL_FULL_TOAST], "told once, when the first write failed");
    assert.equal(spooled().length, 0);
    assert.equal(state.pendingBlocks.length, 3, "three finished blocks wait in memory");
    assert.ok(state.running);

    full = false;
    await fake.advance(8000);
    seen();
    assert.deepEqual(toasts, [SPOOL_FULL_TOAST, SPOOL_BACK_TOAST]);
    assert.deepEqual(spooled().map((b) => [b.seq, b.synced]), [[0, false], [1, false], [2, false]]);

    w.down = false;
    await fake.advance(8000);
    assert.deepEqual(w.blockRows().map((r) => r.seq).sort(), [0, 1, 2]);
    assert.ok(spooled().every((b) => b.synced));
    stopTimers();
    await stopTracking(true);
  });
});

describe("updates and the session", () => {
  // The host's gate as the native side keeps it: held from before the session
  // begins until its last block is spooled and its upload is over.
  test("updates are held before Start's session begins and released only after Stop spooled the block", async () => {
    const order = [];
    fake.native.update_hold = ({ hold }) => {
      order.push(hold ? "hold" : "release");
      if (hold) assert.equal(state.running, false, "held before the session begins");
      return null;
    };
    const save = fake.native.db_save_block;
    fake.native.db_save_block = (args) => {
      order.push("save");
      return save(args);
    };
    await startTracking();
    await settle();
    assert.deepEqual(order, ["hold"]);
    await fake.advance(65000);
    await stopTracking(true);
    await settle();
    assert.deepEqual(order, ["hold", "save", "release"]);
    assert.equal(spooled().length, 1);
  });

  test("switching workspace keeps the hold between the two sessions; a host without the gate still tracks", async () => {
    const holds = [];
    fake.native.update_hold = ({ hold }) => (holds.push(hold), null);
    await startTracking();
    await stopTracking(true, true);
    await startTracking();
    await settle();
    assert.deepEqual(holds, [true, true]);
    await stopTracking(true);
    assert.deepEqual(holds, [true, true, false]);

    delete fake.native.update_hold;
    await startTracking();
    await settle();
    assert.equal(state.running, true);
    await stopTracking(true);
  });
});
