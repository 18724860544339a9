// The tracker beside the browser-based trackers members would otherwise
// install: Debian's Chromium in app mode (`--app`, a fresh profile of its
// own, no extensions) showing the same page files of this build, served over
// local HTTP (bench/lib/pagefiles.mjs), in the same headless desktop and the
// same run. Prints, each with both sides and PASS/ABOVE:
// - start-up, exec → the page's DOMContentLoaded, median of BENCH_RUNS (10)
//   launches of each, interleaved (the tracker from its start-up trace),
//   with MiniBrowser without compositing on the same files beside them (the
//   engine's own start-up, no goal);
// - the whole process tree's PSS signed in to devstack on the tracker
//   screen, read side by side BENCH_SETTLE_SECONDS (10) after both got there.
// Chromium signs in through the page's own form: a small proxy answers the
// website's endpoints on localhost:3000 (where a page that is not the
// installed app sends them) from devstack.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer, request } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import WebSocket from "ws";
import { processTree, pssKiB, trackerPid } from "./lib/proc.mjs";
import { PAGE_URL, servePageFiles } from "./lib/pagefiles.mjs";
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";
import { BACKEND_PORT, WORLD, openTracker, seedWorld, startBackend } from "../tests/e2e/lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = resolve(ROOT, process.env.BUILD || "build");
const RUNS = Number(process.env.BENCH_RUNS || 10);
const SETTLE_SECONDS = Number(process.env.BENCH_SETTLE_SECONDS || 10);
const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const DEVTOOLS_PORT = 54398;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Chromium as members run it: app mode, a profile of its own, nothing of
// Google's background services. As root it refuses to start with its sandbox.
function chromiumArgs(profile, devtools = false) {
  return [
    `--app=${PAGE_URL}`,
    `--user-data-dir=${profile}`,
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : []),
    ...(devtools ? [`--remote-debugging-port=${DEVTOOLS_PORT}`] : []),
  ];
}

