// Pictures for a workspace: its logo through a link, else its emoji.
import { isHttp } from "../plumbing/imagelinks.js";

export const DEFAULT_ICON = "🗂️";

// The logo of a workspace: a picture when there is a link, else its emoji.
// The workspace's name stands beside it, so assistive technology skips it
// (an emoji would otherwise be read out before every name).
export function fillWsAvatar(el, w) {
  const link = w.logo_resolved || (isHttp(w.logo_url) ? w.logo_url : null);
  if (typeof el.setAttribute === "function") el.setAttribute("aria-hidden", "true");
  el.textContent = "";
  if (!link) {
    el.textContent = w.icon || DEFAULT_ICON;
    return;
  }
  const img = globalThis.document.createElement("img");
  img.alt = "";
  img.onerror = () => {
    el.textContent = w.icon || DEFAULT_ICON;
  };
  img.src = link;
  el.appendChild(img);
}
