// The screenshot on the tracker screen: the picture, the Delete button and
// the age line. Painters only: shots.js picks which shot belongs there (this
// session's last shot while the tracked workspace is shown, else the one
// remembered for the workspace on screen).
import { state } from "../plumbing/state.js";
import { $, ago, esc, setText } from "./ui.js";
import { canDeleteLastShot, shownIsLast } from "../shots/shots.js";

const NO_SHOT_TEXT = "One screenshot at a random moment in each block";

// The shot the logic picked for the screen (shots.js, pickShownShot).
export function paintCurShot() {
  paintShot(state.shownShot ? state.shownShot.thumb : null);
}

export function paintShot(dataUrl) {
  const safe = typeof dataUrl === "string" && dataUrl.startsWith("data:image/") ? dataUrl : null;
  const box = $("shotImg");
  if (box) {
    box.innerHTML = safe
      ? `<img src="${esc(safe)}" alt="Last screenshot">`
      : `<svg class="ic" aria-hidden="true"><use href="#i-camera"></use></svg><span>${NO_SHOT_TEXT}</span>`;
  }
  // With a picture the box is the button that enlarges it; without one it
  // does nothing, and what it says is what it is called.
  const button = $("shotBox");
  if (button && typeof button.setAttribute === "function") {
    if (safe) {
      button.setAttribute("aria-label", "Enlarge screenshot");
      button.removeAttribute("aria-disabled");
    } else {
      button.removeAttribute("aria-label");
      button.setAttribute("aria-disabled", "true");
    }
  }
  const big = $("shotBig");
  if (big) big.innerHTML = safe ? `<img src="${esc(safe)}" alt="Screenshot">` : "";
  const del = $("shotDel");
  if (del) {
    const live = !!safe && shownIsLast() && canDeleteLastShot() && !state.shotDeleting;
    del.hidden = !safe;
    del.disabled = !!state.shotDeleting;
    del.classList.toggle("off", !live);
    del.title = live ? "Delete this screenshot" : "Its block is complete — delete it in My Activity on the web";
  }
}

// The age line under the picture and in the overlay.
export function paintAgo() {
  const has = state.shotAt !== null && state.shotAt !== undefined;
  setText($("shotAgo"), has ? ago(state.shotAt) : "—");
  if (has) setText($("shotBigAgo"), "Captured " + ago(state.shotAt));
}
