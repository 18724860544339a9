// Each workspace's clock in its own time zone, on the tracker screen and in
// every row of the workspace list.
import { env } from "../plumbing/env.js";
import { state } from "../plumbing/state.js";
import { $, pad2, setText } from "./ui.js";

// Minutes east of UTC for zones written like "UTC+5:30", "UTC-0:30" or
// "utc+0530"; a zone given by name shows UTC time.
export function wsOffsetMinutes(tz) {
  if (!tz) return 0;
  const m = /UTC\s*([+-])(\d{1,2})(?::?(\d{2}))?/i.exec(String(tz));
  if (!m) return 0;
  const mins = Number(m[2]) * 60 + (m[3] ? Number(m[3]) : 0);
  return m[1] === "-" ? -mins : mins;
}

export function wsParts(d, tz) {
  const s = new Date(d.getTime() + wsOffsetMinutes(tz) * 60000);
  return {
    year: s.getUTCFullYear(),
    month: s.getUTCMonth(),
    day: s.getUTCDate(),
    hours: s.getUTCHours(),
    minutes: s.getUTCMinutes(),
    weekday: s.getUTCDay(),
  };
}

export function wsClockStr(tz) {
  const p = wsParts(new Date(env.now()), tz);
  return `${pad2(p.hours)}:${pad2(p.minutes)}`;
}

// The list's row clocks the member can see. The tick touches only these, so
// its cost each second doesn't grow with the list; a row scrolled into view
// is brought up to date at once. Without an observer every rendered clock
// counts as seen (the list renders a bounded number of rows).
const seenClocks = new Set();
let observer = null;

function onClocksSeen(entries) {
  for (const e of entries) {
    if (e.isIntersecting) {
      seenClocks.add(e.target);
      setText(e.target, wsClockStr(e.target.dataset.tz));
    } else {
      seenClocks.delete(e.target);
    }
  }
}

// Called with the clocks of a freshly rendered list; forgets the old ones.
export function watchRowClocks(clocks) {
  if (observer) observer.disconnect();
  observer = null;
  seenClocks.clear();
  const Observer = globalThis.IntersectionObserver;
  if (typeof Observer !== "function") {
    for (const el of clocks) seenClocks.add(el);
    return;
  }
  observer = new Observer(onClocksSeen);
  for (const el of clocks) observer.observe(el);
}

export function tickClocks() {
  setText($("wsclock"), wsClockStr((state.cur && state.cur.timezone) || "UTC"));
  for (const el of seenClocks) setText(el, wsClockStr(el.dataset.tz));
}
