// The one door from the page's logic to the screen. Logic modules change
// state and then ask for a repaint of the parts they changed; main.js wires
// the painters once at start-up (paint.js). Logic never imports a painter,
// so it runs without a document, and painters only read state. Until the
// painters are wired (and in tests of logic alone) a request paints nothing.
//
// Parts:
//   "tick"    the elapsed counter, the block strip and the now-tracking bar
//   "session" what Start and Stop change: the tracking card, the workspace
//             list's "Tracking" chip, the shot on screen and its age line
//   "shot"    the shot on screen, its age line and the block strip
//   "ago"     the screenshot age line
//   "conn"    the connection pill and the offline note
//   "totals"  the three totals tiles
//   "projects" the project picker
//   "profile" the member's avatar, the account menu's name and the greeting
//             (or the placeholder once nobody is signed in)
//   "update"  the update banner
//   "wslist"  the workspace list: its loading rows, its error, or its rows
//             and search box
import { env } from "./env.js";

let paintParts = () => {};

export function wireRepaint(fn) {
  paintParts = fn;
}

export function repaint(...parts) {
  try {
    paintParts(new Set(parts));
  } catch (e) {
    env.warn("[ui] repaint failed:", e);
  }
}
