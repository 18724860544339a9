// Whole-process cost of tracking: the real tracker signed in to devstack and
// tracking (tick every second, live push every 12 s), against WebKitGTK's
// MiniBrowser without compositing showing the ticking fixture page (the
// floor), in one headless desktop, both running throughout: every CPU window
// and every PSS sample covers both at the same moment (shared libraries'
// pages split between them alike). Prints, each with both sides and a
// PASS/ABOVE against its goal:
// - CPU while another window has the focus (the member at work elsewhere),
//   the median of BENCH_UNFOCUSED_WINDOWS (5) windows of
//   BENCH_UNFOCUSED_SECONDS (30) and their spread, with the focused figure
//   (no goal) beside it;
// - CPU with the tracker minimised, and then wholly covered by the other
//   window, against the floor's visible figure of the same windows: median
//   of BENCH_HIDDEN_WINDOWS (3) windows of BENCH_CPU_SECONDS (60);
// - PSS growth from the first tracked minute after the block's first
//   screenshot to minute BENCH_TRACK_MINUTES (20) of the timeline that
//   follows the CPU windows;
// - the whole tree's PSS signed in before Start and while tracking, against
//   the floor's.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuPercents, processTree, pssKiB, trackerPid } from "./lib/proc.mjs";
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";
import { WORLD, openTracker, seedWorld, startBackend } from "../tests/e2e/lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const CPU_SECONDS = Number(process.env.BENCH_CPU_SECONDS || 60);
const TRACK_MINUTES = Number(process.env.BENCH_TRACK_MINUTES || 20);
const UNFOCUSED_WINDOWS = Number(process.env.BENCH_UNFOCUSED_WINDOWS || 5);
const UNFOCUSED_SECONDS = Number(process.env.BENCH_UNFOCUSED_SECONDS || 30);
const HIDDEN_WINDOWS = Number(process.env.BENCH_HIDDEN_WINDOWS || 3);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const FIXTURE = pathToFileURL(join(ROOT, "tests/fixture-page/index.html")).href;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const pssMiB = (root) => pssKiB(processTree(root)) / 1024;

// Brings this X window to the front with the keyboard focus.
function activate(session, id) {
  session.exec("xdotool", ["windowactivate", "--sync", id]);
}

async function windowNamed(session, name) {
  for (let i = 0; i < 100; i++) {
    try {
      return session.exec("xdotool", ["search", "--onlyvisible", "--name", `^${name}$`]).trim().split("\n").pop();
    } catch {
      await sleep(200);
    }
  }
  throw new Error(`no window named ${name}`);
}

const verdict = (ratio, goal) => `${ratio.toFixed(2)}× (goal ≤ ${goal.toFixed(2)}×) ${ratio <= goal ? "PASS" : "ABOVE"}`;

