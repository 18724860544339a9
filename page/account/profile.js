// The signed-in member's profile: loaded once on the workspace screen and
// shown as the avatar, the account menu's name and the greeting (painted by
// screens/profileview.js); forgotten at sign-out.
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { repaint } from "../plumbing/repaint.js";
import { resolveImageUrl } from "../plumbing/imagelinks.js";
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
    repaint("profile");
    if (row.photo_url) {
      const link = await resolveImageUrl("avatars", row.photo_url);
      if (link && state.me === row) {
        row.photo_resolved = link;
        repaint("profile");
      }
    }
  } catch (e) {
    env.warn("[ws] profile load failed:", e);
  }
}

export function greeting(p) {
  const first = String((p && p.name) || "").trim();
  return first ? "Hi " + first : "Hi there";
}

// Back to the placeholder ("?" and "Welcome") and an empty search box, so the
// next member never sees the previous one's profile or filter, even when
// their own profile fails to load.
export function forgetMember() {
  state.me = null;
  repaint("profile");
}
