// A tracker that is minimised, or wholly covered by another window, records
// what a visible one records. Real X input (xdotool key presses, wheel
// notches and relative moves) goes into known quarters while another window
// has the focus:
//
// - on the page's test clock, held still between steps, the same three
//   minutes of input tracked with the window visible, minimised and covered
//   give the same block (seconds, counts, quarter flags, apps) and the same
//   live pushes, each equal to what the input schedule says;
// - on the real clock and the page's own timers (no test clock), where
//   WebKit throttles a hidden page's timers to its one-second grid, the
//   window minimised for KELVANE_HIDDEN_SECONDS (60) and then covered for as
//   long reads the counters once a second (the host's call trace tells),
//   books each burst of input, made just before the last timer moment of
//   its quarter (at least 0.4 s before the quarter's end), into that quarter
//   (into the quarter of the tick that read it: at most one such tick may
//   come late on a machine busy elsewhere), credits the seconds that passed
//   and keeps the 12-second live pushes. A tick that came only every other
//   second shows as two-second gaps between reads and books about every
//   other of those bursts into the next quarter.
//
// About 3½ minutes with the defaults; the benchmark runs the real-clock part
// for ten minutes each (KELVANE_HIDDEN_SECONDS=600).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { test } from "node:test";
import { WORLD, agreeToConsent, enterWorkspace, page, scenario, seedWorld, signInThroughForm } from "./lib/page.mjs";

