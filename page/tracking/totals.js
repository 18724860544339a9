// The member's totals for today, this week and this month in the workspace
// on screen: loaded into the state, painted as the three tiles (screens/projectpicker.js).
import { env } from "../plumbing/env.js";
import { state, userId } from "../plumbing/state.js";
import { backendFetch, isOk, readJson } from "../plumbing/backend.js";
import { hmMin } from "../plumbing/format.js";
import { repaint } from "../plumbing/repaint.js";

const sameWs = (a, b) => !!(a && b && a.id === b.id);

// No total of one member can pass the minutes of a whole month tracked
// round the clock; anything above it (or negative, or not a number) is a
// broken answer, shown within sane figures rather than as "1.67e+306h".
export const MAX_TOTAL_MINUTES = 31 * 24 * 60;

const wholeMinutes = (v) => {
  const n = Math.trunc(Number(v));
  return Number.isFinite(n) ? Math.min(Math.max(n, 0), MAX_TOTAL_MINUTES) : 0;
};

// The three tile texts from a totals answer (one row, or a list holding it);
// null when the answer holds no row.
export function totalsTexts(body) {
  const row = Array.isArray(body) ? body[0] : body;
  if (!row || typeof row !== "object") return null;
  return [row.today_minutes, row.week_minutes, row.month_minutes].map((v) => hmMin(wholeMinutes(v)));
}

// The tiles of the last totals loaded for the workspace on screen.
// Loads the member's totals for the workspace on screen into the state.
export async function loadTotals() {
  const w = state.cur;
  if (!w || !userId()) {
    state.totals = ["0h 0m", "0h 0m", "0h 0m"];
    repaint("totals");
    return;
  }
  try {
    const res = await backendFetch("/rest/v1/rpc/my_workspace_totals", { method: "POST", body: { p_workspace: w.id } });
    if (!isOk(res)) return;
    const texts = totalsTexts(await readJson(res, null));
    // Nothing to show, or an answer for a workspace no longer on screen.
    if (!texts || !sameWs(state.cur, w)) return;
    state.totals = texts;
    repaint("totals");
  } catch (e) {
    env.warn("[ws] totals load failed:", e);
  }
}
