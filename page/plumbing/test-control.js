// The page's clock and randomness under a test's hand, for WebDriver runs
// only. Ten idle minutes, a block's end or a screenshot's random moment must
// not cost real minutes in end-to-end tests, so an automated run can move the
// page's clock on and fix its random numbers.
//
// The control is installed only by a build that allows automation, and only
// when the host injected its automation mark (it does so only when started
// with --automation). It then owns every page timer: timers are kept against
// the page's clock, and a real timeout wakes the earliest one, so with no
// jumps the page runs in real time exactly as before. `advance(ms)` moves the
// clock on in steps (one second by default) and runs what falls due at each
// step, yielding a real moment between steps so that native calls and
// requests started by a timer can answer before the next one runs.

export const TEST_CONTROL_NAME = "__kelvaneTest";

// Makes a clock that runs with `real` (now, setTimeout, clearTimeout) plus an
// offset the test moves on; `onError` receives what a timer callback throws.
export function makeTestClock(real, onError = (e) => real.setTimeout(() => { throw e; }, 0)) {
  let offset = 0;
  // The page's time while the test holds the clock still, else null.
  let heldAt = null;
  let nextId = 1;
  let wake = null;
  let advancing = false;
  const timers = new Map();

  const now = () => (heldAt !== null ? heldAt : real.now() + offset);

  function earliestDue(limit) {
    let found = null;
    for (const [id, t] of timers) if (t.due <= limit && (!found || t.due < found[1].due)) found = [id, t];
    return found;
  }

  // Runs every timer due at the page's current time, earliest first.
  function runDue() {
    const limit = now();
    for (let guard = 0; guard < 100000; guard++) {
      const found = earliestDue(limit);
      if (!found) return;
      const [id, t] = found;
      // A late interval runs once and goes on from now, as a browser's does,
      // instead of running once for every period it missed.
      if (t.every) t.due = Math.max(t.due + t.every, limit + t.every);
      else timers.delete(id);
      try {
        t.fn();
      } catch (e) {
        onError(e);
      }
    }
  }

  // One real timeout for the earliest timer; none while a jump runs them.
  function arm() {
    if (wake !== null) real.clearTimeout(wake);
    wake = null;
    if (advancing || heldAt !== null || timers.size === 0) return;
    let due = Infinity;
    for (const t of timers.values()) due = Math.min(due, t.due);
    wake = real.setTimeout(() => {
      wake = null;
      runDue();
      arm();
    }, Math.max(0, due - now()));
  }

  function add(fn, ms, every) {
    const id = nextId++;
    const delay = Math.max(0, Number(ms) || 0);
    timers.set(id, { fn, due: now() + delay, every: every ? Math.max(1, delay) : 0 });
    arm();
    return id;
  }
  function cancel(id) {
    if (timers.delete(id)) arm();
  }

  // The real moment between steps. A hidden page's timeouts are held back
  // to the browser's throttling grid (a second or more), which would make a
  // minimised window's ten test minutes take ten real ones: where the
  // environment offers an unthrottled turn of the event loop (`yieldTask`),
  // the pause takes such turns until its real time has passed, so replies
  // that arrive meanwhile are still handled.
  const pause = (ms) => {
    if (typeof real.yieldTask !== "function") return new Promise((r) => real.setTimeout(r, ms));
    const end = real.now() + ms;
    const turn = () => real.yieldTask().then(() => (real.now() < end ? turn() : undefined));
    return turn();
  };

  // Moves the page's clock on by `ms`, `step` ms at a time, running the
  // timers that fall due and waiting `settleMs` of real time after each step.
  async function advance(ms, { step = 1000, settleMs = 5 } = {}) {
    if (advancing) throw "the clock is already moving";
    advancing = true;
    arm();
    try {
      let left = Math.max(0, Number(ms) || 0);
      while (left > 0) {
        const d = Math.min(Math.max(1, step), left);
        if (heldAt !== null) heldAt += d;
        else offset += d;
        left -= d;
        runDue();
        await pause(settleMs);
      }
    } finally {
      advancing = false;
      arm();
    }
    return now();
  }

  // Holds the page's time still (true), so that only `advance` moves it and a
  // run takes the same steps however long its real moments last; false lets
  // it run with real time again from where it stands.
  function hold(on) {
    if (on && heldAt === null) heldAt = now();
    else if (!on && heldAt !== null) {
      offset = heldAt - real.now();
      heldAt = null;
    }
    arm();
    return now();
  }

  return {
    now,
    hold,
    setTimeout: (fn, ms) => add(fn, ms, false),
    setInterval: (fn, ms) => add(fn, ms, true),
    clearTimeout: cancel,
    clearInterval: cancel,
    advance,
    offset: () => (heldAt !== null ? heldAt - real.now() : offset),
  };
}

// A random source that answers fixed values when told to: one number for
// every call, or a list used up in order; null goes back to `fallback`.
export function makeTestRandom(fallback) {
  let fixed = null;
  let queue = [];
  const check = (v) => {
    const n = Number(v);
    if (!(n >= 0 && n < 1)) throw "a random value must lie in [0, 1)";
    return n;
  };
  return {
    random() {
      if (queue.length) return queue.shift();
      return fixed === null ? fallback() : fixed;
    },
    set(v) {
      queue = [];
      fixed = null;
      if (Array.isArray(v)) queue = v.map(check);
      else if (v !== null && v !== undefined) fixed = check(v);
    },
  };
}

// A turn of the event loop through a message port, which no browser holds
// back for a hidden page; null where there are no message channels.
export function messageTurn(target) {
  const Channel = target && target.MessageChannel;
  if (typeof Channel !== "function") return null;
  const channel = new Channel();
  const waiting = [];
  channel.port1.onmessage = () => {
    const r = waiting.shift();
    if (r) r();
  };
  return () =>
    new Promise((r) => {
      waiting.push(r);
      channel.port2.postMessage(0);
    });
}

// Puts the page's clock, timers and random source under the control and
// publishes it as a frozen `target.__kelvaneTest` for the WebDriver test.
export function installTestControl(env, target) {
  const real = { now: env.now, setTimeout: env.setTimeout, clearTimeout: env.clearTimeout, yieldTask: messageTurn(target) };
  const clock = makeTestClock(real);
  const rnd = makeTestRandom(env.random);
  Object.assign(env, {
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval: clock.setInterval,
    clearInterval: clock.clearInterval,
    random: rnd.random,
  });
  const control = Object.freeze({
    now: () => clock.now(),
    offset: () => clock.offset(),
    advance: (ms, opts) => clock.advance(ms, opts),
    hold: (on) => clock.hold(on === true),
    setRandom: (v) => rnd.set(v),
  });
  Object.defineProperty(target, TEST_CONTROL_NAME, { value: control, enumerable: false, configurable: false });
  return control;
}