// The website's endpoints for a page that is not the installed app, on
// localhost:3000, passed on to devstack.
function websiteProxy() {
  const server = createServer((req, res) => {
    const out = request(
      { host: "127.0.0.1", port: BACKEND_PORT, path: req.url, method: req.method, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    out.on("error", () => res.writeHead(502).end());
    req.pipe(out);
  });
  return new Promise((r) => server.listen({ port: 3000, host: "::", ipv6Only: false }, () => r(server)));
}

let dclWaiting = null;
const pages = await servePageFiles(join(BUILD, "page"), (t) => {
  if (dclWaiting) dclWaiting(t);
});
const proxy = await websiteProxy();
const devstack = await startBackend();
const session = await startSession();
const homes = [];
const home = () => {
  const h = mkdtempSync(join(tmpdir(), "kelvane-bench-browsers-"));
  homes.push(h);
  return h;
};

function envFor(h) {
  return {
    ...process.env,
    ...session.env,
    XDG_DATA_HOME: join(h, "data"),
    XDG_CACHE_HOME: join(h, "cache"),
    XDG_CONFIG_HOME: join(h, "config"),
    NO_AT_BRIDGE: "1",
  };
}

// Ends a program's whole tree and waits until it is gone.
async function stopTree(child) {
  const tree = processTree(child.pid);
  child.kill("SIGTERM");
  for (let i = 0; i < 60; i++) {
    const alive = tree.filter((pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    });
    if (!alive.length) return;
    if (i === 30) for (const pid of alive) process.kill(pid, "SIGKILL");
    await sleep(100);
  }
}

// One launch, timed from exec to the page's DOMContentLoaded.
async function launchTimed(kind, h) {
  const started = Date.now();
  let child;
  const dcl = new Promise((resolveDcl, reject) => {
    const timer = setTimeout(() => reject(new Error(`${kind}: no DOMContentLoaded in 30 s`)), 30000);
    const done = (t) => {
      clearTimeout(timer);
      resolveDcl(t);
    };
    if (kind === "tracker") {
      child = spawn(join(BUILD, "bin/kelvane-tracker"), [], {
        env: { ...envFor(h), KELVANE_STARTUP_TRACE: "1" },
        stdio: ["ignore", "ignore", "pipe"],
      });
      let text = "";
      child.stderr.on("data", (d) => {
        text += d;
        const m = text.match(/^kelvane-startup-dcl ([\d.]+)$/m);
        if (m) done(Number(m[1]));
      });
    } else {
      dclWaiting = (t) => {
        dclWaiting = null;
        done(t);
      };
      child =
        kind === "chromium"
          ? spawn(CHROMIUM, chromiumArgs(join(h, "profile")), { env: envFor(h), stdio: "ignore" })
          : spawn(MINIBROWSER, [PAGE_URL], { env: { ...envFor(h), WEBKIT_DISABLE_COMPOSITING_MODE: "1" }, stdio: "ignore" });
    }
  });
  try {
    return Math.round((await dcl) - started);
  } finally {
    await stopTree(child);
  }
}

// A page of Chromium's, driven through its DevTools protocol: evaluates
// expressions in the page and answers their values.
async function devtoolsPage() {
  let target;
  for (let i = 0; i < 100 && !target; i++) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${DEVTOOLS_PORT}/json`)).json();
      target = list.find((t) => t.type === "page" && t.url.startsWith(PAGE_URL.replace("index.html", "")));
    } catch {}
    if (!target) await sleep(200);
  }
  if (!target) throw new Error("Chromium's page did not come up");
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((r, j) => {
    ws.once("open", r);
    ws.once("error", j);
  });
  let id = 0;
  const waiting = new Map();
  ws.on("message", (data) => {
    const msg = JSON.parse(data);
    if (waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  const run = (expression) =>
    new Promise((r, j) => {
      const n = ++id;
      waiting.set(n, (msg) => {
        if (msg.error || msg.result.exceptionDetails) j(new Error(JSON.stringify(msg.error || msg.result.exceptionDetails)));
        else r(msg.result.result.value);
      });
      ws.send(JSON.stringify({ id: n, method: "Runtime.evaluate", params: { expression, awaitPromise: true, returnByValue: true } }));
    });
  const waitFor = async (expression, what) => {
    for (let i = 0; i < 150; i++) {
      if (await run(expression)) return;
      await sleep(200);
    }
    throw new Error(`Chromium: timed out waiting for ${what}`);
  };
  return { run, waitFor, close: () => ws.close() };
}

// Sign-in, consent and the tracker screen of Alice's studio, through the
// page's own controls.
async function signInChromium(p) {
  const screen = (id) => `document.querySelector('.screen.on')?.id === '${id}'`;
  await p.waitFor(screen("s-login"), "the sign-in screen");
  await p.run(`(() => {
    const set = (id, v) => { const e = document.getElementById(id); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); };
    set('tag', 'alice'); set('pw', ${JSON.stringify(WORLD.password)});
    document.getElementById('loginBtn').click(); })()`);
  await p.waitFor(screen("s-consent"), "the consent screen");
  await p.waitFor("document.querySelectorAll('#policy h3').length > 0", "the guide");
  await p.run("(() => { const b = document.getElementById('policy'); b.scrollTop = b.scrollHeight; b.dispatchEvent(new Event('scroll')); })()");
  await p.waitFor("!document.getElementById('ck1').disabled", "the consent boxes");
  await p.run("document.getElementById('ck1').click(); document.getElementById('ck2').click();");
  await p.waitFor("!document.getElementById('agreeBtn').disabled", "the agree button");
  await p.run("document.getElementById('agreeBtn').click()");
  await p.waitFor(screen("s-workspaces"), "the workspace screen");
  await p.waitFor(
    "[...document.querySelectorAll('#wsList .wsrow')].some((r) => r.querySelector('.nm').textContent === 'Alice Studio')",
    "the workspace rows",
  );
  await p.run("[...document.querySelectorAll('#wsList .wsrow')].find((r) => r.querySelector('.nm').textContent === 'Alice Studio').click()");
  await p.waitFor(`${screen("s-tracker")} && document.getElementById('tcard').getAttribute('aria-busy') === 'false'`, "the tracker screen");
}

const verdict = (ratio, goal) => `${ratio.toFixed(2)}× (goal ≤ ${goal.toFixed(2)}×) ${ratio <= goal ? "PASS" : "ABOVE"}`;
let app;
let chromium;
try {
  await seedWorld(devstack.admin);

  // Start-up: one warm-up launch each, then RUNS of each, interleaved.
  // MiniBrowser without compositing on the same files: the engine's own
  // start-up, for reference.
  const kinds = ["tracker", "chromium", "minibrowser"];
  const kindHomes = Object.fromEntries(kinds.map((k) => [k, home()]));
  const times = Object.fromEntries(kinds.map((k) => [k, []]));
  for (const k of kinds) await launchTimed(k, kindHomes[k]);
  for (let run = 0; run < RUNS; run++) for (const k of kinds) times[k].push(await launchTimed(k, kindHomes[k]));

  // PSS signed in, both on the tracker screen at the same time.
  app = await launchApp(session);
  await openTracker(app, "alice", WORLD.password, "Alice Studio");
  const ours = trackerPid(app.dataHome);
  const chromiumProfile = join(home(), "profile");
  chromium = spawn(CHROMIUM, chromiumArgs(chromiumProfile, true), { env: envFor(homes.at(-1)), stdio: "ignore" });
  const cp = await devtoolsPage();
  await signInChromium(cp);
  cp.close();
  await sleep(SETTLE_SECONDS * 1000);
  const samples = [];
  for (let i = 0; i < 5; i++) {
    samples.push([pssKiB(processTree(ours)) / 1024, pssKiB(processTree(chromium.pid)) / 1024]);
    await sleep(1000);
  }
  const pss = [median(samples.map((s) => s[0])), median(samples.map((s) => s[1]))];
  const chromiumProcesses = processTree(chromium.pid).length;

  const [t, c] = [median(times.tracker), median(times.chromium)];
  console.log(`Chromium: ${CHROMIUM} in app mode, a fresh profile, the page files of ${join(BUILD, "page")} over local HTTP`);
  console.log(
    `start-up runs (ms): tracker ${times.tracker.join(" ")}; Chromium ${times.chromium.join(" ")}; ` +
      `MiniBrowser without compositing (the engine's own, no goal) ${times.minibrowser.join(" ")}, median ${median(times.minibrowser)}`,
  );
  console.log(`start-up exec→DOMContentLoaded, tracker vs Chromium --app (median of ${RUNS}): ${t} ms vs ${c} ms: ${verdict(t / c, 0.8)}`);
  console.log(
    `PSS signed in on the tracker screen, tracker tree vs Chromium --app tree (${chromiumProcesses} processes): ` +
      `${pss[0].toFixed(1)} MiB vs ${pss[1].toFixed(1)} MiB: ${verdict(pss[0] / pss[1], 0.6)}`,
  );
} finally {
  if (chromium) await stopTree(chromium);
  if (app) await app.stop();
  await session.stop();
  await devstack.stop();
  await pages.close();
  await new Promise((r) => proxy.close(r));
  for (const h of homes) rmSync(h, { recursive: true, force: true });
}
