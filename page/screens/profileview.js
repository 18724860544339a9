// The signed-in member on screen: the avatar, the account menu's name and
// the greeting, or the placeholder ("?" and "Welcome") and an empty search
// box once nobody is signed in. Painters only: account/profile.js loads and
// forgets the profile.
import { state } from "../plumbing/state.js";
import { cssColor } from "../plumbing/text.js";
import { isHttp } from "../plumbing/imagelinks.js";
import { DEFAULT_COLOR, greeting } from "../account/profile.js";
import { $, displayName, esc, initials } from "./ui.js";

// Fills an avatar element with a picture, falling back to initials on the
// member's colour when there is none or it fails to load.
function fillAvatar(el, p) {
  const link = p.photo_resolved || (isHttp(p.photo_url) ? p.photo_url : null);
  // The initials are drawn by the style sheet: they are a picture of the
  // member, not the label of the account button they sit in.
  const initialsOnColour = () => {
    el.style.background = cssColor(p.color, DEFAULT_COLOR);
    el.textContent = "";
    el.dataset.initials = initials(p);
  };
  el.textContent = "";
  if (!link) return initialsOnColour();
  const img = globalThis.document.createElement("img");
  img.alt = "";
  img.onerror = initialsOnColour;
  img.src = link;
  el.appendChild(img);
}

// The avatars are pictures of a name that stands beside them (the menu) or
// of a button that has its own ("Account menu"): assistive technology skips
// them.
function newAvatar(cls, p) {
  const el = globalThis.document.createElement("div");
  el.className = cls;
  el.setAttribute("aria-hidden", "true");
  fillAvatar(el, p);
  return el;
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

// What the profile part paints: the member signed in, or nobody.
export function paintProfile() {
  if (state.me) renderMe();
  else paintNobody();
}

function paintNobody() {
  const doc = globalThis.document;
  if (!doc) return;
  const av = $("meAv");
  if (av) {
    const placeholder = doc.createElement("div");
    placeholder.className = "av sm";
    placeholder.id = "meAv";
    placeholder.setAttribute("aria-hidden", "true");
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
