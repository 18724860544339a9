// Where the page's requests go and how they are built. Two outside parties:
// the backend (Auth, tables, RPCs, Storage), whose base URL and publishable
// key are fixed at build time, and the product website, which takes the
// sign-in and the consent agreement and whose pages open in the browser.
//
// Every backend request reads the access token when it is built, never
// earlier, so a refresh that rotates the token in place fixes every later call.
import {
  API_BASE as BACKEND_CONFIG_BASE,
  WEB_BASE as WEB_CONFIG_BASE,
  PUBLISHABLE_KEY,
  ASSET_ORIGIN,
} from "kelvane:config";
import { env } from "./env.js";
import { state } from "./state.js";
import { ANSWER_MAX_BYTES, cappedResponse } from "./answers.js";

export { ANSWER_MAX_BYTES, BadAnswer, JSON_MAX_DEPTH, answerSnippet, readAnswer, readJson } from "./answers.js";

const trimSlash = (s) => String(s || "").replace(/\/+$/, "");

export { PUBLISHABLE_KEY };

// The backend project's base URL (Auth, REST, Storage).
export const BACKEND_BASE = trimSlash(BACKEND_CONFIG_BASE);

// The product website's production base; pages opened in the browser always use it.
export const WEB_BASE = trimSlash(WEB_CONFIG_BASE);

// Forces the production website for the two website endpoints even when the
// page is served by a development server.
export const FORCE_PRODUCTION = false;

// The website as a developer runs it next to a development page.
export const DEV_SITE_BASE = "http://localhost:3000";

// The page's own origin. Custom schemes may report an opaque "null" origin,
// so fall back to scheme and host.
export function pageOrigin(loc = globalThis.location) {
  if (!loc) return "";
  if (loc.origin && loc.origin !== "null") return loc.origin;
  return loc.protocol && loc.host ? `${loc.protocol}//${loc.host}` : "";
}

// True when the page was loaded from the executable's embedded assets.
export function isPackagedOrigin(origin) {
  return !!origin && trimSlash(origin).toLowerCase() === trimSlash(ASSET_ORIGIN).toLowerCase();
}

export const IS_PACKAGED = isPackagedOrigin(pageOrigin());

// Base URL of the website's sign-in and consent endpoints.
export function websiteApiBase(packaged, forceProduction = FORCE_PRODUCTION) {
  return packaged || forceProduction ? WEB_BASE : DEV_SITE_BASE;
}
export const API_BASE = websiteApiBase(IS_PACKAGED);

// The product website's host name, as shown in texts ("… as on kelvane.com.").
export function webHost() {
  try {
    return new URL(WEB_BASE).hostname;
  } catch {
    return WEB_BASE;
  }
}

// Headers of a backend request made with the member's access token.
export function authHeaders() {
  const token = state.session && state.session.access_token;
  return { apikey: PUBLISHABLE_KEY, Authorization: "Bearer " + (token || "") };
}

// How long a request may go without an answer before it counts as a network
// failure. Without a deadline a hung connection keeps its caller waiting for
// good, and with it the caller's single-flight flag, so that kind of request
// never goes again in this run. A late answer changes nothing: the backend
// merges re-sends.
export const SEND_TIMEOUT_MS = 30000;

// fetch with a deadline: the request is aborted (and the promise rejects)
// when no answer came within `ms`. The timer is the environment's, so tests
// move it with their clock. The answer's body is capped at `maxBytes`.
export function fetchWithDeadline(url, init = {}, ms = SEND_TIMEOUT_MS, maxBytes = ANSWER_MAX_BYTES) {
  const ctl = new AbortController();
  const late = new Promise((_, reject) => {
    ctl.signal.addEventListener("abort", () => reject(new Error("no answer in time")), { once: true });
  });
  const timer = env.setTimeout(() => ctl.abort(), ms);
  let sent;
  try {
    sent = Promise.resolve(env.fetch(url, { ...init, signal: ctl.signal }));
  } catch (e) {
    sent = Promise.reject(e);
  }
  // The race holds even for a fetch that ignores its signal.
  return Promise.race([sent, late])
    .finally(() => env.clearTimeout(timer))
    .then((res) => cappedResponse(res, { maxBytes, ms, abort: () => ctl.abort() }));
}

