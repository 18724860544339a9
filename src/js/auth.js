// The member's sign-in session: signing in through the website, keeping the
// backend access token fresh for tracking days of ten hours and more, the
// silent sign-in at launch from the refresh token in the credential store
// (or an offline start with the remembered member), noticing a refresh token
// that the backend no longer takes, and signing out.
//
// There is one session object, `state.session`. Requests read its access
// token when they are built, so a refresh rotates it in place and every later
// call is valid. Refreshes are single-flight: the refresh token rotates on
// every use, and spending it twice would kill the session.
import { env } from "./env.js";
import { state, userId } from "./state.js";
import { BACKEND_BASE, PUBLISHABLE_KEY, isOk, readJson, websitePost } from "./backend.js";
import { invokeNative } from "./native.js";
import { $, askModal, closeMenu, esc, icon, setLinked, setOnline, show, showToast, paintConn } from "./ui.js";
import { consentKey, hasConsented, markConsented, resetConsent } from "./consent.js";
import { goWorkspaces } from "./workspaces.js";
import { isRunning, stopTracking } from "./engine.js";
import { syncAll, unsyncedPendingCount } from "./sync.js";
import { pingBackend } from "./services.js";

export const LAST_USER_KEY = "kelvane_last_user";
export const WATCHDOG_MS = 30000;
const SIGN_OUT_UPLOAD_MS = 3000;

const NET_ERROR = "Can’t reach Kelvane. Check your internet connection and try again.";
export const OFFLINE_TOAST = "Offline — your time is saved on this computer and syncs later.";
export const DEAD_TOAST = "Sign-in expired — your time is still saved on this computer.";

const asObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const saveToken = (token) => {
  if (typeof token === "string" && token) invokeNative("save_refresh_token", { token }).catch(() => {});
};

// ---- sign-in form -------------------------------------------------------------

export function setLoginError(msg) {
  const el = $("loginErr");
  if (el) el.textContent = msg || "";
}

export async function signIn() {
  const tagEl = $("tag");
  const pwEl = $("pw");
  const tag = String((tagEl && tagEl.value) || "").trim();
  const password = String((pwEl && pwEl.value) || "");
  setLoginError("");
  if (!tag || !password) {
    setLoginError("Enter your tag and password.");
    return;
  }
  const btn = $("loginBtn");
  const before = btn ? btn.innerHTML : "";
  if (btn) {
    btn.disabled = true;
    btn.textContent = "Checking…";
  }
  try {
    const res = await websitePost("/api/desktop/login", { tag, password });
    const body = asObject(await readJson(res, {}));
    if (!isOk(res) || body.ok !== true) {
      setLoginError(typeof body.error === "string" && body.error ? body.error : "Incorrect tag or password.");
      return;
    }
    state.session = {
      access_token: body.access_token ?? null,
      refresh_token: body.refresh_token ?? null,
      expires_at: body.expires_at ?? null,
      user: body.user ?? null,
    };
    state.needsReauth = false;
    saveToken(body.refresh_token);
    await proceedAfterLogin();
  } catch (e) {
    env.warn("[auth] sign-in failed:", e);
    setLoginError(NET_ERROR);
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.innerHTML = before;
    }
  }
}

export function togglePw() {
  const pw = $("pw");
  const eye = $("eyeBtn");
  if (!pw) return;
  const visible = pw.type === "password";
  pw.type = visible ? "text" : "password";
  if (eye) {
    eye.innerHTML = icon(visible ? "i-eye-off" : "i-eye");
    eye.setAttribute("aria-label", visible ? "Hide password" : "Show password");
  }
}

// ---- token lifecycle --------------------------------------------------------------

// The token endpoint, authorised by the publishable key (not an access token).
function requestTokenRefresh(refreshToken) {
  return env.fetch(BACKEND_BASE + "/auth/v1/token?grant_type=refresh_token", {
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
  paintConn();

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
  showToast(DEAD_TOAST);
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

// ---- launch ---------------------------------------------------------------------

function readRememberedUser() {
  try {
    const u = JSON.parse(env.storage.getItem(LAST_USER_KEY) || "null");
    return u && typeof u === "object" && u.id ? u : null;
  } catch {
    return null;
  }
}

export async function tryAutoLogin() {
  let token;
  try {
    token = await invokeNative("load_refresh_token");
  } catch {
    return;
  }
  if (typeof token !== "string" || !token) return;

  let res;
  try {
    res = await requestTokenRefresh(token);
  } catch {
    // No network: go on offline with the remembered member.
    const user = readRememberedUser();
    if (!user || state.session) return;
    state.session = { access_token: null, refresh_token: token, expires_at: null, user };
    setOnline(false);
    await proceedAfterLogin();
    return;
  }
  const body = asObject(await readJson(res, {}));
  if (!isOk(res) || !body.access_token) {
    if (res.status === 400 || res.status === 401) invokeNative("clear_refresh_token").catch(() => {});
    return;
  }
  // The member signed in by hand meanwhile.
  if (state.session) return;
  state.session = {
    access_token: body.access_token,
    refresh_token: body.refresh_token || token,
    expires_at: body.expires_at ?? null,
    _expires_at_ms:
      body.expires_in !== undefined && body.expires_in !== null ? env.now() + Number(body.expires_in) * 1000 : null,
    user: body.user ?? null,
  };
  state.needsReauth = false;
  saveToken(state.session.refresh_token);
  await proceedAfterLogin();
}

export function rememberUser() {
  const u = state.session && state.session.user;
  if (!u) return;
  env.storage.setItem(LAST_USER_KEY, JSON.stringify({ id: u.id, email: u.email ?? null }));
}

// After any sign-in: the consent gate, then the workspace screen.
export async function proceedAfterLogin() {
  rememberUser();
  pingBackend();
  if (!state.session || !state.session.access_token) {
    if (userId() && env.storage.getItem(consentKey()) !== null) {
      await goWorkspaces();
      showToast(OFFLINE_TOAST);
    } else {
      show("s-login");
    }
    return;
  }
  if (await hasConsented()) {
    markConsented();
    await goWorkspaces();
  } else {
    env.storage.removeItem(consentKey());
    resetConsent();
    show("s-consent");
  }
}

// ---- sign-out ---------------------------------------------------------------------

const delay = (ms) => new Promise((resolve) => env.setTimeout(resolve, ms));

export async function signOut() {
  closeMenu();
  const waiting = unsyncedPendingCount();
  if (waiting > 0) {
    const ok = await askModal(
      "Sign out?",
      `${waiting} block(s) of your time haven’t uploaded yet. They stay safely on this computer and upload the next time you sign in here.`,
      "Sign out",
    );
    if (!ok) return;
  } else if (isRunning()) {
    const name = state.trackWs ? state.trackWs.name : "";
    const ok = await askModal("Sign out?", `This stops tracking in <b>${esc(name)}</b>.`, "Stop and sign out");
    if (!ok) return;
  }
  if (isRunning()) {
    try {
      await stopTracking();
    } catch {
      /* the spool keeps what didn't upload */
    }
  }
  try {
    await Promise.race([Promise.resolve().then(syncAll), delay(SIGN_OUT_UPLOAD_MS)]);
  } catch {
    /* as above */
  }
  state.activeGuide = null;
  state.session = null;
  state.needsReauth = false;
  setLinked(null);
  try {
    await invokeNative("clear_refresh_token");
  } catch {
    /* the next launch finds it rejected and clears it then */
  }
  // The password of the member who left must not wait in the form for the next one.
  const pw = $("pw");
  if (pw) pw.value = "";
  setLoginError("");
  show("s-login");
}
