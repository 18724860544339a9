// Entering a workspace's tracker screen: its name, role and logo, the focus
// field, the timer and tracking card, the shot, the strip, the totals and
// the project picker.
import { env } from "../plumbing/env.js";
import { state, viewingTracked } from "../plumbing/state.js";
import { $, fmt, paintNowBar, paintTrackState, renderStrip, show } from "./ui.js";
import { loadProjects } from "../tracking/projects.js";
import { setTiles } from "./projectpicker.js";
import { loadTotals } from "../tracking/totals.js";
import { paintAgo, paintCurShot } from "./shotview.js";
import { fillWsAvatar } from "./avatars.js";
import { pickShownShot } from "../shots/shots.js";
import { tickClocks } from "./wsclock.js";

export function enterWs(w) {
  state.cur = w;
  const name = $("tkName");
  if (name) name.textContent = w.name;
  const role = $("tkRole");
  if (role) role.textContent = w.role === "owner" ? "Owner" : "Member";
  const av = $("tkAv");
  if (av) fillWsAvatar(av, w);

  const tracked = viewingTracked();
  const focus = $("focusIn");
  if (focus) focus.value = tracked ? state.focus || "" : env.storage.getItem("kelvane_focus_" + w.id) || "";
  const elapsed = $("elapsed");
  if (elapsed) elapsed.textContent = tracked ? fmt(state.secs) : "00:00:00";
  paintTrackState(tracked ? "on" : "ready");

  pickShownShot();
  paintCurShot();
  paintAgo();
  renderStrip();

  setTiles("…", "…", "…");
  loadTotals();
  loadProjects(w);

  show("s-tracker");
  tickClocks();
  paintNowBar();
}

export function openTracked() {
  if (!state.running || !state.trackWs) return;
  const w = state.WS.find((x) => x.id === state.trackWs.id) || state.trackWs;
  enterWs(w);
}
