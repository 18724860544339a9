// Runs inside scripts/with-test-session (see startup.sh). For each program:
// one warm-up launch, BENCH_RUNS launches timed from exec to the page's
// DOMContentLoaded, then one launch held for 10 s + BENCH_CPU_SECONDS to read
// PSS and CPU time of the whole process tree from /proc. The fixture page
// reports its DOMContentLoaded to a local listener; the product page (the
// real tracker, start-up time only) is timed the same way from the host's
// start-up trace (KELVANE_STARTUP_TRACE), which also gives the host's own
// milestones: where its start-up time goes. The idle CPU goal is then read
// with the host and MiniBrowser without compositing running side by side,
// over BENCH_IDLE_WINDOWS (3) windows of BENCH_CPU_SECONDS: one program's
// window at a time drifted by half and more with the machine's own state
// from one minute to the next, both ways. MiniBrowser without compositing
// loads the same product page files (build/page) from a local HTTP server, with
// one added line that reports DOMContentLoaded the way the host's trace does.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { cpuPercents, processTree, pssKiB } from "./lib/proc.mjs";
import { PAGE_URL, servePageFiles } from "./lib/pagefiles.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = resolve(ROOT, process.env.BUILD || "build");
const RUNS = Number(process.env.BENCH_RUNS || 10);
const CPU_SECONDS = Number(process.env.BENCH_CPU_SECONDS || 60);
const SETTLE_SECONDS = 10;
const IDLE_WINDOWS = Number(process.env.BENCH_IDLE_WINDOWS || 3);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const PAGE = pathToFileURL(join(ROOT, "tests/fixture-page/index.html")).href;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const TRACE = { KELVANE_STARTUP_TRACE: "1" };
const programs = [
  { name: "kelvane-tracker host", file: join(BUILD, "tests/kelvane-tracker-fixture"), args: [], env: TRACE },
  { name: "MiniBrowser", file: MINIBROWSER, args: [PAGE], env: {} },
  {
    name: "MiniBrowser, no compositing",
    file: MINIBROWSER,
    args: [PAGE],
    env: { WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
  },
];
// The product page, timed at start-up only (it has no fixture twin in
// MiniBrowser). It starts without a backend: the page shows sign-in.
const product = {
  name: "kelvane-tracker product page",
  file: join(BUILD, "bin/kelvane-tracker"),
  args: [],
  env: TRACE,
  dclFromTrace: true,
};

// The same product page in MiniBrowser: the page files of this build,
// served below /page/.
const PAGE_DIR = join(BUILD, "page");
const productInMini = {
  name: "MiniBrowser, no compositing, product page",
  file: MINIBROWSER,
  args: [PAGE_URL],
  env: { WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
};
// The fixture page and the product page in MiniBrowser report
// DOMContentLoaded (epoch ms) here.
let waiting = null;
const server = await servePageFiles(PAGE_DIR, (t) => {
  if (waiting) waiting(t);
});

async function launch(program, home) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_AT_BRIDGE: "1",
    ...program.env,
  };
  let fromTrace = null;
  const loaded = new Promise((resolveLoad, reject) => {
    const timer = setTimeout(() => reject(new Error(`${program.name}: no DOMContentLoaded in 30 s`)), 30000);
    const done = (t) => {
      clearTimeout(timer);
      resolveLoad(t);
    };
    if (program.dclFromTrace) fromTrace = done;
    else
      waiting = (t) => {
        waiting = null;
        done(t);
      };
  });
  const started = Date.now();
  const startedMonoUs = process.hrtime.bigint() / 1000n;
  const traced = "KELVANE_STARTUP_TRACE" in program.env;
  const child = spawn(program.file, program.args, { env, stdio: ["ignore", "ignore", traced ? "pipe" : "ignore"] });
  // Milestones in ms after exec: "kelvane-startup <name> <monotonic µs> <cpu µs>".
  const milestones = {};
  if (traced) {
    let text = "";
    child.stderr.on("data", (d) => {
      text += d;
      let nl;
      while ((nl = text.indexOf("\n")) >= 0) {
        const line = text.slice(0, nl);
        text = text.slice(nl + 1);
        const mark = line.match(/^kelvane-startup (\S+) (\d+) \d+$/);
        if (mark) milestones[mark[1]] ??= Number(BigInt(mark[2]) - startedMonoUs) / 1000;
        const dcl = line.match(/^kelvane-startup-dcl ([\d.]+)$/);
        if (dcl && fromTrace) fromTrace(Number(dcl[1]));
      }
    });
  }
  const exited = new Promise((r) => child.on("exit", r));
  const dcl = await loaded;
  return { child, exited, startupMs: Math.round(dcl - started), milestones };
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
const sideBySide = [];  // [host %, floor %] per idle window
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Start-up runs are interleaved across the programs, so a change in the
// machine's load during the benchmark weighs on all of them alike.
const timed = [...programs, product, productInMini];
const homes = timed.map(() => mkdtempSync(join(tmpdir(), "kelvane-bench-")));
const startups = timed.map(() => []);
const milestones = timed.map(() => []);
try {
  for (const [i, program] of timed.entries()) await stop(await launch(program, homes[i]));  // warm-up
  for (let run = 0; run < RUNS; run++) {
    for (const [i, program] of timed.entries()) {
      const launched = await launch(program, homes[i]);
      startups[i].push(launched.startupMs);
      milestones[i].push(launched.milestones);
      await stop(launched);
    }
  }

  for (const [i, program] of programs.entries()) {
    const run = await launch(program, homes[i]);
    await sleep(SETTLE_SECONDS * 1000);
    const pss = pssKiB(processTree(run.child.pid));
    const [cpuPercent] = await cpuPercents([run.child.pid], CPU_SECONDS);
    await stop(run);
    const result = {
      name: program.name,
      startupMs: median(startups[i]),
      pssMiB: pss / 1024,
      cpuPercent,
    };
    results.push(result);
    console.log(
      `${result.name}: start-up runs ${startups[i].join(" ")} ms; PSS ${result.pssMiB.toFixed(1)} MiB; ` +
        `CPU ${result.cpuPercent.toFixed(2)} %`,
    );
  }

  // The idle goal, side by side: both trees in the same windows of time.
  const pair = [0, 2].map((i) => ({ program: programs[i], home: homes[i] }));
  const running = [];
  try {
    for (const { program, home } of pair) running.push(await launch(program, home));
    await sleep(SETTLE_SECONDS * 1000);
    for (let w = 0; w < IDLE_WINDOWS; w++) {
      sideBySide.push(await cpuPercents(running.map((run) => run.child.pid), CPU_SECONDS));
    }
  } finally {
    for (const run of running) await stop(run);
  }
} finally {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
await server.close();

const pad = (s, n) => String(s).padEnd(n);
console.log("");
console.log(`${pad("program", 44)}${pad("exec→DOMContentLoaded", 24)}${pad(`PSS ${SETTLE_SECONDS} s after load`, 22)}CPU over ${CPU_SECONDS} s`);
for (const r of results) {
  console.log(
    `${pad(r.name, 44)}${pad(`${r.startupMs.toFixed(0)} ms (median of ${RUNS})`, 24)}` +
      `${pad(`${r.pssMiB.toFixed(1)} MiB`, 22)}${r.cpuPercent.toFixed(2)} % of a core`,
  );
}
const [ours, , reference] = results;
const verdict = (a, b) => (a <= b ? "at or below" : "ABOVE");
const productMs = median(startups[timed.indexOf(product)]);
const productMiniMs = median(startups[timed.indexOf(productInMini)]);
console.log(
  `${pad(productInMini.name, 44)}${pad(`${productMiniMs.toFixed(0)} ms (median of ${RUNS})`, 24)}` +
    `runs ${startups[timed.indexOf(productInMini)].join(" ")} ms`,
);
console.log(
  `${pad(product.name, 44)}${pad(`${productMs.toFixed(0)} ms (median of ${RUNS})`, 24)}` +
    `runs ${startups[timed.indexOf(product)].join(" ")} ms`,
);
// The host's milestones (median ms after exec), fixture page and product page.
for (const i of [0, timed.indexOf(product)]) {
  const names = Object.keys(milestones[i][0] ?? {});
  const line = names.map((n) => `${n} ${median(milestones[i].map((m) => m[n] ?? NaN)).toFixed(0)}`).join(", ");
  if (line) console.log(`  ${timed[i].name} milestones (ms after exec): ${line}`);
}
console.log(
  `\nhost vs MiniBrowser without compositing: startup ${(ours.startupMs / reference.startupMs).toFixed(2)}× ` +
    `(${verdict(ours.startupMs, reference.startupMs)}), ` +
    `PSS ${verdict(ours.pssMiB, reference.pssMiB)}, CPU ${verdict(ours.cpuPercent, reference.cpuPercent)}`,
);
const goal = (name, a, b, unit, limit) => {
  const ratio = a / b;
  console.log(`${name}: ${a.toFixed(2)} ${unit} vs ${b.toFixed(2)} ${unit}: ${ratio.toFixed(2)}× (goal ≤ ${limit.toFixed(2)}×) ${ratio <= limit ? "PASS" : "ABOVE"}`);
};
goal(`product page exec→DOMContentLoaded, tracker vs MiniBrowser without compositing (median of ${RUNS})`, productMs, productMiniMs, "ms", 1);
const ratios = sideBySide.map(([a, b]) => a / b);
console.log(
  `idle CPU side by side, ${CPU_SECONDS}-s windows (host vs MiniBrowser without compositing): ` +
    sideBySide.map(([a, b], w) => `${a.toFixed(2)} % vs ${b.toFixed(2)} % (${ratios[w].toFixed(2)}×)`).join("; "),
);
// The window with the median ratio (the lower middle one of an even count).
const order = ratios.map((_, w) => w).sort((x, y) => ratios[x] - ratios[y]);
const mid = sideBySide[order[Math.floor((order.length - 1) / 2)]] ?? [NaN, NaN];
goal(`idle CPU, host on the ticking fixture vs MiniBrowser without compositing (side by side, median of ${IDLE_WINDOWS} windows)`, mid[0], mid[1], "% of a core", 1.05);