const HIDDEN_SECONDS = Number(process.env.KELVANE_HIDDEN_SECONDS || 60);
const MARGIN_MS = 400;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function windowNamed(session, name) {
  for (let i = 0; i < 100; i++) {
    try {
      return session.exec("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`]).trim().split("\n").pop();
    } catch {
      await sleep(200);
    }
  }
  throw new Error(`no window named ${name}`);
}

// The desktop of these runs: the tracker and the member's other work, a
// terminal that keeps the focus (and is the foreground application) in every
// mode. The pointer rests in the terminal, away from the tracker.
async function desktop(session) {
  const tracker = await windowNamed(session, "Kelvane Tracker");
  const child = spawn("xterm", ["-geometry", "40x10+0+0", "-title", "other-work"], { env: session.env, stdio: "ignore" });
  const work = await windowNamed(session, "other-work");
  const x = (...args) => session.exec("xdotool", args);
  x("mousemove", "60", "60");
  return {
    // visible: the terminal small in a corner; minimised; covered: the
    // terminal over the whole screen.
    set(mode) {
      if (mode === "minimised") {
        x("windowsize", "--sync", work, "250", "140");
        x("windowminimize", "--sync", tracker);
      } else {
        x("windowactivate", "--sync", tracker);
        x("windowsize", "--sync", work, ...(mode === "covered" ? ["1920", "1080"] : ["250", "140"]));
        x("windowmove", "--sync", work, "0", "0");
      }
      x("windowactivate", "--sync", work);
      x("mousemove", "60", "60");
    },
    stop: () => child.kill("SIGTERM"),
  };
}

// One burst of input: `keys` key presses, `clicks` wheel notches (mouse
// events) and a relative move (which only marks a quarter). Answers once the
// native counters have seen all of it.
async function burst(session, app, { keys = 0, clicks = 0, move = false }) {
  const before = (await app.invoke("poll_input")).ok;
  for (let i = 0; i < keys; i++) session.exec("xdotool", ["key", "shift"]);
  for (let i = 0; i < clicks; i++) session.exec("xdotool", ["click", "5"]);
  if (move) {
    session.exec("xdotool", ["mousemove_relative", "--", "6", "2"]);
    session.exec("xdotool", ["mousemove_relative", "--", "-6", "-2"]);
  }
  const any = keys + clicks + (move ? 1 : 0);
  for (let i = 0; i < 100; i++) {
    const now = (await app.invoke("poll_input")).ok;
    if (now.key - before.key >= keys && now.mouse - before.mouse >= clicks && now.any - before.any >= any) return;
    await sleep(20);
  }
  throw new Error("the input counters did not see the burst");
}

// What the engine must record for bursts booked at these tick seconds of a
// block (offset from its start): counts and quarter flags per minute.
function expectedMinutes(bursts) {
  const minutes = Array.from({ length: 10 }, () => ({ m: 0, k: 0, q: [0, 0, 0, 0] }));
  for (const { at, keys = 0, clicks = 0 } of bursts) {
    const minute = minutes[Math.floor(at / 60)];
    minute.m += clicks;
    minute.k += keys;
    minute.q[Math.floor((at % 60) / 15)] = 1;
  }
  return minutes;
}

// The rows the tracker sent for this block: its live pushes in order, then
// the finished block.
async function blockPosts(devstack, blockId) {
  const rows = [];
  for (const r of await devstack.admin.requests()) {
    if (r.method !== "POST" || !r.path.startsWith("/rest/v1/activity_blocks") || !r.body) continue;
    const body = JSON.parse(r.body);
    for (const row of Array.isArray(body) ? body : [body]) if (row.id === blockId) rows.push({ at: r.at, row });
  }
  return rows;
}

async function waitFor(check, what, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const sessionBlock = async (devstack, sessionId) =>
  (await devstack.admin.rows("activity_blocks", `session_id=eq.${sessionId}`))[0];

// Presses Start through the page (the hidden page's button is not clickable
// by WebDriver) and answers the new session's id once its first live push
// has landed.
async function start(p, devstack, known) {
  await p.run("document.getElementById('startBtn').click()");
  return waitFor(async () => {
    const sessions = await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
    const fresh = sessions.find((s) => !known.has(s.id));
    if (!fresh || !(await sessionBlock(devstack, fresh.id))) return null;
    known.add(fresh.id);
    return fresh.id;
  }, "the new session and its first live push");
}

async function stop(p, devstack, sessionId) {
  await p.run("document.getElementById('startBtn').click()");
  return waitFor(async () => {
    const b = await sessionBlock(devstack, sessionId);
    return b && b.is_complete ? b : null;
  }, "the finished block");
}

// The input of the test-clock runs: tick second → burst. It hits the first
// and last second of quarters, a minute's last and next second, and leaves
// whole quarters empty.
const SCHEDULE = [
  { at: 1, keys: 1 },
  { at: 14, clicks: 2 },
  { at: 15, move: true },
  { at: 29, keys: 1, clicks: 1 },
  { at: 59, clicks: 1, keys: 2 },
  { at: 60, keys: 1 },
  { at: 100, move: true },
  { at: 119, keys: 3 },
  { at: 135, clicks: 1 },
  { at: 150, clicks: 1, move: true },
  { at: 179, move: true, keys: 1 },
];
const TEST_CLOCK_SECONDS = 185;

test("on the test clock a minimised and a covered window record what a visible one records", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = page(app);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    const desk = await desktop(session);
    try {
      await app.driver.manage().setTimeouts({ script: 60000 });
      await p.run("window.__kelvaneTest.setRandom(0.5); window.__kelvaneTest.hold(true)");
      const step = async () => {
        const r = await app.driver.executeAsyncScript(
          "const done = arguments[arguments.length - 1];" +
            "window.__kelvaneTest.advance(1000, { settleMs: 25 }).then(() => done(null), (e) => done(String(e)))",
        );
        if (r !== null) throw new Error(`the test clock refused: ${r}`);
      };
      const known = new Set();
      const records = {};
      for (const mode of ["visible", "minimised", "covered"]) {
        desk.set(mode);
        await p.waitFor("return document.hidden === arguments[0]", `the page ${mode}`, 10000, mode !== "visible");
        const sid = await start(p, devstack, known);
        const bursts = new Map(SCHEDULE.map((b) => [b.at, b]));
        for (let s = 1; s <= TEST_CLOCK_SECONDS; s++) {
          // Input made now is booked by the tick at second s.
          if (bursts.has(s)) await burst(session, app, bursts.get(s));
          await step();
        }
        const block = await stop(p, devstack, sid);
        const sent = await blockPosts(devstack, block.id);
        assert.ok(sent.some(({ row }) => row.is_complete), `${mode}: the finished block was sent`);
        const posts = sent.filter(({ row }) => !row.is_complete).map(({ row }) => ({
          duration_seconds: row.duration_seconds,
          active_app: row.active_app,
          minutes: row.minutes,
        }));
        records[mode] = { block, posts };
      }
      desk.set("visible");

      const { block, posts } = records.visible;
      assert.equal(block.duration_seconds, TEST_CLOCK_SECONDS);
      assert.deepEqual(block.minutes, expectedMinutes(SCHEDULE));
      // The first push at Start and one every 12 s, then the finished block
      // (sent once or twice: the flip at Stop and the upload pass may cross).
      assert.equal(posts.length, 1 + Math.floor(TEST_CLOCK_SECONDS / 12));
      const pushed = posts.slice(1).map((x) => x.duration_seconds);
      assert.deepEqual(pushed.slice(1).map((v, i) => v - pushed[i]), Array(pushed.length - 1).fill(12));
      for (const mode of ["minimised", "covered"]) {
        const r = records[mode];
        for (const key of ["duration_seconds", "minutes", "active_app", "seq", "gaps", "focus", "project_id"]) {
          assert.deepEqual(r.block[key], block[key], `${mode}: the block's ${key}`);
        }
        assert.deepEqual(r.posts, posts, `${mode}: the live pushes`);
      }
      assert.deepEqual(app.pageErrors(), []);
    } finally {
      desk.stop();
    }
  });
});

