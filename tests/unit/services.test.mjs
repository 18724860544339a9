import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, settle, signedIn } from "./support/fake-env.mjs";
import { tokenEndpoint } from "./support/backend.mjs";
import { env, setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import { DEVICE, withDeviceHeaders } from "../../page/plumbing/backend.js";
import { fakeDom, removeDom } from "./support/fake-dom.mjs";
import {
  KEEPALIVE_LOCK,
  clampWindow,
  clampedY,
  gracefulClose,
  holdKeepAliveLock,
  installCloseHook,
  installErrorReporter,
  installPageHooks,
  kelvaneReportError,
  loadAppVersion,
  pingBackend,
  resetClosing,
  resetReporter,
} from "../../page/services/services.js";

let fake;
beforeEach(() => {
  fake = fakeEnv();
  fake.native.save_refresh_token = () => null;
  resetReporter();
  resetClosing();
});

describe("link ping", () => {
  test("signed out, the link is unknown and nothing is sent", async () => {
    state.linked = true;
    await pingBackend();
    assert.equal(state.linked, null);
    assert.equal(fake.requests.length, 0);
  });

  test("after an offline start the ping gets an access token first, then asks", async () => {
    state.session = { access_token: null, refresh_token: "r", user: { id: "u-1" } };
    state.online = false;
    fake.route("POST", "/auth/v1/token", () => {
      throw new TypeError("Failed to fetch");
    });
    await pingBackend();
    assert.equal(state.linked, null, "backend still away: nothing is known yet");
    assert.equal(state.online, false);

    tokenEndpoint(fake);
    fake.route("GET", "/rest/v1/profiles?select=id&limit=1", () => [{ id: "u-1" }]);
    await pingBackend();
    assert.equal(state.linked, true);
    assert.equal(state.online, true);
    assert.deepEqual(
      fake.requests.map((r) => r.path.split("?")[0]),
      ["/auth/v1/token", "/auth/v1/token", "/rest/v1/profiles"],
    );
  });

  test("a 2xx answer means linked, and online again after an offline start", async () => {
    signedIn(fake);
    state.online = false;
    fake.route("GET", "/rest/v1/profiles?select=id&limit=1", () => [{ id: "u-1" }]);
    await pingBackend();
    assert.equal(state.linked, true);
    assert.equal(state.online, true);
    assert.equal(fake.requests[0].headers.Authorization, "Bearer at-1");
  });

  test("401 refreshes once and asks again with the new token; a dead token ends it", async () => {
    signedIn(fake);
    tokenEndpoint(fake);
    fake.route("GET", "/rest/v1/profiles?select=id", (req) =>
      req.headers.Authorization === "Bearer at-1" ? json({}, 401) : [{ id: "u-1" }],
    );
    await pingBackend();
    assert.equal(state.linked, true);
    assert.deepEqual(
      fake.requests.map((r) => r.path.split("?")[0]),
      ["/rest/v1/profiles", "/auth/v1/token", "/rest/v1/profiles"],
    );

    signedIn(fake);
    fake.route("POST", "/auth/v1/token", () => json({}, 401));
    await pingBackend();
    assert.equal(state.needsReauth, true);
    assert.equal(state.linked, false);
  });

  test("errors and network failures lose the link", async () => {
    signedIn(fake);
    fake.route("GET", "/rest/v1/profiles", () => json({}, 500));
    await pingBackend();
    assert.equal(state.linked, false);
    state.linked = true;
    fake.route("GET", "/rest/v1/profiles", () => {
      throw new TypeError("Failed to fetch");
    });
    await pingBackend();
    assert.equal(state.linked, false);
  });
});

test("the app version comes from the host; without it the build's stays", async () => {
  await loadAppVersion();
  assert.equal(state.appVersion, "0.4.3");
  setEnv({ host: () => ({ app: { getVersion: async () => "0.4.4" } }) });
  await loadAppVersion();
  assert.equal(state.appVersion, "0.4.4");
});

test("closing destroys the window once, and only once, after the upload pass", async () => {
  resetClosing();
  const ops = [];
  setEnv({
    host: () => ({
      window: {
        destroy: async () => ops.push("destroy"),
        close: async () => ops.push("close"),
      },
    }),
  });
  const first = gracefulClose();
  gracefulClose();
  await first;
  await fake.advance(10000);
  assert.deepEqual(ops, ["destroy"]);
});

describe("error reporter", () => {
  const reports = () => fake.requestsTo("/rest/v1/rpc/report_error");
  const messages = () => reports().map((r) => r.body.p_message);

  test("the same text is reported once; empty texts never", async () => {
    for (let i = 0; i < 100; i++) kelvaneReportError("boom", "at x");
    kelvaneReportError("", "s");
    kelvaneReportError(undefined);
    kelvaneReportError(null);
    await settle();
    assert.deepEqual(messages(), ["boom"]);
  });

  test("at most 21 distinct messages a run, and the filtered ones take their places", async () => {
    kelvaneReportError("TypeError: Failed to fetch");
    for (let i = 1; i <= 30; i++) kelvaneReportError(`error ${i}`);
    await settle();
    assert.equal(reports().length, 20);
    assert.equal(messages().at(-1), "error 20");
  });

  test("browser and network noise is never reported, in any letter case", async () => {
    for (const text of [
      "ResizeObserver loop limit exceeded",
      "resizeobserver LOOP completed with undelivered notifications",
      "TypeError: FAILED TO FETCH",
      "NetworkError when attempting to fetch resource.",
      "Load failed",
    ]) {
      kelvaneReportError(text);
    }
    await settle();
    assert.equal(reports().length, 0);
  });

  test("the report: message and stack cut, the screen showing, the app and the key or token", async () => {
    const doc = fakeDom();
    doc.add("section", { id: "s-login", cls: "screen" });
    doc.add("section", { id: "s-tracker", cls: "screen on" });
    try {
      kelvaneReportError("m".repeat(600), "s".repeat(5000));
      await settle();
      const [r] = reports();
      assert.equal(r.method, "POST");
      assert.equal(r.headers.apikey, "sb_publishable_testKey");
      assert.equal(r.headers.Authorization, "Bearer sb_publishable_testKey");
      assert.equal(r.headers["Content-Type"], "application/json");
      assert.equal(r.body.p_source, "tracker");
      assert.equal(r.body.p_message, "m".repeat(500));
      assert.equal(r.body.p_stack, "s".repeat(4000));
      assert.equal(r.body.p_url, "s-tracker");
      assert.match(r.body.p_app, /^tracker 0\.4\.3 /);

      signedIn(fake);
      doc.getElementById("s-tracker").classList.remove("on");
      kelvaneReportError("second");
      await settle();
      assert.equal(reports()[1].headers.Authorization, "Bearer at-1");
      assert.equal(reports()[1].body.p_url, "");
      assert.equal(reports()[1].body.p_stack, "");
    } finally {
      removeDom();
    }
  });

  test("a report that can't be sent is dropped, and goes through the fetch wrapper", async () => {
    fake.route("POST", "/rest/v1/rpc/report_error", () => {
      throw new TypeError("Failed to fetch");
    });
    kelvaneReportError("lost");
    await settle();
    assert.equal(reports().length, 1);

    DEVICE.id = "dev-9";
    setEnv({ fetch: withDeviceHeaders(env.fetch) });
    kelvaneReportError("with the device");
    await settle();
    assert.equal(reports()[1].headers["x-kelvane-device"], "dev-9");
  });

  test("both hooks feed it: error events and unhandled rejections", async () => {
    const listeners = {};
    const w = { addEventListener: (type, fn) => (listeners[type] = fn) };
    installErrorReporter(w);
    assert.equal(w.kelvaneReportError, kelvaneReportError);
    listeners.error({ message: "Uncaught TypeError: x is undefined", error: { message: "x is undefined", stack: "at a" } });
    listeners.error({ message: "", error: { message: "from the error", stack: "at b" } });
    listeners.unhandledrejection({ reason: "plain text" });
    listeners.unhandledrejection({ reason: { message: "with message", stack: "at c" } });
    listeners.unhandledrejection({ reason: 42 });
    await settle();
    assert.deepEqual(
      reports().map((r) => [r.body.p_message, r.body.p_stack]),
      [
        ["Uncaught TypeError: x is undefined", "at a"],
        ["from the error", "at b"],
        ["plain text", ""],
        ["with message", "at c"],
        ["42", ""],
      ],
    );
  });
});

describe("window clamp", () => {
  test("the arithmetic: inside, below, above, taller than the free area, scaled", () => {
    const monitor = { top: 0, height: 1080, scale: 1, windowHeight: 600 };
    // [what, y, monitor overrides, want]
    const cases = [
      ["inside stays", 300, {}, 300],
      ["at the lowest allowed top stays", 424, {}, 424],
      ["below comes up above the reserve", 700, {}, 424],
      ["above the monitor comes down", -20, {}, 0],
      ["scale 1.5: below", 500, { scale: 1.5 }, 396],
      ["scale 1.5: above", -20, { scale: 1.5 }, 0],
      ["scale 1.5: inside", 300, { scale: 1.5 }, 300],
      ["a second monitor below the first", 2000, { top: 1080 }, 1504],
      ["taller than the free area: the top", 500, { height: 640 }, 0],
      ["taller, on a lower monitor: its top", 1500, { top: 1080, height: 600 }, 1080],
      ["no scale factor counts as 1", 700, { scale: undefined }, 424],
      ["no window height counts as 600", 700, { windowHeight: 0 }, 424],
    ];
    for (const [what, y, over, want] of cases) assert.equal(clampedY(y, { ...monitor, ...over }), want, what);
  });

  function hostWindow({ monitor, height = 600, fail = {} }) {
    const moves = [];
    setEnv({
      host: () => ({
        window: {
          currentMonitor: async () => {
            if (fail.monitor) throw "no monitor";
            return monitor;
          },
          outerSize: async () => {
            if (fail.size) throw "no size";
            return { width: 384, height };
          },
          setPosition: async (p) => moves.push(p),
        },
      }),
    });
    return moves;
  }
  const MONITOR = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1.5 };

  test("a move below the work area is corrected once; its own move and good positions are left alone", async () => {
    const moves = hostWindow({ monitor: MONITOR });
    await clampWindow({ x: 40, y: 500 });
    assert.deepEqual(moves, [{ x: 40, y: 396 }]);
    await clampWindow({ x: 40, y: 396 });
    await clampWindow({ x: 40, y: 100 });
    assert.equal(moves.length, 1);
  });

  test("without a monitor nothing moves; without a height 600 is assumed", async () => {
    let moves = hostWindow({ monitor: null });
    await clampWindow({ x: 0, y: 900 });
    moves = hostWindow({ monitor: MONITOR, fail: { monitor: true } });
    await clampWindow({ x: 0, y: 900 });
    assert.deepEqual(moves, []);
    moves = hostWindow({ monitor: MONITOR, fail: { size: true } });
    await clampWindow({ x: 0, y: 900 });
    assert.deepEqual(moves, [{ x: 0, y: 396 }]);
  });
});