const devstack = await startBackend();
const session = await startSession();
const home = mkdtempSync(join(tmpdir(), "kelvane-bench-track-"));
let app;
let mini;
let other;
try {
  await seedWorld(devstack.admin);
  mini = spawn(MINIBROWSER, [FIXTURE], {
    env: { ...process.env, ...session.env, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"), WEBKIT_DISABLE_COMPOSITING_MODE: "1", NO_AT_BRIDGE: "1" },
    stdio: "ignore",
  });
  // The page keeps its own timers, as the member's tracker does (no test clock).
  app = await launchApp(session, { env: { KELVANE_REAL_CLOCK: "1" } });
  const p = await openTracker(app, "alice", WORLD.password, "Alice Studio");
  const pid = trackerPid(app.dataHome);
  const both = () => [pssMiB(pid), pssMiB(mini.pid)];
  const tracker = await windowNamed(session, "Kelvane Tracker");
  // The floor top left, clear of the tracker (centred) and of the window
  // that covers it below.
  const floorWindow = await windowNamed(session, "Kelvane shell fixture");
  session.exec("xdotool", ["windowmove", "--sync", floorWindow, "0", "0"]);
  session.exec("xdotool", ["windowsize", "--sync", floorWindow, "500", "400"]);
  // Another window for the member's work: the tracker loses the focus to it.
  other = spawn("xterm", ["-geometry", "40x10+600+900", "-title", "other-work"], { env: session.env, stdio: "ignore" });
  const work = await windowNamed(session, "other-work");
  activate(session, tracker);
  await sleep(10000);
  const [pssSignedIn, floorPssSignedIn] = both();
  const [idleCpu, floorIdleCpu] = await cpuPercents([pid, mini.pid], CPU_SECONDS);

  await p.click("startBtn");
  await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "tracking");
  await sleep(5000);
  const [focusedCpu, floorFocusedCpu] = await cpuPercents([pid, mini.pid], CPU_SECONDS);
  activate(session, work);
  await p.waitFor("return !document.hasFocus()", "the focus to leave the tracker");
  await sleep(2000);
  const unfocused = [];
  for (let w = 0; w < UNFOCUSED_WINDOWS; w++) unfocused.push(await cpuPercents([pid, mini.pid], UNFOCUSED_SECONDS));

  // The tracker minimised, then wholly covered by the other window (the
  // floor stays in view beside it), against the floor's visible figure of
  // the same windows of time.
  const x = (...args) => session.exec("xdotool", args);
  x("windowminimize", "--sync", tracker);
  await p.waitFor("return document.hidden", "the minimised page to be hidden");
  await sleep(2000);
  const minimised = [];
  for (let w = 0; w < HIDDEN_WINDOWS; w++) minimised.push(await cpuPercents([pid, mini.pid], CPU_SECONDS));
  activate(session, tracker);
  x("windowmove", "--sync", work, "700", "200");
  x("windowsize", "--sync", work, "520", "700");
  activate(session, work);
  await p.waitFor("return document.hidden", "the covered page to be hidden");
  await sleep(2000);
  const covered = [];
  for (let w = 0; w < HIDDEN_WINDOWS; w++) covered.push(await cpuPercents([pid, mini.pid], CPU_SECONDS));
  x("windowsize", "--sync", work, "250", "140");
  x("windowmove", "--sync", work, "600", "900");
  activate(session, work);
  await p.waitFor("return !document.hidden", "the page to be shown again");
  const started = Date.now();
  // PSS at every tracked minute (the tracker behind the other window), to
  // tell steady growth from the one-off costs of the block's first
  // screenshot (its code, the audio stack the chime loads) and of the first
  // requests.
  const timeline = [];
  let shotMinute = null;
  let floorPss = 0;
  for (let minute = 1; minute <= TRACK_MINUTES; minute++) {
    const wait = minute * 60000 - (Date.now() - started);
    if (wait > 0) await sleep(wait);
    const [ours, floor] = both();
    timeline.push(ours);
    floorPss = floor;
    if (shotMinute === null) {
      const shots = (await devstack.admin.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/rest/v1/screenshots"));
      if (shots.length) shotMinute = minute;
    }
  }
  const pssTracking = timeline[timeline.length - 1];
  const pushes = (await devstack.admin.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/rest/v1/activity_blocks")).length;

  const cpu = (v) => `${v.toFixed(2)} % of a core`;
  const mib = (v) => `${v.toFixed(1)} MiB`;
  console.log(`\nfloor: MiniBrowser without compositing on the ticking fixture, beside the tracker; CPU windows of ${CPU_SECONDS} s`);
  console.log(`PSS at each tracked minute (MiB): ${timeline.map((v, i) => `${i + 1}: ${v.toFixed(1)}`).join("  ")}`);
  console.log(`the block's screenshot was recorded ${shotMinute === null ? "after the run" : `by minute ${shotMinute}`}; live pushes and block sends: ${pushes}`);
  const sideBySide = (name, windows, goal, seconds = CPU_SECONDS) => {
    const ratios = windows.map(([a, b]) => a / b);
    const order = ratios.map((_, i) => i).sort((a, b) => ratios[a] - ratios[b]);
    const [a, b] = windows[order[Math.floor((order.length - 1) / 2)]];
    console.log(
      `${name}, ${windows.length} windows of ${seconds} s side by side: ` +
        windows.map(([u, f], i) => `${u.toFixed(2)} vs ${f.toFixed(2)} (${ratios[i].toFixed(2)}×)`).join("; ") +
        ` % of a core; spread ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}×`,
    );
    console.log(`${name} (median window): ${cpu(a)} vs floor ${cpu(b)}: ${verdict(a / b, goal)}`);
  };
  sideBySide("CPU tracking, another window focused", unfocused, 1.5, UNFOCUSED_SECONDS);
  sideBySide("CPU tracking, minimised, vs the floor visible", minimised, 0.4);
  sideBySide("CPU tracking, wholly covered, vs the floor visible", covered, 0.4);
  console.log(`CPU tracking, tracker focused (no goal): ${cpu(focusedCpu)} vs floor ${cpu(floorFocusedCpu)}: ${(focusedCpu / floorFocusedCpu).toFixed(2)}×`);
  console.log(`CPU signed in before Start (no goal): ${cpu(idleCpu)} vs floor ${cpu(floorIdleCpu)}: ${(idleCpu / floorIdleCpu).toFixed(2)}×`);
  if (shotMinute !== null && shotMinute < TRACK_MINUTES) {
    const growth = pssTracking - timeline[shotMinute - 1];
    console.log(
      `PSS growth from minute ${shotMinute} (first screenshot) to minute ${TRACK_MINUTES}: ${mib(timeline[shotMinute - 1])} → ${mib(pssTracking)}, ` +
        `${growth.toFixed(1)} MiB (goal ≤ 1.0 MiB) ${growth <= 1 ? "PASS" : "ABOVE"}`,
    );
  } else {
    console.log("PSS growth after the first screenshot: not measured (no screenshot before the last minute)");
  }
  console.log(`PSS signed in, before Start: ${mib(pssSignedIn)} vs floor ${mib(floorPssSignedIn)}: ${verdict(pssSignedIn / floorPssSignedIn, 1.2)}`);
  console.log(`PSS tracking, minute ${TRACK_MINUTES}: ${mib(pssTracking)} vs floor ${mib(floorPss)}: ${verdict(pssTracking / floorPss, 1)}`);
} finally {
  if (other) other.kill("SIGTERM");
  if (mini) {
    mini.kill("SIGTERM");
    await sleep(500);
  }
  if (app) await app.stop();
  await session.stop();
  await devstack.stop();
  rmSync(home, { recursive: true, force: true });
}
