// Formatting of times and text, with no document: the logic builds its
// toasts and questions with these, and the painters share them.
import { env } from "./env.js";

export function pad2(n) {
  return String(n).padStart(2, "0");
}

// Whole seconds as h:mm:ss with at least two digits per part (100:00:00 for 100 hours).
export function fmt(t) {
  const s = Math.max(0, Math.floor(Number(t) || 0));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

// An epoch-ms moment as the member's locale writes a time of day: the hour
// as a number and two-digit minutes ("2:05 PM", "14:05").
export function localClock(ms) {
  const opts = { hour: "numeric", minute: "2-digit" };
  try {
    return new Date(ms).toLocaleTimeString(env.locale(), opts);
  } catch {
    return new Date(ms).toLocaleTimeString(undefined, opts);
  }
}

// Whole minutes as "{h}h {m}m".
export function hmMin(mins) {
  const m = Math.max(0, Math.floor(Number(mins) || 0));
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}

// Text made safe to put into HTML (element content and double-quoted attributes).
export function esc(s) {
  if (s === null || s === undefined) return "";
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
