// Screenshots and the time-away question in the real app against devstack.
// Real X input comes from xdotool; minutes that would otherwise be waited
// for (a block's random shot moment, ten idle minutes) go by on the page's
// test clock, which automation builds hand to WebDriver.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  WORLD,
  agreeToConsent,
  enterWorkspace,
  page,
  seedWorld,
  shot,
  signInThroughForm,
  scenario,
} from "./lib/page.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page's test clock and random, as the automation build offers them.
function control(app) {
  const p = { runAsync: (js, ...args) => app.driver.executeAsyncScript(js, ...args), run: page(app).run };
  return {
    random: (v) => p.run("window.__kelvaneTest.setRandom(arguments[0])", v),
    // Moves the page's clock on; the page's ticks and timers run as it goes.
    async advance(ms) {
      const r = await p.runAsync(
        "const done = arguments[arguments.length - 1];" +
          "window.__kelvaneTest.advance(arguments[0]).then(() => done(null), (e) => done(String(e)))",
        ms,
      );
      if (r !== null) throw new Error(`the test clock refused: ${r}`);
    },
  };
}

// Real input for `seconds`: relative pointer moves (a warp makes no raw
// motion) and a key press now and then.
async function realInput(session, seconds) {
  const end = Date.now() + seconds * 1000;
  let n = 0;
  while (Date.now() < end) {
    const d = n % 2 ? 7 : -7;
    session.exec("xdotool", ["mousemove_relative", "--", String(d), String(d)]);
    if (n % 4 === 0) session.exec("xdotool", ["key", "shift"]);
    n++;
    await sleep(500);
  }
}

async function signedInTracker(app, devstack) {
  const p = page(app);
  await signInThroughForm(p, "alice", WORLD.password);
  await agreeToConsent(p);
  await p.waitScreen("s-workspaces");
  await enterWorkspace(app, "Alice Studio");
  await p.waitTracker();
  await p.waitText("connText", "Connected");
  return p;
}

const elapsedSecs = async (p) => {
  const [h, m, s] = (await p.text("elapsed")).split(":").map(Number);
  return h * 3600 + m * 60 + s;
};

test("a block's shot at Stop uploads once; deleting the last shot while recording rewinds", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = await signedInTracker(app, devstack);
    const clock = control(app);

    // Start with the block's random moment at 594 s: 75 s of real work
    // never reach it, so the block gets its shot at Stop.
    await clock.random(0.99);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    await realInput(session, 75);
    await p.click("startBtn");
    await p.waitText("tkState", "Stopped");

    // One row, both objects under the block id, and nothing left in the spool.
    const rows = await waitRows(devstack, "screenshots");
    assert.equal(rows.length, 1);
    const id = rows[0].block_id;
    assert.equal(rows[0].image_path, `${id}/image.jpg`);
    assert.equal(rows[0].thumb_path, `${id}/thumb.jpg`);
    const objects = (await devstack.admin.objects("screenshots")).map((o) => o.name).sort();
    assert.deepEqual(objects, [`${id}/image.jpg`, `${id}/thumb.jpg`]);
    const blocks = await devstack.admin.rows("activity_blocks", `id=eq.${id}`);
    assert.equal(blocks.length, 1);
    assert.ok(blocks[0].duration_seconds >= 70, `credited ${blocks[0].duration_seconds}`);
    const minutes = typeof blocks[0].minutes === "string" ? JSON.parse(blocks[0].minutes) : blocks[0].minutes;
    assert.ok(minutes[0].m + minutes[0].k > 0 && minutes[0].q.some(Boolean), "real input was counted");
    // The spool lets the shot go once its row is in.
    await waitFor(async () => (await app.invoke("shots_pending")).ok.length === 0, "the spool to empty");

    // A second session whose shot is due at 60 s: the test clock takes it there.
    await clock.random(0);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    await clock.advance(70000);
    await p.waitFor("return !!document.querySelector('#shotImg img')", "the thumbnail on the tracker screen");
    await shot(app, session, "shots-01-thumbnail");
    await clock.advance(30000);
    const before = await elapsedSecs(p);
    await p.click("shotDel");
    await p.waitText("askTitle", "Delete this screenshot?");
    const lost = (await p.run("return document.querySelector('#askText b').textContent")).trim();
    assert.match(lost, /^\d+ s$/);
    await p.click("askOk");
    await p.waitFor(
      "return /^Screenshot deleted · rewound \\d+ s$/.test(document.getElementById('toast').textContent)",
      "the rewind toast",
    );
    const after = await elapsedSecs(p);
    assert.ok(before - after >= 30 && before - after <= 45, `timer ${before} → ${after}`);
    assert.equal(await p.run("return !!document.querySelector('#shotImg img')"), false);
    await p.click("startBtn");
    await p.waitText("tkState", "Stopped");
    assert.deepEqual(app.pageErrors(), []);
  });
});