describe("graceful close", () => {
  function hostWindow({ destroyFails = false } = {}) {
    const ops = [];
    const handlers = {};
    setEnv({
      host: () => ({
        window: {
          destroy: async () => {
            ops.push(["destroy", fake.time]);
            if (destroyFails) throw "cannot destroy";
          },
          close: async () => ops.push(["close", fake.time]),
          onCloseRequested: async (fn) => (handlers.close = fn),
        },
      }),
    });
    return { ops, handlers };
  }

  test("a failing destroy closes the window instead", async () => {
    const { ops } = hostWindow({ destroyFails: true });
    await gracefulClose();
    await fake.advance(10000);
    assert.deepEqual(ops.map(([op]) => op), ["destroy", "close"]);
  });

  test("the close request is prevented and runs the close; once closing, it goes ahead", async () => {
    const { ops, handlers } = hostWindow();
    installCloseHook();
    await settle();
    let prevented = false;
    handlers.close({ preventDefault: () => (prevented = true) });
    assert.equal(prevented, true);
    await fake.advance(5000);
    prevented = false;
    handlers.close({ preventDefault: () => (prevented = true) });
    assert.equal(prevented, false);
    assert.deepEqual(ops.map(([op]) => op), ["destroy"]);
  });
});

describe("page hooks and the keep-alive lock", () => {
  test("online marks online and uploads; offline marks offline; visible pings, uploads and pushes", async () => {
    const win = {};
    const doc = fakeDom();
    doc.visibilityState = "hidden";
    globalThis.window = { addEventListener: (t, fn) => (win[t] = fn) };
    try {
      let pushes = 0;
      installPageHooks({ livePush: async () => void pushes++ });
      win.offline();
      assert.equal(state.online, false);
      win.online();
      assert.equal(state.online, true);

      signedIn(fake);
      fake.route("GET", "/rest/v1/profiles?select=id", () => [{ id: "u-1" }]);
      doc.listeners.visibilitychange[0]();
      await settle();
      assert.equal(pushes, 0);
      doc.visibilityState = "visible";
      doc.listeners.visibilitychange[0]();
      await settle();
      assert.equal(pushes, 1);
      assert.equal(fake.requestsTo("/rest/v1/profiles?select=id").length, 1);
    } finally {
      delete globalThis.window;
      removeDom();
    }
  });

  test("the lock is requested once and never released; without Web Locks nothing happens", async () => {
    const asked = [];
    const nav = { locks: { request: (name, task) => (asked.push(name), task()) } };
    assert.equal(holdKeepAliveLock(nav), true);
    assert.deepEqual(asked, [KEEPALIVE_LOCK]);
    assert.equal(KEEPALIVE_LOCK, "kelvane-keepalive");
    assert.equal(holdKeepAliveLock({}), false);
    assert.equal(holdKeepAliveLock(undefined), false);
  });
});
