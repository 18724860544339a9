import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { installTestControl, makeTestClock, makeTestRandom } from "../../page/plumbing/test-control.js";

// A real-looking clock whose "real" time and timeouts the test drives by hand.
function manualReal(start = 1_000_000) {
  const real = { t: start, timeouts: new Map(), next: 1 };
  real.now = () => real.t;
  real.setTimeout = (fn, ms) => {
    const id = real.next++;
    real.timeouts.set(id, { fn, due: real.t + ms });
    return id;
  };
  real.clearTimeout = (id) => real.timeouts.delete(id);
  // Lets real time pass, firing real timeouts as they fall due.
  real.pass = (ms) => {
    const target = real.t + ms;
    for (;;) {
      let pick = null;
      for (const [id, t] of real.timeouts) if (t.due <= target && (!pick || t.due < pick[1].due)) pick = [id, t];
      if (!pick) break;
      real.t = Math.max(real.t, pick[1].due);
      real.timeouts.delete(pick[0]);
      pick[1].fn();
    }
    real.t = target;
  };
  return real;
}

// Real time stands still: the pause between steps (0 ms) fires at once, the
// control's own wake-up timeouts never do.
function immediateReal(start = 1_000_000) {
  let t = start;
  return {
    now: () => t,
    setTimeout: (fn, ms) => (ms <= 0 ? setTimeout(fn, 0) : null),
    clearTimeout: (id) => id && clearTimeout(id),
    pass: (ms) => (t += ms),
  };
}

describe("test clock", () => {
  test("without jumps timers run in real time", () => {
    const real = manualReal();
    const clock = makeTestClock(real);
    const seen = [];
    clock.setInterval(() => seen.push(["tick", clock.now()]), 1000);
    clock.setTimeout(() => seen.push(["once", clock.now()]), 2500);
    real.pass(3000);
    assert.deepEqual(seen, [
      ["tick", 1_001_000],
      ["tick", 1_002_000],
      ["once", 1_002_500],
      ["tick", 1_003_000],
    ]);
  });

  test("a late interval runs once, not once per missed period", () => {
    const real = manualReal();
    const clock = makeTestClock(real);
    let n = 0;
    clock.setInterval(() => n++, 1000);
    // The real timeout fires 60 s late (a hidden, throttled window).
    real.t += 60000;
    real.pass(0);
    assert.equal(n, 1);
    real.pass(999);
    assert.equal(n, 1);
    real.pass(1);
    assert.equal(n, 2);
  });

  test("advance moves the clock in steps and runs each due timer at its step", async () => {
    const real = immediateReal();
    const clock = makeTestClock(real);
    const ticks = [];
    const id = clock.setInterval(() => ticks.push(clock.now() - 1_000_000), 1000);
    let fired = 0;
    const once = clock.setTimeout(() => fired++, 600000);
    clock.setTimeout(() => fired++, 3000);
    clock.clearTimeout(once);
    const end = await clock.advance(12 * 60000, { settleMs: 0 });
    assert.equal(end, 1_000_000 + 720000);
    assert.equal(ticks.length, 720);
    assert.deepEqual(ticks.slice(0, 3), [1000, 2000, 3000]);
    assert.equal(fired, 1, "a cleared timeout never runs");
    clock.clearInterval(id);
    await clock.advance(5000, { settleMs: 0 });
    assert.equal(ticks.length, 720);
  });

  test("a held clock stands still in real time, moves only by advance, and runs on from there", async () => {
    const real = manualReal();
    real.yieldTask = () => Promise.resolve();
    const clock = makeTestClock(real);
    let n = 0;
    clock.setInterval(() => n++, 1000);
    assert.equal(clock.hold(true), 1_000_000);
    real.pass(5000);
    assert.equal(clock.now(), 1_000_000);
    assert.equal(n, 0, "no real timeout runs a held clock's timers");
    await clock.advance(3000, { settleMs: 0 });
    assert.equal(clock.now(), 1_003_000);
    assert.equal(n, 3);
    clock.hold(false);
    assert.equal(clock.now(), 1_003_000);
    real.pass(1000);
    assert.equal(clock.now(), 1_004_000);
    assert.equal(n, 4);
  });

  test("the pause between steps takes message turns when it may, never a timeout", async () => {
    let t = 1_000_000;
    let turns = 0;
    const real = {
      now: () => t,
      setTimeout: () => assert.fail("a throttled timeout was asked for"),
      clearTimeout: () => {},
      yieldTask: async () => {
        turns++;
        t += 2;
      },
    };
    const clock = makeTestClock(real);
    clock.hold(true);
    let n = 0;
    clock.setInterval(() => n++, 1000);
    await clock.advance(2000, { settleMs: 5 });
    assert.equal(n, 2);
    assert.equal(turns, 6, "three turns of 2 ms for each 5-ms pause");
  });

  test("a failing timer is reported and the others still run", async () => {
    const real = immediateReal();
    const errors = [];
    const clock = makeTestClock(real, (e) => errors.push(e));
    let ran = 0;
    clock.setTimeout(() => {
      throw new Error("boom");
    }, 10);
    clock.setTimeout(() => ran++, 20);
    await clock.advance(100, { settleMs: 0 });
    assert.equal(errors.length, 1);
    assert.equal(ran, 1);
  });

  test("two jumps at once are refused", async () => {
    const clock = makeTestClock(immediateReal());
    const first = clock.advance(3000, { settleMs: 0 });
    await assert.rejects(clock.advance(1000), /already moving/);
    await first;
  });
});

describe("test random", () => {
  test("fixed value, a list used up in order, then back to the real source", () => {
    const r = makeTestRandom(() => 0.123);
    assert.equal(r.random(), 0.123);
    r.set(0.99);
    assert.equal(r.random(), 0.99);
    assert.equal(r.random(), 0.99);
    r.set([0, 0.5]);
    assert.deepEqual([r.random(), r.random(), r.random()], [0, 0.5, 0.123]);
    r.set(null);
    assert.equal(r.random(), 0.123);
    assert.throws(() => r.set(1), /\[0, 1\)/);
    assert.throws(() => r.set("x"), /\[0, 1\)/);
  });
});

test("the control takes over the environment and is published read-only", async () => {
  const real = immediateReal();
  const env = {
    now: real.now,
    setTimeout: real.setTimeout,
    clearTimeout: real.clearTimeout,
    setInterval: () => 0,
    clearInterval: () => {},
    random: () => 0.25,
  };
  const target = {};
  installTestControl(env, target);
  const control = target.__kelvaneTest;
  assert.ok(Object.isFrozen(control));
  assert.throws(() => {
    "use strict";
    target.__kelvaneTest = null;
  });
  control.setRandom(0.75);
  assert.equal(env.random(), 0.75);
  let n = 0;
  env.setInterval(() => n++, 1000);
  await control.advance(10000, { settleMs: 0 });
  assert.equal(n, 10);
  assert.equal(env.now() - real.now(), 10000);
});
