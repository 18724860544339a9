// The tracking consent: before a member first tracks on a computer they read
// the active guide to its end, tick two statements and agree. The website
// records the agreement for that member, device and guide version; after
// every online sign-in the backend is asked whether it exists, and a local
// marker remembers the last confirmed one so an offline start can go on.
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readJson, websitePost } from "../plumbing/backend.js";
import { $ } from "../screens/ui.js";
import { ERROR_TEXT_MAX, sanitizeHtml, sanitizeHtmlCut } from "../plumbing/html.js";
import { cleanText } from "../plumbing/text.js";
import { goWorkspaces } from "./workspaces.js";

export const GUIDE_VERSION = "0.2-draft";
export const POLICY_VERSION = "2.1";
export const DEVICE_ID_KEY = "kelvane_device_id";
export const FIT_SLACK_PX = 4;
export const READ_PCT = 98;

const HINT_START = "Read to the end — the button unlocks once you finish.";
const HINT_READ = "✓ Read to the end — confirm below.";
const NET_ERROR = "Can’t reach Kelvane. Check your internet connection and try again.";
const GUIDE_CUT_NOTE = "The rest of this guide is too long to show here.";

// The consent device id: made once, never changed. Not the request-header
// device id; the two are kept apart.
export function getDeviceId() {
  let id = env.storage.getItem(DEVICE_ID_KEY);
  if (id) return id;
  id = env.randomUUID() || `dev-${env.now()}-${env.randomHex(12)}`;
  env.storage.setItem(DEVICE_ID_KEY, id);
  return id;
}

export function consentKey() {
  return `kelvane_consent_${userId() || ""}_${getDeviceId()}`;
}

// Remembers the agreement for this member and device.
export function markConsented() {
  const g = state.activeGuide;
  env.storage.setItem(consentKey(), (g && g.version) || "1");
}

export async function fetchActiveGuide() {
  const res = await backendFetch(
    "/rest/v1/consent_documents?surface=eq.desktop-tracker&doc_type=eq.guide&is_active=eq.true" +
      "&select=id,version,content,content_hash&limit=1",
  );
  if (!isOk(res)) throw new Error(`guide fetch ${res.status}`);
  const rows = await readJson(res, null);
  if (!Array.isArray(rows) || !rows.length || !rows[0]) throw new Error("no active guide");
  return rows[0];
}

// Whether the backend holds an agreement for this member and device (for the
// loaded guide's version when the guide could be loaded). Anything that
// prevents the check counts as no.
export async function hasConsented() {
  const uid = userId();
  if (!uid || !state.session || !state.session.access_token) return false;
  try {
    if (!state.activeGuide) {
      try {
        state.activeGuide = await fetchActiveGuide();
      } catch (e) {
        env.warn("[auth] guide not loaded for the consent check:", e && e.message);
      }
    }
    let path =
      `/rest/v1/tracking_consents?select=id&user_id=eq.${enc(uid)}&device_id=eq.${enc(getDeviceId())}` +
      "&surface=eq.desktop-first-launch";
    if (state.activeGuide) path += `&guide_version=eq.${enc(state.activeGuide.version || GUIDE_VERSION)}`;
    path += "&limit=1";
    const res = await backendFetch(path);
    if (!isOk(res)) return false;
    const rows = await readJson(res, null);
    return Array.isArray(rows) && rows.length > 0;
  } catch {
    return false;
  }
}

// ---- reading progress -------------------------------------------------------------

// Percentage read of a scrolled box. A box with 4 px of overflow or less
// counts as read in full.
export function readingProgress(scrollTop, scrollHeight, clientHeight) {
  const room = scrollHeight - clientHeight;
  if (room <= FIT_SLACK_PX) return 100;
  return Math.max(0, Math.min(100, Math.round((scrollTop / room) * 100)));
}

export function fitsWithoutScroll(scrollHeight, clientHeight) {
  return scrollHeight <= clientHeight + FIT_SLACK_PX;
}

export function consentReady(scrolledEnd, ticked1, ticked2) {
  return !!(scrolledEnd && ticked1 && ticked2);
}

