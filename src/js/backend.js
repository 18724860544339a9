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

// A backend request: path below the base URL; `body` (any JSON value) is sent
// as application/json. Resolves with the Response; rejects on network failure.
export function backendFetch(path, { method = "GET", body, headers = {}, cache } = {}) {
  const h = { ...authHeaders(), ...headers };
  const init = { method, headers: h };
  if (body !== undefined) {
    h["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  if (cache) init.cache = cache;
  return env.fetch(BACKEND_BASE + path, init);
}

// A POST of a JSON body to the product website (no backend key, no device headers).
export function websitePost(path, body) {
  return env.fetch(API_BASE + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

export const isOk = (res) => !!res && res.status >= 200 && res.status < 300;

// The body as JSON, or `fallback` when it is empty or doesn't parse.
export async function readJson(res, fallback = null) {
  try {
    const text = await res.text();
    return text ? JSON.parse(text) : fallback;
  } catch {
    return fallback;
  }
}

export const enc = encodeURIComponent;
