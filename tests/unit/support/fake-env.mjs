// A controllable world for the page modules: a clock with timers that only
// run when the test moves time on, an in-memory local storage, a scripted
// backend behind fetch that records every request, and a scripted native
// bridge that records every command.
import { setEnv } from "../../../page/plumbing/env.js";
import { state } from "../../../page/plumbing/state.js";
import { wireRepaint } from "../../../page/plumbing/repaint.js";
import { wireRequests } from "../../../page/plumbing/requests.js";
import { pageVisibility, paintParts, uiRequests } from "../../../page/screens/paint.js";

// Timer ids are unique across fake environments, so an id a module kept
// from an earlier test never cancels a timer of the current one.
let nextTimerId = 1;

const INITIAL_STATE = structuredClone({ ...state, session: null, WS: [], PROJECTS: [], pendingBlocks: [] });

// Lets every pending promise callback and I/O completion run.
export async function settle(rounds = 8) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
}

export function json(body, status = 200) {
  return new Response(body === undefined ? "" : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

export function fakeEnv({ now = Date.UTC(2026, 0, 15, 9, 0, 0) } = {}) {
  const fake = {
    time: now,
    timers: new Map(),
    store: new Map(),
    requests: [],
    routes: [],
    calls: [],
    native: {},
    logs: [],
  };

  // ---- clock and timers ----
  fake.now = () => fake.time;
  const addTimer = (fn, ms, every) => {
    const id = nextTimerId++;
    fake.timers.set(id, { fn, due: fake.time + Math.max(0, ms || 0), every });
    return id;
  };
  // Moves the clock on by ms, running due timers in order (and the promise
  // work they start) as it goes.
  fake.advance = async (ms) => {
    const target = fake.time + ms;
    await settle();
    for (;;) {
      let nextId = null;
      let next = null;
      for (const [id, t] of fake.timers) if (t.due <= target && (!next || t.due < next.due)) [nextId, next] = [id, t];
      if (!next) break;
      fake.time = Math.max(fake.time, next.due);
      if (next.every) next.due += next.every;
      else fake.timers.delete(nextId);
      next.fn();
      await settle();
    }
    fake.time = target;
    await settle();
  };

  // ---- storage ----
  const storage = {
    getItem: (k) => (fake.store.has(k) ? fake.store.get(k) : null),
    setItem: (k, v) => fake.store.set(k, String(v)),
    removeItem: (k) => fake.store.delete(k),
  };

  // ---- backend ----
  // route(method, pathPrefix, handler): handler(req) returns a Response (or
  // a plain value sent as JSON with 200), or throws for a network failure.
  fake.route = (method, prefix, handler) => fake.routes.unshift({ method, prefix, handler });
  fake.requestsTo = (prefix) => fake.requests.filter((r) => r.path.startsWith(prefix));
  const fetch = async (url, init = {}) => {
    const u = new URL(url);
    const req = {
      method: (init.method || "GET").toUpperCase(),
      url: String(url),
      origin: u.origin,
      path: u.pathname + u.search,
      headers: { ...(init.headers || {}) },
      // JSON texts are parsed; binary bodies (Storage uploads) are kept as they are.
      body: typeof init.body === "string" ? JSON.parse(init.body) : init.body,
    };
    fake.requests.push(req);
    await null;
    const route = fake.routes.find((r) => r.method === req.method && req.path.startsWith(r.prefix));
    if (!route) return json({ message: "no route" }, 404);
    // An aborted request fails at once, as the browser's fetch does, even
    // while its handler still holds the answer back.
    const signal = init.signal;
    req.signal = signal || null;
    const aborted = new Promise((_, reject) => {
      if (!signal) return;
      if (signal.aborted) reject(new DOMException("The operation was aborted.", "AbortError"));
      signal.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
    });
    const answer = await Promise.race([route.handler(req), aborted]);
    return answer instanceof Response ? answer : json(answer);
  };

  // ---- native bridge ----
  const invokeNative = async (cmd, args = {}) => {
    fake.calls.push({ cmd, args });
    await null;
    const handler = fake.native[cmd];
    if (!handler) throw `command ${cmd} not found`;
    return handler(args);
  };
  fake.callsOf = (cmd) => fake.calls.filter((c) => c.cmd === cmd);

  fake.opened = [];
  setEnv({
    now: fake.now,
    setTimeout: (fn, ms) => addTimer(fn, ms, 0),
    clearTimeout: (id) => fake.timers.delete(id),
    setInterval: (fn, ms) => addTimer(fn, ms, Math.max(1, ms)),
    clearInterval: (id) => fake.timers.delete(id),
    fetch,
    random: () => 0.5,
    randomUUID: () => "00000000-0000-4000-8000-000000000001",
    storage,
    host: () => null,
    invokeNative,
    browserOnline: () => true,
    locale: () => undefined,
    openWindow: (url) => fake.opened.push(url),
    log: (...a) => fake.logs.push(a.join(" ")),
    warn: (...a) => fake.logs.push(a.join(" ")),
  });

  // The painters follow the state, and the dialogs answer the logic, as
  // main.js wires them.
  wireRepaint(paintParts, pageVisibility);
  wireRequests(uiRequests);

  // A fresh page state for every test.
  Object.assign(state, structuredClone(INITIAL_STATE));
  return fake;
}

// A signed-in member with a token valid for `validSec` more seconds.
export function signedIn(fake, { validSec = 3600, id = "u-1", refresh = "rt-1" } = {}) {
  state.session = {
    access_token: "at-1",
    refresh_token: refresh,
    expires_at: Math.floor(fake.time / 1000) + validSec,
    _expires_at_ms: null,
    user: { id, email: "ana@example.test" },
  };
  return state.session;
}
