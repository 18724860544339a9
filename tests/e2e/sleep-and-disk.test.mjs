// Hard stops of the machine around the real app: a laptop that sleeps while
// tracking (every process of the tracker and the backend stopped for three
// real minutes, then the page's clock jumping two hours), and a data folder
// on a small disk that fills up while tracking.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, signInThroughForm, scenario } from "./lib/page.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How long the machine sleeps on the real clock. Anything past the engine's
// 90-second limit for a pause shows the rule; three minutes is what a short
// lid-close looks like. KELVANE_E2E_SLEEP_S shortens it for a quick run.
const SLEEP_S = Number(process.env.KELVANE_E2E_SLEEP_S) || 180;
const TWO_HOURS = 2 * 3600 * 1000;

async function startTracking(app) {
  const p = page(app);
  await signInThroughForm(p, "alice", WORLD.password);
  await agreeToConsent(p);
  await p.waitScreen("s-workspaces", 60000);
  await enterWorkspace(app, "Alice Studio");
  await p.waitTracker();
  await p.click("startBtn");
  await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "the tracking state");
  // Every text the toast shows from now on, however briefly.
  await p.run(`window.__toasts = [];
    const t = document.getElementById("toast");
    new MutationObserver(() => { if (t.textContent && window.__toasts.at(-1) !== t.textContent) window.__toasts.push(t.textContent); })
      .observe(t, { childList: true, characterData: true, subtree: true });`);
  return p;
}

// Moves the page's clock on by `ms` in steps of `step` ms (one step: a jump).
async function advance(app, ms, step = 1000) {
  await app.driver.manage().setTimeouts({ script: 120000 });
  const r = await app.driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1];" +
      "window.__kelvaneTest.advance(arguments[0], { step: arguments[1] }).then(() => done(null), (e) => done(String(e)))",
    ms,
    step,
  );
  if (r !== null) throw new Error(`the test clock refused: ${r}`);
}

// The tracker launched with this data home and every process under it
// (its web and network processes).
function trackerTree(app) {
  const want = `XDG_DATA_HOME=${join(app.dataHome, "data")}`;
  const parents = new Map();
  let root = null;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      if (root === null && readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("kelvane-tracker")) {
        if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(want)) root = Number(pid);
      }
    } catch {
      /* gone meanwhile */
    }
  }
  assert.ok(root, "the tracker's process");
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree;
}