test("twelve idle minutes then input: Remove cuts them here and on devstack; offline shots wait", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = await signedInTracker(app, devstack);
    const clock = control(app);

    await clock.random(0.99);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    await realInput(session, 3);
    await sleep(1500);
    // Twelve minutes without input on the page's clock: the first block
    // finishes on the way (with its shot at 594 s), the second records.
    await clock.advance(12 * 60000);
    await realInput(session, 2);
    await p.waitText("askTitle", "Welcome back — were you working?");
    const removeLabel = await p.run("return document.querySelectorAll('.ask-foot button')[1].textContent");
    const n = Number(removeLabel.match(/^Remove (\d+) min$/)[1]);
    assert.ok(n >= 10 && n <= 12, removeLabel);
    await shot(app, session, "shots-02-away-question");
    await p.run("document.querySelectorAll('.ask-foot button')[1].click()");
    await p.waitText("toast", `Removed ${n} min as away`);
    await p.waitFor("return document.querySelectorAll('#bsCells i.cut').length >= 1", "cut minutes on the strip");
    await shot(app, session, "shots-03-away-cut");

    // On devstack: the finished block's minutes are cut as away, and its
    // screenshot (taken in a cut minute) is gone with its files.
    const first = await waitFor(async () => {
      const rows = await devstack.admin.rows("activity_blocks", "seq=eq.0&order=started_at.desc");
      const b = rows.find((r) => r.user_id === WORLD.alice && r.session_id);
      const m = b && (typeof b.minutes === "string" ? JSON.parse(b.minutes) : b.minutes);
      return m && m.filter((x) => x.x && x.a).length >= 9 ? b : null;
    }, "the cut on devstack");
    assert.ok(first.duration_seconds <= 60, `left ${first.duration_seconds} s`);
    const reqs = await devstack.admin.requests();
    assert.ok(reqs.some((r) => r.path.startsWith("/rest/v1/rpc/mark_away")), "mark_away was called");
    await p.click("startBtn");
    await p.waitText("tkState", "Stopped");

    // Offline: nothing reaches devstack; the shot waits in the spool.
    await devstack.admin.fault({ path: "/rest/v1/", action: "reset", count: 100000 });
    await devstack.admin.fault({ path: "/storage/v1/", action: "reset", count: 100000 });
    await clock.random(0);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    await clock.advance(70000);
    await p.click("startBtn");
    await p.waitText("tkState", "Stopped");
    // The capture runs off the UI thread and may still be writing the shot.
    const pending = await waitFor(async () => {
      const list = (await app.invoke("shots_pending")).ok;
      return list.length ? list : null;
    }, "the shot in the spool");
    assert.equal(pending.length, 1);
    const id = pending[0].block_id;
    await clock.advance(20000);
    assert.equal((await app.invoke("shots_pending")).ok.length, 1, "still waiting while offline");

    // The connection returns: the catch-up sends the block, then the shot.
    await devstack.admin.clearFaults();
    await clock.advance(10000);
    const rows = await waitRows(devstack, "screenshots", `block_id=eq.${id}`);
    assert.equal(rows.length, 1);
    await waitFor(async () => (await app.invoke("shots_pending")).ok.length === 0, "the spool to empty");
  });
});

async function waitFor(fn, what, timeout = 30000) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(300);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function waitRows(devstack, table, query = "", want = 1, timeout = 30000) {
  const end = Date.now() + timeout;
  let rows = [];
  while (Date.now() < end) {
    rows = await devstack.admin.rows(table, query);
    if (rows.length >= want) return rows;
    await sleep(300);
  }
  return rows;
}
