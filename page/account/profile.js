// The signed-in member's profile: loaded once on the workspace screen and
// shown as the avatar, the account menu's name and the greeting; forgotten
// at sign-out.
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { $, displayName, esc, initials } from "../screens/ui.js";
import { isHttp, resolveImageUrl } from "../plumbing/imagelinks.js";
import { cleanLink, cleanText, cssColor } from "../plumbing/text.js";

export const DEFAULT_COLOR = "#FFD208";

// The profile row as the page keeps it: names cut and without bidi
// controls, a colour that is only a colour, a link of sane length.
export function cleanProfile(row) {
  return {
    tag: cleanText(row.tag, 64),
    name: cleanText(row.name),
    family: cleanText(row.family),
    color: cssColor(row.color, DEFAULT_COLOR),
    photo_url: cleanLink(row.photo_url),
  };
}

export async function loadMe() {
  const uid = userId();
  if (!uid) return;
  try {
    const res = await backendFetch(`/rest/v1/profiles?id=eq.${enc(uid)}&select=tag,name,family,color,photo_url&limit=1`);
    const rows = isOk(res) ? await readJson(res, []) : [];
    const first = Array.isArray(rows) ? rows[0] : null;
    // Nothing to paint, or the member signed out while it loaded.
    if (!first || typeof first !== "object" || userId() !== uid) return;
    const row = cleanProfile(first);
    state.me = row;
    renderMe();
    if (row.photo_url) {
      const link = await resolveImageUrl("avatars", row.photo_url);
      if (link && state.me === row) {
        row.photo_resolved = link;
        renderMe();
      }
    }
  } catch (e) {
    env.warn("[ws] profile load failed:", e);
  }
}

// Fills an avatar element with a picture, falling back to initials on the
// member's colour when there is none or it fails to load.
function fillAvatar(el, p) {
  const link = p.photo_resolved || (isHttp(p.photo_url) ? p.photo_url : null);
  const initialsOnColour = () => {
    el.style.background = cssColor(p.color, DEFAULT_COLOR);
    el.textContent = initials(p);
  };
  el.textContent = "";
  if (!link) return initialsOnColour();
  const img = globalThis.document.createElement("img");
  img.alt = "";
  img.onerror = initialsOnColour;
  img.src = link;
  el.appendChild(img);
}

function newAvatar(cls, p) {
  const el = globalThis.document.createElement("div");
  el.className = cls;
  fillAvatar(el, p);
  return el;
}

export function greeting(p) {
  const first = String((p && p.name) || "").trim();
  return first ? "Hi " + first : "Hi there";
}

export function renderMe() {
  const p = state.me;
  if (!p || !globalThis.document) return;
  const old = $("meAv");
  if (old) {
    const av = newAvatar("av sm", p);
    av.id = "meAv";
    old.replaceWith(av);
  }
  const row = $("menuMe");
  if (row) {
    const who = globalThis.document.createElement("div");
    who.className = "who";
    who.innerHTML = `<b>${esc(displayName(p))}</b><span>@${esc(String(p.tag || "").replace(/^@+/, ""))}</span>`;
    row.replaceChildren(newAvatar("av sm", p), who);
  }
  const hello = $("hello");
  if (hello) hello.textContent = greeting(p);
}

// Back to the placeholder ("?" and "Welcome") and an empty search box, so the
// next member never sees the previous one's profile or filter, even when
// their own profile fails to load.
export function forgetMember() {
  state.me = null;
  const doc = globalThis.document;
  if (!doc) return;
  const av = $("meAv");
  if (av) {
    const placeholder = doc.createElement("div");
    placeholder.className = "av sm";
    placeholder.id = "meAv";
    placeholder.textContent = "?";
    av.replaceWith(placeholder);
  }
  const row = $("menuMe");
  if (row) row.replaceChildren();
  const hello = $("hello");
  if (hello) hello.textContent = "Welcome";
  const search = $("wsSearch");
  if (search) search.value = "";
}
