// The member's sign-in session: signing in through the website, the silent
// sign-in at launch from the refresh token in the credential store (or an
// offline start with the remembered member), and signing out. Keeping the
// access token fresh lives in token.js, below this module.
//
// There is one session object, `state.session`.
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { isOk, readAnswer, readJson, websitePost } from "../plumbing/backend.js";
import { ERROR_TEXT_MAX } from "../plumbing/html.js";
import { cleanText } from "../plumbing/text.js";
import { invokeNative } from "../plumbing/native.js";
import { $, askModal, closeMenu, esc, icon, setLinked, setOnline, show, showToast } from "../screens/ui.js";
import { consentKey, hasConsented, markConsented, resetConsent } from "./consent.js";
import { forgetMember, goWorkspaces } from "./workspaces.js";
import { isRunning, stopTracking } from "../tracking/engine.js";
import { syncAll, unsyncedPendingCount } from "../tracking/sync.js";
import { pingBackend } from "../services/services.js";
import { requestTokenRefresh, saveToken } from "./token.js";

// The token lifecycle lives in token.js; sign-in callers still find it here.
export {
  DEAD_TOAST,
  WATCHDOG_MS,
  ensureFreshToken,
  handleDeadSession,
  refreshSession,
  startWatchdog,
  tokenExpiryMs,
  watchdogTick,
} from "./token.js";

export const LAST_USER_KEY = "kelvane_last_user";
const SIGN_OUT_UPLOAD_MS = 3000;

const NET_ERROR = "Can’t reach Kelvane. Check your internet connection and try again.";
// The sign-in answer was no JSON object (an HTML page, too large, too deeply
// nested): nothing in it says the password was wrong.
export const UNEXPECTED_ANSWER = "Kelvane sent an unexpected answer. Please try again later.";
export const OFFLINE_TOAST = "Offline — your time is saved on this computer and syncs later.";

const asObject = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// ---- sign-in form -------------------------------------------------------------

export function setLoginError(msg) {
  const el = $("loginErr");
  if (el) el.textContent = msg || "";
}

// The sign-in answer as an object, or null when it is none (an HTML page,
// an empty body, one too large or too deeply nested). A connection that
// fails while the body is read still rejects, as a network failure.
async function loginAnswer(res) {
  try {
    const v = await readAnswer(res);
    if (v && typeof v === "object" && !Array.isArray(v)) return v;
    env.warn("[auth] sign-in answer unreadable:", res.status, "no JSON object");
  } catch (e) {
    if (!e || e.name !== "BadAnswer") throw e;
    env.warn("[auth] sign-in answer unreadable:", res.status, e.message);
  }
  return null;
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
    const body = await loginAnswer(res);
    if (!body) {
      setLoginError(UNEXPECTED_ANSWER);
      return;
    }
    if (!isOk(res) || body.ok !== true) {
      const err = typeof body.error === "string" && body.error ? cleanText(body.error, ERROR_TEXT_MAX) : "";
      setLoginError(err || "Incorrect tag or password.");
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
  // The member signed in by hand meanwhile: the stored token is now theirs,
  // whatever this late answer says about the old one.
  if (state.session) return;
  if (!isOk(res) || !body.access_token) {
    if (res.status === 400 || res.status === 401) invokeNative("clear_refresh_token").catch(() => {});
    return;
  }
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
  // The password, search text, greeting and avatar of the member who left
  // must not wait for the next one.
  const pw = $("pw");
  if (pw) pw.value = "";
  forgetMember();
  setLoginError("");
  show("s-login");
}