function setProgress(pct) {
  const fill = $("pbar");
  if (fill) fill.style.width = pct + "%";
}

function setHint(text, bad) {
  const hint = $("consentHint");
  if (!hint) return;
  hint.classList.toggle("bad", !!bad);
  hint.textContent = text;
}

export function onScroll() {
  const box = $("policy");
  if (!box) return;
  const pct = readingProgress(box.scrollTop, box.scrollHeight, box.clientHeight);
  setProgress(pct);
  if (pct >= READ_PCT) {
    state.scrolledEnd = true;
    const hint = $("consentHint");
    if (hint) hint.textContent = HINT_READ;
    syncConsent();
  }
}

export function syncConsent() {
  const btn = $("agreeBtn");
  const c1 = $("ck1");
  const c2 = $("ck2");
  if (btn) btn.disabled = !consentReady(state.scrolledEnd, c1 && c1.checked, c2 && c2.checked);
}

// Prepares the screen: unread, unticked, and the guide loading afresh.
export async function resetConsent() {
  for (const id of ["ck1", "ck2"]) {
    const c = $(id);
    if (c) c.checked = false;
  }
  state.scrolledEnd = false;
  setProgress(0);
  setHint(HINT_START, false);
  syncConsent();
  const box = $("policy");
  if (box) box.innerHTML = '<p class="muted">Loading the agreement…</p>';
  try {
    const guide = await fetchActiveGuide();
    state.activeGuide = guide;
    if (!box) return;
    const shown = sanitizeHtmlCut(guide.content || "");
    box.innerHTML = shown.html + (shown.cut ? `<p class="muted">${GUIDE_CUT_NOTE}</p>` : "");
    box.scrollTop = 0;
    // A guide short enough to fit counts as read without scrolling.
    env.setTimeout(() => {
      if (fitsWithoutScroll(box.scrollHeight, box.clientHeight)) onScroll();
    }, 60);
  } catch (e) {
    env.warn("[auth] guide load failed:", e && e.message);
    state.activeGuide = null;
    if (box) {
      box.innerHTML =
        '<p class="load-err">Couldn&#39;t load the agreement. Check your connection, then close and reopen this screen.</p>';
    }
  }
}

export function setConsentError(msg) {
  if (!msg) return;
  const hint = $("consentHint");
  if (!hint) return;
  hint.classList.add("bad");
  // Cut before parsing: a website text of megabytes would freeze the page.
  hint.innerHTML = sanitizeHtml(cleanText(msg, ERROR_TEXT_MAX));
}

// "Agree & continue": records the agreement through the website.
export async function afterConsent() {
  const btn = $("agreeBtn");
  const before = btn ? btn.innerHTML : "Agree &amp; continue";
  const restore = () => {
    if (!btn) return;
    btn.innerHTML = before;
    btn.disabled = false;
  };
  const guide = state.activeGuide;
  if (!guide) {
    setConsentError("The agreement text didn’t load. Please close and reopen this screen.");
    return;
  }
  if (btn) {
    btn.disabled = true;
    btn.textContent = "Saving…";
  }
  try {
    const res = await websitePost("/api/desktop/consent", {
      access_token: state.session ? state.session.access_token : null,
      guide_version: guide.version || GUIDE_VERSION,
      policy_version: POLICY_VERSION,
      device_id: getDeviceId(),
      app_version: state.appVersion,
      scroll_completed: state.scrolledEnd,
      shown_hash: guide.content_hash ?? null,
    });
    const body = await readJson(res, {});
    const ok = body && typeof body === "object" && body.ok === true;
    if (!isOk(res) || !ok) {
      const err = body && typeof body === "object" && body.error ? String(body.error) : "";
      setConsentError(err || "Could not save your agreement. Please try again.");
      restore();
      return;
    }
    env.storage.setItem(consentKey(), guide.version || "1");
    if (btn) btn.innerHTML = before;
    await goWorkspaces();
  } catch (e) {
    env.warn("[auth] agreement failed:", e);
    setConsentError(NET_ERROR);
    restore();
  }
}