// A backend request: path below the base URL; `body` (any JSON value) is sent
// as application/json, `raw` (bytes) as it is with its own content type.
// Resolves with the Response; rejects on network failure and when no answer
// came within `timeoutMs`.
export function backendFetch(path, { method = "GET", body, raw, headers = {}, cache, timeoutMs, maxBytes } = {}) {
  const h = { ...authHeaders(), ...headers };
  const init = { method, headers: h };
  if (raw !== undefined) {
    init.body = raw;
  } else if (body !== undefined) {
    h["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (cache) init.cache = cache;
  return fetchWithDeadline(BACKEND_BASE + path, init, timeoutMs, maxBytes);
}

// A POST of a JSON body to the product website (no backend key, no device
// headers), with the same deadline.
export function websitePost(path, body) {
  return fetchWithDeadline(API_BASE + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export const isOk = (res) => !!res && res.status >= 200 && res.status < 300;

export const enc = encodeURIComponent;

// ---- device identity and the fetch wrapper ----------------------------------------

export const DEVICE_KEY = "kelvane_device";
const DEVICE_NAME_MAX = 80;

// The computer every backend request names, so the backend can tell which
// device sent what. `id` is made once and kept; `name` and `os` come from the
// host a moment after start (empty until then, and when it can't tell).
export const DEVICE = { id: "", name: "", os: "" };

// Reads the device id, making and keeping one at the first start.
export function loadDeviceId() {
  let id = env.storage.getItem(DEVICE_KEY);
  if (!id) {
    id = env.randomUUID() || String(env.now()) + env.randomHex(16);
    env.storage.setItem(DEVICE_KEY, id);
  }
  DEVICE.id = id;
  return id;
}

// Fills `name` and `os` from the host's `device_info`; a failure leaves them empty.
export async function loadDeviceInfo(invoke) {
  try {
    const info = (await invoke("device_info")) || {};
    const text = (v) => (typeof v === "string" ? v : "");
    DEVICE.name = Array.from(text(info.name)).slice(0, DEVICE_NAME_MAX).join("");
    DEVICE.os = text(info.os) + " " + text(info.arch);
  } catch {
    /* requests go out without the name and OS headers */
  }
}

// The headers that name the device and the app on a backend request.
export function deviceHeaders() {
  const h = { "x-kelvane-device": DEVICE.id, "x-kelvane-app": "tracker " + state.appVersion };
  if (DEVICE.name) h["x-kelvane-device-name"] = encodeURIComponent(DEVICE.name);
  if (DEVICE.os) h["x-kelvane-os"] = DEVICE.os;
  return h;
}

const isPlainObject = (v) => !!v && typeof v === "object" && Object.getPrototypeOf(v) === Object.prototype;

// The caller's headers with the device headers set over them (replacing any
// of the same name, whatever its letter case). A plain object stays a plain
// object; anything else (Headers, a list of pairs, a Request's own headers)
// becomes a Headers object.
function mergedHeaders(given, extra) {
  if (given === undefined || isPlainObject(given)) {
    const out = {};
    const names = new Set(Object.keys(extra).map((k) => k.toLowerCase()));
    for (const [k, v] of Object.entries(given || {})) if (!names.has(k.toLowerCase())) out[k] = v;
    return Object.assign(out, extra);
  }
  const h = new Headers(given);
  for (const [k, v] of Object.entries(extra)) h.set(k, v);
  return h;
}

// Wraps a fetch so that every request to the backend base URL carries the
// device headers; requests elsewhere (the website's endpoints, fonts) pass as
// they are. When building the headers fails, the request goes out as the
// caller built it: naming the device must never cost a request.
export function withDeviceHeaders(fetchFn) {
  return function deviceFetch(input, init) {
    let sent = init;
    try {
      const url = typeof input === "string" ? input : input && typeof input.url === "string" ? input.url : String(input);
      if (url.startsWith(BACKEND_BASE)) {
        const given =
          init && init.headers !== undefined
            ? init.headers
            : typeof Request !== "undefined" && input instanceof Request
              ? input.headers
              : undefined;
        sent = { ...(init || {}), headers: mergedHeaders(given, deviceHeaders()) };
      }
    } catch {
      sent = init;
    }
    return sent === undefined ? fetchFn(input) : fetchFn(input, sent);
  };
}

// Replaces the page's fetch with the wrapper, once.
let wrapped = false;
export function installFetchWrapper(g = globalThis) {
  if (wrapped || typeof g.fetch !== "function") return;
  wrapped = true;
  g.fetch = withDeviceHeaders(g.fetch.bind(g));
}
