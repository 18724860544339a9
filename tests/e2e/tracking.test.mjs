// Tracking in the real app, with real X input (xdotool relative moves, wheel
// notches and key presses) against devstack: a tracked minute and a quarter
// reaches the backend as one closed session and one complete block with its
// minute records; a session stopped while the backend is down uploads at the
// next launch; a session killed with SIGKILL is closed by the crash sweep of
// the next launch once its last block is 11 minutes old; the pulses rest
// while another window has the focus.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, waitRows, signInThroughForm, scenario } from "./lib/page.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Signs in as alice, agrees once, opens her studio and presses Start.
async function startTrackingInStudio(app, { firstTime = true } = {}) {
  const p = page(app);
  if (firstTime) {
    await signInThroughForm(p, "alice", WORLD.password);
    await p.waitScreen("s-consent", 60000);
    await agreeToConsent(p);
  }
  await p.waitScreen("s-workspaces", 60000);
  await enterWorkspace(app, "Alice Studio");
  await p.waitTracker();
  await p.click("startBtn");
  await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "the tracking state");
  return p;
}

// Real input for `seconds`: a relative move every second (movement only
// marks quarters), a key press and a wheel notch every other second.
async function realInput(session, seconds) {
  for (let s = 0; s < seconds; s++) {
    const t0 = Date.now();
    session.exec("xdotool", ["mousemove_relative", "--", s % 2 ? "-7" : "7", "3"]);
    session.exec("xdotool", s % 2 ? ["click", "5"] : ["key", "shift"]);
    await sleep(Math.max(0, 1000 - (Date.now() - t0)));
  }
}

function spoolRecords(app) {
  const file = join(app.dataHome, "data/com.kelvane.tracker/spool.json");
  if (!existsSync(file)) return [];
  const v = JSON.parse(readFileSync(file, "utf8"));
  return Array.isArray(v) ? v : v.blocks || [];
}

// The tracker process launched with this data folder (the driver starts it).
function trackerPid(app) {
  const want = `XDG_DATA_HOME=${join(app.dataHome, "data")}`;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
      if (!comm.startsWith("kelvane-tracker")) continue;
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (env.includes(want)) return Number(pid);
    } catch {
      /* gone meanwhile */
    }
  }
  return null;
}

const sessionsOf = (devstack) => devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
const trackedBlocks = (devstack) =>
  devstack.admin.rows("activity_blocks", `user_id=eq.${WORLD.alice}&session_id=not.is.null&order=started_at.asc`);

test("75 s of real input become one closed session and one complete block with minute records", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = await startTrackingInStudio(app);
    const started = Date.now();

    // The session row and the live block reach the backend at once.
    const [open] = await waitRows(devstack, "tracking_sessions", `user_id=eq.${WORLD.alice}`, (r) => r.length === 1, "the open session");
    assert.equal(open.ended_at, null);
    await waitRows(devstack, "activity_blocks", `session_id=eq.${open.id}`, (r) => r.length === 1, "the live block");

    await realInput(session, 75);
    const elapsed = await p.text("elapsed");
    await p.click("startBtn");
    await p.waitText("toast", "Tracking stopped · Alice Studio");
    const stoppedAfter = (Date.now() - started) / 1000;

    const [block] = await waitRows(
      devstack,
      "activity_blocks",
      `session_id=eq.${open.id}`,
      (r) => r.length === 1 && r[0].is_complete,
      "the complete block",
    );
    assert.ok(block.duration_seconds >= 70 && block.duration_seconds <= 90, `${block.duration_seconds} s (${elapsed} shown, ${stoppedAfter} s real)`);
    assert.equal(block.minutes.length, 10);
    for (const i of [0, 1]) {
      const m = block.minutes[i];
      assert.ok(m.m > 0 && m.k > 0, `minute ${i} counts mouse and keys: ${JSON.stringify(m)}`);
      assert.ok(m.q.some((f) => f === 1), `minute ${i} has active quarters`);
    }
    assert.deepEqual(block.minutes[5], { m: 0, k: 0, q: [0, 0, 0, 0] });
    assert.equal(block.seq, 0);
    assert.equal(block.workspace_id, WORLD.studio);

    const [closed] = await waitRows(devstack, "tracking_sessions", `id=eq.${open.id}`, (r) => r[0] && r[0].ended_at, "the closed session");
    assert.ok(Date.parse(closed.ended_at) > Date.parse(closed.started_at) + 70000);
    assert.equal((await sessionsOf(devstack)).length, 1);

    // spool.json holds the block, marked synced.
    const end = Date.now() + 10000;
    let records = spoolRecords(app);
    while (Date.now() < end && !(records.length === 1 && records[0].synced)) {
      await sleep(300);
      records = spoolRecords(app);
    }
    assert.equal(records.length, 1);
    assert.equal(records[0].id, block.id);
    assert.equal(records[0].synced, true);
    assert.equal(records[0].tracked_secs, block.duration_seconds);
    assert.deepEqual(app.pageErrors(), []);
  });
});

