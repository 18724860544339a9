// Each workspace's clock in its own time zone, on the tracker screen and in
// every row of the workspace list.
import { env } from "./env.js";
import { state } from "./state.js";
import { $$, $, pad2, setText } from "./ui.js";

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

export function tickClocks() {
  setText($("wsclock"), wsClockStr((state.cur && state.cur.timezone) || "UTC"));
  for (const el of $$(".wsRowClock")) setText(el, wsClockStr(el.dataset.tz));
}
