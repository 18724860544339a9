// Whole-process cost of tracking: the real tracker signed in to devstack and
// tracking (tick every second, live push every 12 s), against WebKitGTK's
// MiniBrowser without compositing showing the ticking fixture page, in one
// headless desktop. Prints CPU time of each process tree over
// BENCH_CPU_SECONDS (60) and the tracker's PSS before Start and after
// BENCH_TRACK_MINUTES (10) tracked minutes.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuTicks, processTree, pssKiB } from "./lib/proc.mjs";
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, signInThroughForm, startBackend } from "../tests/e2e/lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const CPU_SECONDS = Number(process.env.BENCH_CPU_SECONDS || 60);
const TRACK_MINUTES = Number(process.env.BENCH_TRACK_MINUTES || 10);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const FIXTURE = pathToFileURL(join(ROOT, "tests/fixture-page/index.html")).href;
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const pssMiB = (root) => pssKiB(processTree(root)) / 1024;

async function cpuPercent(root, seconds) {
  const before = cpuTicks(processTree(root));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = cpuTicks(processTree(root));
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return (100 * ticks) / CLK_TCK / s;
}

// The tracker process launched with this data folder (the driver starts it).
function trackerPid(app) {
  const want = `XDG_DATA_HOME=${join(app.dataHome, "data")}`;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("kelvane-tracker")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(want)) return Number(pid);
    } catch {}
  }
  throw new Error("tracker process not found");
}

const devstack = await startBackend();
const session = await startSession();
const home = mkdtempSync(join(tmpdir(), "kelvane-bench-track-"));
let app;
let mini;
try {
  await seedWorld(devstack.admin);
  app = await launchApp(session);
  const p = page(app);
  await signInThroughForm(p, "alice", WORLD.password);
  await agreeToConsent(p);
  await p.waitScreen("s-workspaces");
  await enterWorkspace(app, "Alice Studio");
  await p.waitScreen("s-tracker");
  const pid = trackerPid(app);
  await sleep(10000);
  const pssBefore = pssMiB(pid);
  const idleCpu = await cpuPercent(pid, CPU_SECONDS);

  await p.click("startBtn");
  await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "tracking");
  const started = Date.now();
  await sleep(5000);
  const trackerCpu = await cpuPercent(pid, CPU_SECONDS);
  // PSS at every tracked minute, to tell steady growth from the one-off
  // costs of the block's first screenshot (its code, the audio stack the
  // chime loads) and of the first requests.
  const timeline = [];
  let shotMinute = null;
  for (let minute = 1; minute <= TRACK_MINUTES; minute++) {
    const wait = minute * 60000 - (Date.now() - started);
    if (wait > 0) await sleep(wait);
    timeline.push(pssMiB(pid));
    if (shotMinute === null) {
      const shots = (await devstack.admin.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/rest/v1/screenshots"));
      if (shots.length) shotMinute = minute;
    }
  }
  const pssAfter = timeline[timeline.length - 1];
  const pushes = (await devstack.admin.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/rest/v1/activity_blocks")).length;

  mini = spawn(MINIBROWSER, [FIXTURE], {
    env: { ...process.env, ...session.env, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"), WEBKIT_DISABLE_COMPOSITING_MODE: "1", NO_AT_BRIDGE: "1" },
    stdio: "ignore",
  });
  await sleep(10000);
  const miniCpu = await cpuPercent(mini.pid, CPU_SECONDS);

  const pad = (s, n) => String(s).padEnd(n);
  console.log(`\n${pad("", 44)}${pad(`CPU over ${CPU_SECONDS} s`, 22)}PSS`);
  console.log(`${pad("tracker, tracking (tick 1 s, push 12 s)", 44)}${pad(`${trackerCpu.toFixed(2)} % of a core`, 22)}` +
    `${pssBefore.toFixed(1)} MiB before Start → ${pssAfter.toFixed(1)} MiB after ${TRACK_MINUTES} tracked min (${(pssAfter - pssBefore).toFixed(1)} MiB)`);
  console.log(`${pad("tracker, same screen before Start", 44)}${pad(`${idleCpu.toFixed(2)} % of a core`, 22)}`);
  console.log(`${pad("MiniBrowser, no compositing", 44)}${pad(`${miniCpu.toFixed(2)} % of a core`, 22)}`);
  console.log(`PSS at each tracked minute (MiB): ${timeline.map((v, i) => `${i + 1}: ${v.toFixed(1)}`).join("  ")}`);
  console.log(`the block's screenshot was recorded ${shotMinute === null ? "after the run" : `by minute ${shotMinute}`}`);
  console.log(`live pushes and block sends seen by devstack: ${pushes}`);
  console.log(`tracker CPU ${trackerCpu <= miniCpu ? "at or below" : "ABOVE"} MiniBrowser's; PSS growth ${pssAfter - pssBefore <= 5 ? "within" : "ABOVE"} 5 MiB`);
} finally {
  if (mini) {
    mini.kill("SIGTERM");
    await sleep(500);
  }
  if (app) await app.stop();
  await session.stop();
  await devstack.stop();
  rmSync(home, { recursive: true, force: true });
}