test("a session stopped while the backend is down uploads at the next launch", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-track-e2e-"));
  const db = join(dir, "devstack.db");
  try {
    await scenario(async ({ session, launch, backend }) => {
      let devstack = await backend({ db });
      await seedWorld(devstack.admin);
      const first = await launch({ dataHome: join(dir, "home") });
      const p = await startTrackingInStudio(first);
      const [open] = await waitRows(devstack, "tracking_sessions", `user_id=eq.${WORLD.alice}`, (r) => r.length === 1, "the open session");

      await devstack.stop();
      await realInput(session, 20);
      await p.click("startBtn");
      await p.waitText("toast", "Tracking stopped · Alice Studio");
      await sleep(1500);
      const spooled = spoolRecords(first);
      assert.equal(spooled.length, 1);
      assert.equal(spooled[0].synced, false);
      await first.stop();

      devstack = await backend({ db });
      const second = await launch({ dataHome: join(dir, "home") });
      await page(second).waitScreen("s-workspaces", 30000);
      const [block] = await waitRows(
        devstack,
        "activity_blocks",
        `session_id=eq.${open.id}`,
        (r) => r.length === 1 && r[0].is_complete,
        "the uploaded block",
      );
      assert.equal(block.duration_seconds, spooled[0].tracked_secs);
      const [closed] = await waitRows(devstack, "tracking_sessions", `id=eq.${open.id}`, (r) => r[0] && r[0].ended_at, "the closed session");
      assert.ok(Date.parse(closed.ended_at) >= Date.parse(block.started_at) + 15000);
      const end = Date.now() + 10000;
      while (Date.now() < end && !spoolRecords(second).every((b) => b.synced)) await sleep(300);
      assert.ok(spoolRecords(second).every((b) => b.synced), "spool.json marks it synced");
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a session killed while tracking is closed at its last block's end once that is 11 minutes old", async () => {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-track-e2e-"));
  try {
    await scenario(async ({ session, launch, backend }) => {
      const devstack = await backend();
      await seedWorld(devstack.admin);
      const first = await launch({ dataHome: join(dir, "home") });
      await startTrackingInStudio(first);
      const [open] = await waitRows(devstack, "tracking_sessions", `user_id=eq.${WORLD.alice}`, (r) => r.length === 1, "the open session");
      await realInput(session, 14); // past the first 12-second live push
      await waitRows(devstack, "activity_blocks", `session_id=eq.${open.id}`, (r) => r[0] && r[0].duration_seconds >= 10, "a live push of 10 s or more");

      const pid = trackerPid(first);
      assert.ok(pid, "the tracker's process");
      process.kill(pid, "SIGKILL");
      await first.stop();

      // Twelve minutes pass on the backend: move the session and its block back.
      const [live] = await trackedBlocks(devstack);
      assert.equal(live.is_complete, false);
      const alice = (await devstack.api.login("alice", WORLD.password)).access_token;
      const back = (iso) => new Date(Date.parse(iso) - 12 * 60000).toISOString();
      const minimal = { token: alice, headers: { Prefer: "return=minimal" } };
      assert.equal((await devstack.api.patch(`/rest/v1/activity_blocks?id=eq.${live.id}`, { started_at: back(live.started_at) }, minimal)).status, 204);
      assert.equal((await devstack.api.patch(`/rest/v1/tracking_sessions?id=eq.${open.id}`, { started_at: back(open.started_at) }, minimal)).status, 204);
      const [moved] = await trackedBlocks(devstack);

      const second = await launch({ dataHome: join(dir, "home") });
      await page(second).waitScreen("s-workspaces", 30000);
      const [closed] = await waitRows(devstack, "tracking_sessions", `id=eq.${open.id}`, (r) => r[0] && r[0].ended_at, "the swept session");
      const expectedEnd = Date.parse(moved.started_at) + moved.duration_seconds * 1000;
      assert.equal(Date.parse(closed.ended_at), expectedEnd);
      const [last] = await trackedBlocks(devstack);
      assert.equal(last.is_complete, true);
      assert.equal(last.duration_seconds, moved.duration_seconds);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Every pulsing element's step, the clock and whether the page has the focus,
// sampled every 150 ms for `ms`.
async function watchPulses(p, ms) {
  const samples = [];
  const end = Date.now() + ms;
  while (Date.now() < end) {
    samples.push(
      await p.run(`return {
        steps: [...document.querySelectorAll('.tcard.on .state-pill i, .bs-cells i.now, .chip.live i, .nowbar .dot')]
          .map((e) => e.dataset.pulse ?? '0'),
        clock: document.getElementById('elapsed').textContent,
        focused: document.hasFocus(),
      }`),
    );
    await sleep(150);
  }
  return samples;
}
const moving = (samples) => samples.some((s) => s.steps.some((v) => v !== "0"));
const clockTicks = (samples) => new Set(samples.map((s) => s.clock)).size >= 2;

test("the pulses rest while another window has the focus and run again when the tracker has it", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = await startTrackingInStudio(app);
    const tracker = session.exec("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane Tracker$"]).trim().split("\n").pop();
    session.exec("xdotool", ["windowactivate", "--sync", tracker]);
    await p.waitFor("return document.hasFocus()", "the tracker's focus");
    let seen = await watchPulses(p, 2000);
    assert.ok(moving(seen), `pulsing while focused: ${JSON.stringify(seen)}`);

    const other = spawn("xterm", ["-geometry", "40x10+600+400", "-title", "other-work"], { env: session.env, stdio: "ignore" });
    try {
      const end = Date.now() + 20000;
      let id = "";
      while (!id && Date.now() < end) {
        try {
          id = session.exec("xdotool", ["search", "--onlyvisible", "--name", "^other-work$"]).trim().split("\n").pop();
        } catch {
          await sleep(200);
        }
      }
      assert.ok(id, "the other window");
      session.exec("xdotool", ["windowactivate", "--sync", id]);
      await p.waitFor("return !document.hasFocus()", "the focus to leave the tracker");
      // Every pulse at its full state for a few cycles, the clock still ticking.
      seen = await watchPulses(p, 3000);
      assert.ok(!moving(seen), `at rest while unfocused: ${JSON.stringify(seen)}`);
      assert.ok(clockTicks(seen), `the clock ticks while unfocused: ${JSON.stringify(seen)}`);
      assert.equal(await p.css(".tcard.on .state-pill i", "opacity"), "1");

      session.exec("xdotool", ["windowactivate", "--sync", tracker]);
      await p.waitFor("return document.hasFocus()", "the tracker's focus again");
      seen = await watchPulses(p, 2000);
      assert.ok(moving(seen), `pulsing again once focused: ${JSON.stringify(seen)}`);
    } finally {
      other.kill("SIGTERM");
    }
    assert.deepEqual(app.pageErrors(), []);
  });
});
