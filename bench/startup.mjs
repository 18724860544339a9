// Runs inside scripts/with-test-session (see startup.sh). For each program:
// one warm-up launch, BENCH_RUNS launches timed from exec to the page's
// DOMContentLoaded (reported by the page to a local listener), then one
// launch held for 10 s + BENCH_CPU_SECONDS to read PSS and CPU time of the
// whole process tree from /proc.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuTicks, processTree, pssKiB } from "./lib/proc.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = resolve(ROOT, process.env.BUILD || "build");
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CPU_SECONDS = Number(process.env.BENCH_CPU_SECONDS || 60);
const SETTLE_SECONDS = 10;
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const PAGE = pathToFileURL(join(ROOT, "tests/fixture-page/index.html")).href;
const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const programs = [
  { name: "kelvane-tracker host", file: join(BUILD, "tests/kelvane-tracker-fixture"), args: [], env: {} },
  { name: "MiniBrowser", file: MINIBROWSER, args: [PAGE], env: {} },
  {
    name: "MiniBrowser, no compositing",
    file: MINIBROWSER,
    args: [PAGE],
    env: { WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
  },
];

// The fixture page reports DOMContentLoaded (its Date.now()) here.
let waiting = null;
const server = createServer((req, res) => {
  const t = Number(new URL(req.url, "http://x").searchParams.get("t"));
  res.writeHead(204).end();
  if (waiting && t) waiting(t);
});
await new Promise((r) => server.listen(54399, "127.0.0.1", r));

async function launch(program, home) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_AT_BRIDGE: "1",
    ...program.env,
  };
  const loaded = new Promise((resolveLoad, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program.name}: no DOMContentLoaded in 30 s`)), 30000);
    waiting = (t) => {
      clearTimeout(timer);
      waiting = null;
      resolveLoad(t);
    };
  });
  const started = Date.now();
  const child = spawn(program.file, program.args, { env, stdio: "ignore" });
  const exited = new Promise((r) => child.on("exit", r));
  const dcl = await loaded;
  return { child, exited, startupMs: dcl - started };
}

// Ends the program and waits until its whole tree is gone, so the next
// launch starts alone (the tracker would otherwise hand over to it).
async function stop(run) {
  const tree = processTree(run.child.pid);
  run.child.kill("SIGTERM");
  await Promise.race([run.exited, sleep(5000)]);
  for (let i = 0; i < 50; i++) {
    const alive = tree.filter((pid) => {
      try {
        process.kill(pid, 0);
        return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1][0] !== "Z";
      } catch {
        return false;
      }
    });
    if (alive.length === 0) return;
    if (i === 30) for (const pid of alive) process.kill(pid, "SIGKILL");
    await sleep(100);
  }
}

const results = [];
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Start-up runs are interleaved across the programs, so a change in the
// machine's load during the benchmark weighs on all of them alike.
const homes = programs.map(() => mkdtempSync(join(tmpdir(), "kelvane-bench-")));
const startups = programs.map(() => []);
try {
  for (const [i, program] of programs.entries()) await stop(await launch(program, homes[i]));  // warm-up
  for (let run = 0; run < RUNS; run++) {
    for (const [i, program] of programs.entries()) {
      const launched = await launch(program, homes[i]);
      startups[i].push(launched.startupMs);
      await stop(launched);
    }
  }

  for (const [i, program] of programs.entries()) {
    const run = await launch(program, homes[i]);
    await sleep(SETTLE_SECONDS * 1000);
    const pss = pssKiB(processTree(run.child.pid));
    const before = cpuTicks(processTree(run.child.pid));
    const t0 = process.hrtime.bigint();
    await sleep(CPU_SECONDS * 1000);
    const after = cpuTicks(processTree(run.child.pid));
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    let ticks = 0;
    for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
    await stop(run);
    const result = {
      name: program.name,
      startupMs: median(startups[i]),
      pssMiB: pss / 1024,
      cpuPercent: (100 * ticks) / CLK_TCK / seconds,
    };
    results.push(result);
    console.log(
      `${result.name}: start-up runs ${startups[i].join(" ")} ms; PSS ${result.pssMiB.toFixed(1)} MiB; ` +
        `CPU ${result.cpuPercent.toFixed(2)} %`,
    );
  }
} finally {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
server.close();

const pad = (s, n) => String(s).padEnd(n);
console.log("");
console.log(`${pad("program", 30)}${pad("exec→DOMContentLoaded", 24)}${pad(`PSS ${SETTLE_SECONDS} s after load`, 22)}CPU over ${CPU_SECONDS} s`);
for (const r of results) {
  console.log(
    `${pad(r.name, 30)}${pad(`${r.startupMs.toFixed(0)} ms (median of ${RUNS})`, 24)}` +
      `${pad(`${r.pssMiB.toFixed(1)} MiB`, 22)}${r.cpuPercent.toFixed(2)} % of a core`,
  );
}
const [ours, , reference] = results;
const verdict = (a, b) => (a <= b ? "at or below" : "ABOVE");
console.log(
  `\nhost vs MiniBrowser without compositing: startup ${verdict(ours.startupMs, reference.startupMs)}, ` +
    `PSS ${verdict(ours.pssMiB, reference.pssMiB)}, CPU ${verdict(ours.cpuPercent, reference.cpuPercent)}`,
);
