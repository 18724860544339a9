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
//   "clocks"  the workspace clocks (once a second)
import { env } from "./env.js";

let paintParts = () => {};
// Whether nobody can see the page, and a way to hear once it is seen again;
// the screen side supplies them (paint.js).
let screen = { hidden: () => false, whenShown: () => () => {} };

export function wireRepaint(fn, visibility) {
  paintParts = fn;
  if (visibility) screen = visibility;
}

function paint(parts) {
  try {
    paintParts(parts);
  } catch (e) {
    env.warn("[ui] repaint failed:", e);
  }
}

// A hidden page (its window minimised or covered) paints nothing: nobody
// sees it, and every write would cost the engine a rendering update once it
// is shown. The parts asked for meanwhile are painted together when the page
// is shown again; painters only read state, so that picture is the same.
let held = null; // { parts, forget }

function release() {
  if (!held) return new Set();
  const { parts, forget } = held;
  held = null;
  forget();
  return parts;
}

export function repaint(...parts) {
  let hidden = false;
  try {
    hidden = screen.hidden() === true;
  } catch {
    /* paint as usual */
  }
  if (hidden) {
    if (!held) {
      held = { parts: new Set(), forget: () => {} };
      held.forget = screen.whenShown(() => paint(release()));
    }
    for (const p of parts) held.parts.add(p);
    return;
  }
  const all = release();
  for (const p of parts) all.add(p);
  paint(all);
}
