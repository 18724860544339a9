// Memory over many tracked blocks: the real tracker (the automation build)
// signed in to devstack and tracking, its clock moved on ten minutes at a
// time by the page's test clock, so a working day's blocks, each with its
// screenshot, pass in minutes. After each block: every process's private
// memory (what keeps growing when something leaks; shared library pages
// only move with what else runs) and the page's script heap after its last
// full collection (JavaScriptCore's own GC log). Prints each block's line
// and the growth from the first block's end to the last, per process.
// BENCH_BLOCKS (12) sets the number of blocks.
import { readFileSync } from "node:fs";
import { processTree, trackerPid } from "./lib/proc.mjs";
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";
import { WORLD, openTracker, seedWorld, startBackend } from "../tests/e2e/lib/page.mjs";

const BLOCKS = Number(process.env.BENCH_BLOCKS || 12);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// Private (anonymous) memory of each process of the tree, in MiB, by name.
function privateMiB(root) {
  const out = {};
  for (const pid of processTree(root)) {
    try {
      const name = { "kelvane-tracker": "host", WebKitWebProces: "web", WebKitNetworkPr: "network" }[
        readFileSync(`/proc/${pid}/comm`, "utf8").trim()
      ];
      const kb = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss_Anon:\s+(\d+) kB/m);
      if (name && kb) out[name] = (out[name] || 0) + Number(kb[1]) / 1024;
    } catch {}
  }
  return out;
}

// The live size of the script heap after the newest full collection, in KB.
function scriptHeapKB(output) {
  let full = false;
  let visited = null;
  let last = null;
  for (const line of output.split("\n")) {
    if (!line.includes("GC")) continue;
    if (/FullCollection/.test(line)) full = true;
    const v = line.match(/ v=(\d+)kb/);
    if (v) visited = Number(v[1]);
    if (/GC END/.test(line)) {
      if (full && visited) last = visited;
      full = false;
      visited = null;
    }
  }
  return last;
}

const devstack = await startBackend();
const session = await startSession();
let app;
try {
  await seedWorld(devstack.admin);
  app = await launchApp(session, { env: { JSC_logGC: "basic" } });
  const p = await openTracker(app, "alice", WORLD.password, "Alice Studio");
  const pid = trackerPid(app.dataHome);
  await app.driver.manage().setTimeouts({ script: 300000 });
  const advance = async (ms) => {
    const r = await app.driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1];" +
        "window.__kelvaneTest.advance(arguments[0], { step: 1000 }).then(() => done(null), (e) => done(String(e)))",
      ms,
    );
    if (r !== null) throw new Error(`the test clock refused: ${r}`);
  };
  const shots = async () =>
    (await devstack.admin.requests()).filter((r) => r.method === "POST" && r.path.startsWith("/rest/v1/screenshots")).length;
  const line = (what, m) =>
    `${what.padEnd(10)}${["host", "web", "network"].map((k) => `${k} ${(m[k] || 0).toFixed(1).padStart(6)}`).join("  ")}` +
    `  script heap ${scriptHeapKB(app.output()) ?? "—"} KB`;

  await p.run("window.__kelvaneTest.setRandom(0.5)");
  await sleep(5000);
  console.log("private memory (MiB) of each process after each block; the page's script heap after its last full GC");
  console.log(line("signed in", privateMiB(pid)));
  await p.click("startBtn");
  await p.waitText("tkState", "Tracking");
  const rows = [];
  for (let block = 1; block <= BLOCKS; block++) {
    await advance(600000);
    for (let i = 0; i < 60 && (await shots()) < block; i++) await sleep(500);
    await sleep(3000);
    const m = privateMiB(pid);
    rows.push(m);
    console.log(line(`block ${block}`, m));
  }
  const first = rows[0];
  const last = rows[rows.length - 1];
  console.log(
    `growth from block 1 to block ${BLOCKS}: ` +
      ["host", "web", "network"].map((k) => `${k} ${((last[k] || 0) - (first[k] || 0)).toFixed(1)} MiB`).join(", "),
  );
} finally {
  if (app) await app.stop();
  await session.stop();
  await devstack.stop();
}