async function waitFor(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(300);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const sessionBlocks = (devstack, sid) =>
  devstack.admin.rows("activity_blocks", `session_id=eq.${sid}&order=started_at.asc`);

function spool(dataDir) {
  const file = join(dataDir, "spool.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : [];
}

test("a machine that sleeps while tracking credits no sleep, keeps blocks within 600 s and lands everything once", async () => {
  await scenario(async ({ launch, backend }) => {
    const devstack = await backend();
    // Tokens outlive the page's two-hour jump; the backend's clock does not jump.
    await seedWorld(devstack.admin, { tokenLifetime: 6 * 3600 });
    const app = await launch();
    const p = await startTracking(app);
    const started = Date.now();
    const [open] = await waitFor("the open session", async () => {
      const rows = await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
      return rows.length === 1 && rows;
    });
    await sleep(15000);

    // The lid closes: the tracker, its web and network processes, and the backend stop.
    const stopped = [...trackerTree(app), devstack.process.pid];
    for (const pid of stopped) process.kill(pid, "SIGSTOP");
    const sleptAt = Date.now();
    await sleep(SLEEP_S * 1000);
    for (const pid of stopped.reverse()) process.kill(pid, "SIGCONT");
    const slept = (Date.now() - sleptAt) / 1000;

    // Tracking goes on: the counter moves and the live block keeps growing.
    const shown = await p.text("elapsed");
    await waitFor("the counter to move on", async () => (await p.text("elapsed")) !== shown);
    await waitFor("a live push after waking", async () => {
      const [live] = await sessionBlocks(devstack, open.id);
      return live && live.duration_seconds >= 20;
    });
    await sleep(5000);

    // The page's clock jumps two hours at once, as after a long sleep.
    await advance(app, TWO_HOURS, TWO_HOURS);
    await sleep(3000);
    await p.click("startBtn");
    await p.waitText("toast", "Tracking stopped · Alice Studio");
    const awake = (Date.now() - started) / 1000 - slept;

    const blocks = await waitFor("every block complete and the session closed", async () => {
      const rows = await sessionBlocks(devstack, open.id);
      const [s] = await devstack.admin.rows("tracking_sessions", `id=eq.${open.id}`);
      return rows.length && rows.every((b) => b.is_complete) && s.ended_at && rows;
    });
    const total = blocks.reduce((n, b) => n + b.duration_seconds, 0);
    const detail = `blocks ${JSON.stringify(blocks.map((b) => [b.seq, b.duration_seconds]))}, awake ${awake.toFixed(0)} s, slept ${slept.toFixed(0)} s`;
    // Each of the two pauses is credited as one second, nothing more.
    assert.ok(total <= awake + 4, `time credited for the sleep: ${detail}`);
    assert.ok(total >= awake - 8, `awake time lost: ${detail}`);
    for (const b of blocks) assert.ok(b.duration_seconds >= 1 && b.duration_seconds <= 600, detail);
    // The jump lands on the grid two hours on: block 0, then block 12.
    assert.deepEqual(blocks.map((b) => b.seq), [0, 12], detail);
    assert.equal((await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`)).length, 1);

    const dataDir = join(app.dataHome, "data/com.kelvane.tracker");
    await waitFor("the spool to mark both blocks synced", () => spool(dataDir).filter((b) => b.synced).length === 2);
    assert.deepEqual(spool(dataDir).map((b) => [b.seq, b.tracked_secs]), blocks.map((b) => [b.seq, b.duration_seconds]));
    assert.deepEqual(app.pageErrors(), []);
  });
});

// A small tmpfs mounted over the tracker's data folder (root only); undone
// whatever happens.
function mountSmallDisk(dir, size) {
  mkdirSync(dir, { recursive: true });
  execFileSync("mount", ["-t", "tmpfs", "-o", `size=${size},mode=0700`, "kelvane-e2e-disk", dir]);
  return () => execFileSync("umount", ["-l", dir]);
}

// Fills the disk under `dir` with one file; answers its path.
function fill(dir) {
  const file = join(dir, "filler");
  const chunk = Buffer.alloc(64 * 1024, 1);
  try {
    writeFileSync(file, "");
    for (;;) writeFileSync(file, chunk, { flag: "a" });
  } catch (e) {
    if (e.code !== "ENOSPC") throw e;
  }
  return file;
}

test("a disk that fills up while tracking: the member is told, tracking goes on, every block lands once when space returns", async (t) => {
  if (process.getuid?.() !== 0) return t.skip("mounting a small disk needs root");
  const home = mkdtempSync(join(tmpdir(), "kelvane-e2e-disk-"));
  const dataDir = join(home, "data/com.kelvane.tracker");
  let unmount;
  try {
    try {
      unmount = mountSmallDisk(dataDir, "24m");
    } catch (e) {
      return t.skip(`cannot mount a tmpfs here: ${e.message}`);
    }
    await scenario(async ({ launch, backend }) => {
      const devstack = await backend();
      await seedWorld(devstack.admin, { tokenLifetime: 6 * 3600 });
      const app = await launch({ dataHome: home });
      const p = await startTracking(app);
      const [open] = await waitFor("the open session", async () => {
        const rows = await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
        return rows.length === 1 && rows;
      });

      // The backend cannot confirm blocks meanwhile, so they must wait on this computer.
      await devstack.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", status: 503, count: 100000 });
      const filler = fill(dataDir);
      // Two blocks finish while the disk is full.
      await advance(app, 2 * 600000);
      await waitFor("the member to be told", () =>
        p.run("return window.__toasts.some((t) => t.startsWith('The disk is full'))"),
      );
      assert.equal(spool(dataDir).length, 0, "nothing could be written");
      const shown = await p.text("elapsed");
      await waitFor("tracking to go on", async () => (await p.text("elapsed")) !== shown);

      // Space returns: the waiting blocks reach the spool, then the backend.
      unlinkSync(filler);
      await waitFor("both finished blocks in spool.json", () => spool(dataDir).length === 2, 30000);
      assert.deepEqual(spool(dataDir).map((b) => [b.seq, b.synced]), [[0, false], [1, false]]);
      await waitFor("the member to be told it works again", () =>
        p.run("return window.__toasts.includes('Saved to disk again ✓')"),
      );
      await devstack.admin.clearFaults();
      await waitFor("both blocks on the backend", async () => {
        const rows = await sessionBlocks(devstack, open.id);
        return rows.filter((b) => b.is_complete).length === 2;
      });
      await p.click("startBtn");
      await p.waitText("toast", "Tracking stopped · Alice Studio");
      const blocks = await waitFor("every block complete", async () => {
        const rows = await sessionBlocks(devstack, open.id);
        return rows.length === 3 && rows.every((b) => b.is_complete) && rows;
      });
      assert.deepEqual(blocks.map((b) => b.seq), [0, 1, 2]);
      await waitFor("the spool to hold each block once, synced", () => {
        const records = spool(dataDir);
        return records.length === 3 && records.every((b) => b.synced);
      });
      assert.deepEqual(spool(dataDir).map((b) => [b.seq, b.tracked_secs]), blocks.map((b) => [b.seq, b.duration_seconds]));
    });
  } finally {
    if (unmount) unmount();
    rmSync(home, { recursive: true, force: true });
  }
});
