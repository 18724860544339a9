// The access-token lifecycle: the refresh through the Auth token endpoint,
// kept single-flight because the refresh token rotates on every use and
// spending it twice would kill the session; the expiry the watchdog keeps an
// eye on; and what happens when the backend no longer takes the refresh token.
//
// Requests read `state.session.access_token` when they are built, so a
// refresh that rotates the token in place fixes every later call. This module
// sits below sign-in, the link ping and the sync engine, which all call it.
import { env } from "../plumbing/env.js";
import { setLinked, state } from "../plumbing/state.js";
import { BACKEND_BASE, PUBLISHABLE_KEY, fetchWithDeadline, isOk, readJson } from "../plumbing/backend.js";
import { invokeNative } from "../plumbing/native.js";
import { repaint } from "../plumbing/repaint.js";
import { toast } from "../plumbing/requests.js";

export const WATCHDOG_MS = 30000;
export const DEAD_TOAST = "Sign-in expired — your time is still saved on this computer.";

const asObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// Keeps a rotated refresh token in the credential store; failures are ignored
// (the next launch then signs in with the older token or asks again).
export function saveToken(token) {
  if (typeof token === "string" && token) invokeNative("save_refresh_token", { token }).catch(() => {});
}

// The token endpoint, authorised by the publishable key (not an access token).
export function requestTokenRefresh(refreshToken) {
  return fetchWithDeadline(BACKEND_BASE + "/auth/v1/token?grant_type=refresh_token", {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      apikey: PUBLISHABLE_KEY,
      Authorization: "Bearer " + PUBLISHABLE_KEY,
    },
    body: JSON.stringify({ refresh_token: refreshToken }),
  });
}

// Expiry of the access token in epoch ms; 0 when none is known. The server
// gives seconds, but a value already in milliseconds is taken as it is.
export function tokenExpiryMs() {
  const s = state.session;
  if (!s) return 0;
  if (s.expires_at !== null && s.expires_at !== undefined && s.expires_at !== "") {
    const n = Number(s.expires_at);
    if (Number.isFinite(n)) return n > 1e12 ? n : n * 1000;
  }
  if (s._expires_at_ms) return Number(s._expires_at_ms) || 0;
  return 0;
}

let refreshInFlight = null;

// "ok", "retry" (try again later; nothing changed) or "dead" (the refresh
// token was rejected). Every caller during a refresh shares its promise.
export function refreshSession() {
  if (refreshInFlight) return refreshInFlight;
  refreshInFlight = (async () => {
    try {
      return await runRefresh();
    } catch (e) {
      env.warn("[auth] refresh failed:", e);
      return "retry";
    } finally {
      refreshInFlight = null;
    }
  })();
  return refreshInFlight;
}

async function runRefresh() {
  const startedWith = state.session;
  let token = startedWith && startedWith.refresh_token;
  if (!token) {
    try {
      token = await invokeNative("load_refresh_token");
    } catch {
      token = null;
    }
  }
  if (typeof token !== "string" || !token) return "dead";

  let res;
  try {
    res = await requestTokenRefresh(token);
  } catch {
    return "retry";
  }
  if (res.status === 400 || res.status === 401) return "dead";
  if (!isOk(res)) return "retry";

  const body = asObject(await readJson(res, {}));
  if (!body.access_token) return "retry";
  // A sign-out or another sign-in happened meanwhile: this answer belongs to
  // a session that no longer exists.
  if (state.session !== startedWith) return "retry";

  const s = state.session || (state.session = {});
  s.access_token = body.access_token;
  s.refresh_token = body.refresh_token || token;
  s.expires_at = body.expires_at ?? null;
  s._expires_at_ms =
    body.expires_in !== undefined && body.expires_in !== null ? env.now() + Number(body.expires_in) * 1000 : null;
  if (!(s.user && s.user.id) && body.user) s.user = body.user;
  saveToken(s.refresh_token);
  state.needsReauth = false;
  repaint("conn");

  const expiry = tokenExpiryMs();
  const mins = expiry ? Math.round((expiry - env.now()) / 60000) : 0;
  env.log("[auth] access token refreshed ✓" + (mins ? ` (valid ~${mins} min)` : ""));
  return "ok";
}

// True when a usable access token is in place, refreshing it first when it
// has `marginSec` seconds or less left.
export async function ensureFreshToken(marginSec) {
  const s = state.session;
  if (!s) return false;
  if (s.access_token) {
    const expiry = tokenExpiryMs();
    // Without a known expiry the 401/403 fallbacks take care of it.
    if (!expiry) return true;
    const margin = (marginSec === undefined || marginSec === null ? 120 : marginSec) * 1000;
    if (expiry - env.now() > margin) return true;
  }
  const r = await refreshSession();
  if (r === "dead") handleDeadSession();
  return r === "ok";
}

// The refresh token is dead: say so and keep everything else as it is.
export function handleDeadSession() {
  state.needsReauth = true;
  setLinked(false);
  toast(DEAD_TOAST);
}

// Sends a request made by `send` (a function, so a resend reads the new
// access token); a 401 or 403 refreshes the sign-in once and sends once more
// when the refresh worked and `stillWanted()` holds (the world may have moved
// on while the refresh ran). A dead refresh token goes to `onDead`. Answers
// the last response; a network error or a missed deadline rejects.
export async function withAuthRetry(send, { stillWanted = () => true, onDead = handleDeadSession } = {}) {
  let res = await send();
  if (res.status !== 401 && res.status !== 403) return res;
  const r = await refreshSession();
  if (r === "dead") onDead();
  else if (r === "ok" && stillWanted()) res = await send();
  return res;
}

export function watchdogTick() {
  if (state.session && !state.needsReauth) return ensureFreshToken(120);
  return Promise.resolve(false);
}

export function startWatchdog() {
  return env.setInterval(() => {
    watchdogTick().catch(() => {});
  }, WATCHDOG_MS);
}
