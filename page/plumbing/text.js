// What the page takes from backend lists before it shows anything: names
// cut to a length a row can show, without the bidirectional controls that
// let a name read as another; ids the page can key on; colours that are
// only colours. The backend's data is not trusted to be sane — a single
// 50 MB name or a `url(...)` colour must cost nothing and fetch nothing.
// DOM-free, so every list's loader can call it.

export const ELLIPSIS = "…";

// Longest name shown, in characters: the backend's own limit for workspace
// and project names, so real data is never cut.
export const NAME_MAX = 200;

// The most of an outside error text that is shown; real ones are a
// sentence.
export const ERROR_TEXT_MAX = 300;

// Longest id kept: ids are UUIDs; anything far longer is not one of ours.
export const ID_MAX = 128;

// Embedding, override and isolate controls, the directional marks and the
// Arabic letter mark.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function stripBidi(s) {
  return String(s).replace(BIDI_CONTROLS, "");
}

const isHighSurrogate = (c) => c.length === 1 && c >= "\uD800" && c <= "\uDBFF";

// A text from data as it may be shown: strings and numbers only, bidi
// controls removed, at most `max` characters (code points; a cut one ends in
// "…"). Of a huge text only the first 4 × `max` UTF-16 units are looked at.
export function cleanText(v, max = NAME_MAX) {
  if (typeof v !== "string" && typeof v !== "number") return "";
  let text = String(v);
  // Enough for `max` characters even when each is a surrogate pair and some
  // bidi controls are dropped.
  const look = max * 4;
  const long = text.length > look;
  if (long) text = text.slice(0, look);
  text = stripBidi(text);
  const chars = Array.from(text);
  // The slice may have split a pair at its end.
  if (long && chars.length && isHighSurrogate(chars[chars.length - 1])) chars.pop();
  if (!long && chars.length <= max) return text;
  return chars.slice(0, Math.max(0, max - 1)).join("") + ELLIPSIS;
}

// An id the page can key on: a non-empty string of sane length.
export function usableId(v) {
  return typeof v === "string" && v.length > 0 && v.length <= ID_MAX;
}

// The entries of a backend list that have a usable id; anything that is
// not a list gives none.
export function withIds(list) {
  return Array.isArray(list) ? list.filter((e) => e && typeof e === "object" && usableId(e.id)) : [];
}

// A link from data, or null when it is not a text or longer than any real
// one (the backend keeps links to 2 048 characters).
export function cleanLink(v) {
  return typeof v === "string" && v && v.length <= 2048 ? v : null;
}

const HEX_COLOR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const COLOR_FUNC = /^(rgba?|hsla?)\(([^()]*)\)$/i;
const COLOR_ARG = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:%|deg)?$/i;

// A colour from data as a CSS background: hex, or rgb()/hsl() with plain
// numbers; anything else (a url(), var(), an expression) gives the fallback,
// so a colour can never make the page fetch or read anything.
export function cssColor(v, fallback) {
  if (typeof v !== "string" || v.length > 64) return fallback;
  const c = v.trim();
  if (HEX_COLOR.test(c)) return c;
  const f = COLOR_FUNC.exec(c);
  if (!f) return fallback;
  const args = f[2].trim().split(/\s*[,/]\s*|\s+/);
  return (args.length === 3 || args.length === 4) && args.every((a) => COLOR_ARG.test(a)) ? c : fallback;
}

// "131072" as "131,072", the same on every machine.
export const count = (n) => Number(n).toLocaleString("en-US");
