// The script the shell injects into its page (native/src/app/page_bridge.js),
// run under node in a context of its own with a fake message channel: what a
// call sends, how replies and rejections reach the page, and that page code,
// however it replaces built-ins, never gets hold of the call key.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const SOURCE = readFileSync(new URL("../../native/src/app/page_bridge.js", import.meta.url), "utf8");
const KEY = "ab".repeat(32);

// A window with the bridge installed. `answer(message)` plays the host: it
// returns the reply text or throws the host's error.
function installBridge(answer = () => "null", options = { automation: false }) {
  const sent = [];
  const listeners = {};
  const context = vm.createContext({
    setTimeout,
    console,
    URL,
    webkit: {
      messageHandlers: {
        kelvane: {
          postMessage(message) {
            sent.push(message);
            try {
              return Promise.resolve(answer(message));
            } catch (e) {
              return Promise.reject(e);
            }
          },
        },
      },
    },
    addEventListener: (type, fn) => ((listeners[type] ||= []).push(fn)),
  });
  vm.runInContext("globalThis.window = globalThis; globalThis.Element = class Element {};", context);
  vm.runInContext(SOURCE, context)(KEY, options);
  const run = (code) => vm.runInContext(code, context);
  return { sent, listeners, run, api: run("window.__KELVANE__") };
}

// Every string reachable from `value`, own properties only.
function stringsIn(value, out = [], seen = new Set()) {
  if (typeof value === "string") out.push(value);
  if ((typeof value !== "object" && typeof value !== "function") || value === null || seen.has(value)) return out;
  seen.add(value);
  for (const key of Reflect.ownKeys(value)) {
    const d = Object.getOwnPropertyDescriptor(value, key);
    if (d && "value" in d) stringsIn(d.value, out, seen);
  }
  return out;
}

describe("calls", () => {
  test("a call is the page's JSON with the key beside it, and the reply is parsed", async () => {
    const { sent, api } = installBridge(() => JSON.stringify({ mouse: 1, key: 2, any: 3 }));
    const reply = await api.invoke("db_mark_synced", { localIds: ["a", "b"] });
    assert.deepEqual({ ...reply }, { mouse: 1, key: 2, any: 3 });
    await api.app.getVersion();
    assert.deepEqual(
      sent.map((m) => JSON.parse(m)),
      [
        { key: KEY, call: { kind: "command", name: "db_mark_synced", args: { localIds: ["a", "b"] } } },
        { key: KEY, call: { kind: "op", name: "app.getVersion", args: {} } },
      ],
    );
  });

  test("rejections are the host's bare text", async () => {
    const { api } = installBridge(() => {
      throw new Error("command nope not found");
    });
    await assert.rejects(api.invoke("nope"), (e) => e === "command nope not found");
    // Arguments JSON cannot carry are refused before anything is sent.
    const { sent, api: other } = installBridge();
    await assert.rejects(other.invoke("db_save_block", { block: 1n }), (e) => typeof e === "string");
    assert.deepEqual(sent, []);
  });

  test("page code that replaces built-ins never sees the key", async () => {
    const bridge = installBridge(() => '"0.4.3"');
    bridge.run(`
      globalThis.seen = [];
      const record = (...values) => { seen.push(values); };
      Object.prototype.toJSON = function () { record(this); return Object.assign({}, this); };
      JSON.stringify = function (...args) { record(...args); return "{}"; };
      JSON.parse = function (...args) { record(...args); return null; };
      Object.freeze = function (...args) { record(...args); return args[0]; };
      Function.prototype.bind = function (...args) { record(this, ...args); return this; };
      Promise.prototype.then = new Proxy(Promise.prototype.then, { apply(fn, self, args) { record(self, ...args); return Reflect.apply(fn, self, args); } });
      String.prototype.concat = function (...args) { record(this, ...args); return ""; };
      Array.prototype.join = function (...args) { record(this, ...args); return ""; };
    `);
    const version = await bridge.run(`window.__KELVANE__.app.getVersion()`);
    assert.equal(version, "0.4.3");
    await bridge.run(`window.__KELVANE__.invoke("poll_input", { nested: { deep: [1, { x: 2 }] } })`);
    assert.equal(bridge.sent.length, 2);
    for (const message of bridge.sent) assert.equal(JSON.parse(message).key, KEY);
    const leaked = stringsIn(bridge.run("seen")).filter((s) => s.includes(KEY));
    assert.deepEqual(leaked, []);
    assert.ok(bridge.run("seen.length") > 0, "the overrides ran");
  });

  test("the API is fixed on window and the options reach the script", () => {
    const { run } = installBridge(undefined, { automation: true });
    assert.equal(run(`Object.isFrozen(window.__KELVANE__) && Object.isFrozen(window.__KELVANE__.window)`), true);
    assert.equal(run(`delete window.__KELVANE__; typeof window.__KELVANE__`), "object");
    // Without the host's channel (a page opened elsewhere) nothing is installed.
    const context = vm.createContext({});
    vm.runInContext("globalThis.window = globalThis", context);
    vm.runInContext(SOURCE, context)(KEY, {});
    assert.equal(vm.runInContext("typeof window.__KELVANE__", context), "undefined");
  });
});

describe("window events", () => {
  test("a close request destroys the window unless a handler prevents it", async () => {
    const { sent, run } = installBridge();
    const ops = () => sent.map((m) => JSON.parse(m).call.name);
    await run(`window.__KELVANE__.window.onCloseRequested(async (e) => { if (window.keep) e.preventDefault(); })`);
    run(`window.keep = true; window.__KELVANE_EMIT__("close-requested", null)`);
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(ops(), ["event.subscribe"]);
    run(`window.keep = false; window.__KELVANE_EMIT__("close-requested", null)`);
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(ops(), ["event.subscribe", "window.destroy"]);
  });
});
