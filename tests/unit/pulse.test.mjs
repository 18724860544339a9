import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv } from "./support/fake-env.mjs";
import { IDLE_LOOK_MS, msToNextStep, paintPulses, pulseStep, pulseValue, pulsesRun, startPulses } from "../../page/screens/pulse.js";

// Elements that record their data-pulse writes; `shown` false stands for an
// element on a hidden screen (no boxes).
function el(shown = true) {
  const writes = [];
  const data = {};
  return {
    writes,
    getClientRects: () => (shown ? [{}] : []),
    dataset: new Proxy(data, {
      set(target, k, v) {
        target[k] = String(v);
        if (k === "pulse") writes.push(String(v));
        return true;
      },
    }),
  };
}

// A document and its window; `focused` is what hasFocus() answers, and
// fire() sends an event to whichever of the two listens for it.
function doc(bySelector) {
  const listeners = new Map();
  const target = {
    addEventListener: (name, fn) => listeners.set(name, fn),
    removeEventListener: (name) => listeners.delete(name),
  };
  return {
    ...target,
    hidden: false,
    focused: true,
    hasFocus() {
      return this.focused;
    },
    defaultView: target,
    listeners,
    querySelectorAll: (sel) => bySelector[sel] || [],
    fire: (name) => listeners.get(name)(),
  };
}

const DOT = ".tcard.on .state-pill i";
const CELL = ".bs-cells i.now";
const LIVE = ".chip.live i, .nowbar .dot";

describe("pulse steps", () => {
  test("the state dot reaches its deepest point at half-time and wraps with the cycle", () => {
    for (const [now, step, wave, ring] of [
      [0, 0, 0, 0],
      [324, 0, 0, 0],
      [325, 1, 0.5, 0.25],
      [650, 2, 1, 0.5],
      [975, 3, 0.5, 0.75],
      [1299, 3, 0.5, 0.75],
      [1300, 0, 0, 0],
      [1300 * 1000 + 650, 2, 1, 0.5],
    ]) {
      const s = pulseStep(now, 1300);
      assert.equal(s, step, `step at ${now}`);
      assert.equal(pulseValue("wave", s), wave, `wave at ${now}`);
      assert.equal(pulseValue("ring", s), ring, `ring at ${now}`);
    }
  });

  test("the timer wakes at the nearest step boundary of the pulses on screen", () => {
    for (const [now, cycles, want] of [
      [0, [1300], 325],
      [100, [1300, 1600], 225],
      [330, [1300, 1600], 70],
      [1299, [1300], 1],
      [1300, [1300], 325],
      [0.4, [1300], 325],
    ]) {
      assert.equal(msToNextStep(now, cycles), want, `${now} ${cycles}`);
    }
  });
});

describe("painting the pulses", () => {
  test("writes only visible elements whose step changed and answers the cycles on screen", () => {
    const dot = el();
    const hiddenCell = el(false);
    const live = [el(), el()];
    const d = doc({ [DOT]: [dot], [CELL]: [hiddenCell], [LIVE]: live });

    assert.deepEqual(paintPulses(d, 650), [1300, 1400]);
    assert.deepEqual(dot.writes, ["1"]);
    assert.deepEqual(hiddenCell.writes, []);
    assert.deepEqual(live.map((e) => e.writes), [["0.25"], ["0.25"]]);

    // Same step again: nothing is written.
    paintPulses(d, 660);
    assert.deepEqual(dot.writes, ["1"]);
    assert.deepEqual(live[0].writes, ["0.25"]);

    paintPulses(d, 1000);
    assert.deepEqual(dot.writes, ["1", "0.5"]);
    assert.deepEqual(live[0].writes, ["0.25", "0.5"]);
  });

  describe("the stepping timer", () => {
    let fake;
    let stop;
    beforeEach(() => {
      fake = fakeEnv({ now: 1300 * 1000 });
    });
    afterEach(() => stop && stop());

    test("steps four times a cycle while a pulse is on screen, idles while none is or the window is hidden", async () => {
      const dot = el();
      const bySel = { [DOT]: [] };
      const d = doc(bySel);
      stop = startPulses(d);
      await fake.advance(3000);
      assert.deepEqual(dot.writes, []);

      bySel[DOT] = [dot];
      await fake.advance(IDLE_LOOK_MS + 1300);
      // Picked up at the next idle look, then one write per step.
      assert.ok(dot.writes.length >= 4 && dot.writes.length <= 5, String(dot.writes));
      assert.equal(fake.timers.size, 1);

      d.hidden = true;
      d.fire("visibilitychange");
      const before = dot.writes.length;
      await fake.advance(5000);
      assert.equal(dot.writes.length, before);

      d.hidden = false;
      d.fire("visibilitychange");
      await fake.advance(1300);
      assert.ok(dot.writes.length >= before + 4, String(dot.writes));
      assert.equal(fake.timers.size, 1);
    });

    // The window as the member leaves it: focus moves to another window,
    // or the window is hidden (minimised, another workspace).
    for (const [name, leave, back] of [
      ["unfocused", (d) => ((d.focused = false), d.fire("blur")), (d) => ((d.focused = true), d.fire("focus"))],
      ["hidden", (d) => ((d.hidden = true), d.fire("visibilitychange")), (d) => ((d.hidden = false), d.fire("visibilitychange"))],
    ]) {
      test(`${name}: every pulse rests at its full state and no timer runs until the window is back`, async () => {
        const dot = el();
        const offScreen = el(false);
        const live = el();
        const d = doc({ [DOT]: [dot], [CELL]: [offScreen], [LIVE]: [live] });
        stop = startPulses(d);
        // Off step 0, so every pulse on screen holds a value other than rest.
        await fake.advance(400);
        assert.notEqual(dot.dataset.pulse, "0");
        assert.notEqual(live.dataset.pulse, "0");
        offScreen.dataset.pulse = "1"; // left over from before its screen was hidden

        leave(d);
        assert.equal(pulsesRun(d), false);
        for (const e of [dot, live, offScreen]) assert.equal(e.dataset.pulse, "0");
        assert.equal(fake.timers.size, 0);
        const [dotBefore, liveBefore] = [dot.writes.length, live.writes.length];
        await fake.advance(10000);
        assert.deepEqual([dot.writes.length, live.writes.length], [dotBefore, liveBefore]);

        back(d);
        assert.equal(pulsesRun(d), true);
        await fake.advance(1300);
        assert.ok(dot.writes.length >= dotBefore + 4, String(dot.writes));
        assert.equal(fake.timers.size, 1);
      });
    }

    test("the pulses start at rest when the window opens without the focus", async () => {
      const dot = el();
      const d = doc({ [DOT]: [dot] });
      d.focused = false;
      stop = startPulses(d);
      await fake.advance(5000);
      assert.deepEqual(dot.writes, []);
      d.focused = true;
      d.fire("focus");
      await fake.advance(1300);
      assert.ok(dot.writes.length >= 4, String(dot.writes));
    });

    test("stopping removes the focus and visibility listeners", () => {
      const d = doc({});
      stop = startPulses(d);
      assert.deepEqual([...d.listeners.keys()].sort(), ["blur", "focus", "visibilitychange"]);
      stop();
      stop = null;
      assert.equal(d.listeners.size, 0);
    });
  });
});
