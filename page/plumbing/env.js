// The page's one door to time and the outside world: the clock, timers,
// fetch, the native bridge, local storage and randomness. Every module reads
// them from `env` at the moment of use, so the unit tests can swap any of
// them for a fake (a clock that jumps ten minutes, a scripted backend, an
// in-memory storage) with one assignment, and no module keeps its own copy.

import { AUTOMATION } from "kelvane:config";
import { installTestControl } from "./test-control.js";

const g = globalThis;

// Local storage that never throws: a full or blocked storage must not stop
// the tracker, it only loses the cache.
function browserStorage() {
  const ls = (() => {
    try {
      return g.localStorage || null;
    } catch {
      return null;
    }
  })();
  const mem = new Map();
  return {
    getItem(k) {
      try {
        return ls ? ls.getItem(k) : mem.has(k) ? mem.get(k) : null;
      } catch {
        return null;
      }
    },
    setItem(k, v) {
      try {
        if (ls) ls.setItem(k, String(v));
        else mem.set(k, String(v));
      } catch {
        /* storage full or blocked: the value is simply not kept */
      }
    },
    removeItem(k) {
      try {
        if (ls) ls.removeItem(k);
        else mem.delete(k);
      } catch {
        /* ignored as above */
      }
    },
  };
}

function randomHex(n) {
  let s = "";
  while (s.length < n) s += Math.floor(env.random() * 16).toString(16);
  return s;
}

export const env = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => g.setTimeout(fn, ms),
  clearTimeout: (id) => g.clearTimeout(id),
  setInterval: (fn, ms) => g.setInterval(fn, ms),
  clearInterval: (id) => g.clearInterval(id),
  fetch: (...args) => g.fetch(...args),
  random: () => Math.random(),
  // A random UUID, or null when the browser can't make one (callers have
  // their own fallback formats).
  randomUUID: () => (g.crypto && typeof g.crypto.randomUUID === "function" ? g.crypto.randomUUID() : null),
  randomHex,
  storage: browserStorage(),
  // The host's injected script API, or null when the page runs in a plain browser.
  host: () => g.__KELVANE__ || null,
  // One native command through the bridge. Rejects with the bare error text,
  // and with "not in app" when there is no host.
  invokeNative(cmd, args = {}) {
    const host = env.host();
    if (!host || typeof host.invoke !== "function") return Promise.reject("not in app");
    try {
      return Promise.resolve(host.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  },
  // The member's locale for times shown in texts; undefined is the system's.
  locale: () => undefined,
  browserOnline: () => (g.navigator && typeof g.navigator.onLine === "boolean" ? g.navigator.onLine : true),
  // Opens a URL in a new browsing context; the fallback when the host can't.
  openWindow: (url) => {
    if (typeof g.open === "function") g.open(url, "_blank", "noopener");
  },
  log: (...args) => console.log(...args),
  warn: (...args) => console.warn(...args),
};

// WebDriver runs of an automation build: the host marks the page before any
// script runs, and the page then hands its clock and random to the test.
if (AUTOMATION && g.__KELVANE_AUTOMATION__ === true) installTestControl(env, g);

// Replaces parts of the environment (tests); returns the previous values.
export function setEnv(overrides) {
  const before = {};
  for (const k of Object.keys(overrides)) before[k] = env[k];
  Object.assign(env, overrides);
  return before;
}