test("on the real clock a throttled hidden page still books every burst into its own quarter", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    // The page's own timers, as the member's tracker runs them: no test clock.
    const app = await launch({ env: { KELVANE_REAL_CLOCK: "1", KELVANE_CALL_TRACE: "1" } });
    const p = page(app);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    const desk = await desktop(session);
    try {
      // The test's own counter reads, so the host's call trace can tell the
      // engine's ticks from them.
      const ownReads = [];
      const counted = {
        invoke: async (cmd, args) => {
          const t0 = Date.now();
          try {
            return await app.invoke(cmd, args);
          } finally {
            ownReads.push([t0, Date.now()]);
          }
        },
      };
      desk.set("visible");
      const sid = await start(p, devstack, new Set());
      const first = await sessionBlock(devstack, sid);
      const blockStart = Date.parse(first.started_at);
      desk.set("minimised");
      await p.waitFor("return document.hidden", "the minimised page to be hidden");
      // The hidden page's timers fire on WebKit's grid: learn where its lines fall.
      await p.run(
        "window.__grid = []; const t = setInterval(() => { window.__grid.push(Date.now()); if (window.__grid.length > 3) clearInterval(t); }, 200);",
      );
      const grid = await p.waitFor("return window.__grid.length > 3 && window.__grid", "the hidden page's timer grid", 10000);
      const phase = grid.at(-1) % 1000;

      // Each quarter g with g % 3 = 1 gets a burst just before the last grid
      // line in it: the tick at that line books it. 45 s apart, the bursts
      // fall on lines of both parities.
      const bursts = [];
      const periods = [
        { mode: "minimised", until: blockStart + HIDDEN_SECONDS * 1000 },
        { mode: "covered", until: blockStart + 2 * HIDDEN_SECONDS * 1000 },
      ];
      let g = 0;
      for (const [i, period] of periods.entries()) {
        if (i > 0) {
          desk.set(period.mode);
          await p.waitFor("return document.hidden", `the ${period.mode} page to be hidden`);
        }
        for (; blockStart + (g + 1) * 15000 <= period.until; g++) {
          if (g % 3 !== 1) continue;
          const quarterEnd = blockStart + (g + 1) * 15000;
          // The last grid line at least MARGIN_MS before the quarter's end:
          // a tick a little late on a busy machine is still inside it.
          let line = quarterEnd - (((quarterEnd - phase) % 1000) + 1000) % 1000;
          if (quarterEnd - line < MARGIN_MS) line -= 1000;
          const at = line - 700;
          if (at - Date.now() < 0) continue;
          await sleep(at - Date.now());
          const b = { keys: 1 + (g % 2), clicks: 1, move: true };
          await burst(session, counted, b);
          const doneAt = Date.now();
          assert.ok(doneAt < line - 50, `the burst of quarter ${g} was made in time`);
          bursts.push({ ...b, doneAt, quarter: g });
        }
        // Past the last quarter of the period, before the next burst time.
        await sleep(Math.max(0, period.until + 1000 - Date.now()));
      }
      desk.set("visible");
      const stopAt = Date.now();
      await stop(p, devstack, sid);
      assert.ok(bursts.length >= 3, `bursts made: ${JSON.stringify(bursts)}`);

      // The engine's ticks: the counter reads the host saw, less the test's.
      const ticks = [...app.output().matchAll(/^kelvane-call poll_input (\d+)$/gm)]
        .map((m) => Number(m[1]))
        .filter((t) => !ownReads.some(([a, b]) => t >= a - 2 && t <= b + 2));
      // Each burst is booked by the first tick after it, planned at the last
      // grid line of its quarter; on a machine busy elsewhere that tick may
      // come late, past the quarter's end, and then books it there, as a
      // visible window's late tick would. The tick's own moment is a little
      // before the host saw its read.
      for (const x of bursts) {
        const tick = ticks.find((t) => t > x.doneAt);
        assert.ok(tick, `a tick after the burst of quarter ${x.quarter}`);
        x.at = Math.floor((tick - 30 - blockStart) / 1000);
        x.late = Math.floor(x.at / 15) !== x.quarter;
      }
      assert.ok(bursts.filter((x) => !x.late).length >= bursts.length - 1, `bursts booked late: ${JSON.stringify(bursts)}`);

      // Ten minutes a block: each block's seconds, and its bursts' counts and
      // quarters.
      const blocks = await waitFor(async () => {
        const rows = await devstack.admin.rows("activity_blocks", `session_id=eq.${sid}&order=seq.asc`);
        return rows.length && rows.every((b) => b.is_complete) ? rows : null;
      }, "every block of the session finished");
      const seconds = Math.round((stopAt - blockStart) / 1000);
      assert.equal(blocks.length, Math.floor(seconds / 600) + 1);
      for (const b of blocks) {
        const span = Math.min(600, seconds - b.seq * 600);
        // A tick credits its gap rounded to whole seconds: a tick made late
        // by a busy machine is off by up to half a second, either way.
        const slack = Math.max(3, span * 0.02);
        assert.ok(Math.abs(b.duration_seconds - span) <= slack, `block ${b.seq}: ${b.duration_seconds} s credited, ${span} s tracked`);
        const own = bursts.filter((x) => Math.floor(x.at / 600) === b.seq).map((x) => ({ ...x, at: x.at % 600 }));
        assert.deepEqual(b.minutes, expectedMinutes(own), `block ${b.seq}: counts and quarters`);
        assert.ok(b.active_app && b.active_app !== "Kelvane Tracker", `block ${b.seq}: the terminal is the foreground (${b.active_app})`);
      }

      // The tick read the counters once a second while hidden, not every
      // other second (a tick made late by a busy machine may leave one long
      // gap now and then).
      const polls = ticks.filter((t) => t > blockStart + 15000 && t < blockStart + 2 * HIDDEN_SECONDS * 1000);
      const gaps = polls.slice(1).map((t, i) => t - polls[i]).sort((a, b) => a - b);
      assert.ok(gaps.length >= 2 * HIDDEN_SECONDS - 25, `${polls.length} counter reads while hidden`);
      assert.ok(gaps[Math.floor(gaps.length / 2)] < 1300, `the median gap between counter reads: ${gaps[Math.floor(gaps.length / 2)]} ms`);
      const long = gaps.filter((g) => g >= 1900).length;
      assert.ok(long <= gaps.length * 0.1, `${long} of ${gaps.length} gaps between counter reads of 1.9 s or more`);

      // Live pushes kept their rhythm while hidden, each with the seconds of its moment.
      const live = [];
      for (const b of blocks) {
        for (const { at, row } of await blockPosts(devstack, b.id)) if (!row.is_complete && at <= stopAt) live.push({ at, row, seq: b.seq });
      }
      live.sort((a, b) => a.at - b.at);
      const hidden = live.filter(({ at }) => at > blockStart + 15000);
      assert.ok(hidden.length >= Math.floor((2 * HIDDEN_SECONDS - 15) / 12) - 1, `${hidden.length} live pushes while hidden`);
      for (let i = 1; i < hidden.length; i++) {
        const gap = hidden[i].at - hidden[i - 1].at;
        assert.ok(gap <= 13500, `live pushes ${i - 1} and ${i} ${gap} ms apart`);
      }
      for (const { at, row, seq } of hidden) {
        const inBlock = (at - blockStart) / 1000 - seq * 600;
        assert.ok(Math.abs(row.duration_seconds - inBlock) <= Math.max(3, inBlock * 0.02), `a live push ${inBlock} s into block ${seq} said ${row.duration_seconds} s`);
      }
      assert.deepEqual(app.pageErrors(), []);
    } finally {
      desk.stop();
    }
  });
});
