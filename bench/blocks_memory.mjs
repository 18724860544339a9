// Memory over a working day: the real tracker (the automation build) signed
// in to devstack and tracking, its clock moved on ten minutes at a time by
// the page's test clock, so a ten-hour day's 60 blocks, each with its
// screenshot, pass in minutes. After each block: the whole tree's PSS, every
// process's private memory (what keeps growing when something leaks; shared
// library pages only move with what else runs) and the page's script heap
// after its last full collection (JavaScriptCore's own GC log). Prints the
// curve, block by block, and the goals from the end of block 2 (the one-off
// costs of the first screenshot and requests are paid by then) to the last:
// the tree's PSS growth ≤ 2 MiB, the host's private memory and the script
// heap flat (their least-squares trend over those blocks ≤ 0.5 MiB).
// BENCH_BLOCKS (60) sets the number of blocks.
import { readFileSync } from "node:fs";
import { processTree, pssKiB, trackerPid } from "./lib/proc.mjs";
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";
import { WORLD, openTracker, seedWorld, startBackend } from "../tests/e2e/lib/page.mjs";

const BLOCKS = Number(process.env.BENCH_BLOCKS || 60);
const FROM_BLOCK = 2;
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
    `${what.padEnd(10)}PSS ${m.pss.toFixed(1).padStart(6)}  ` +
    `${["host", "web", "network"].map((k) => `${k} ${(m[k] || 0).toFixed(1).padStart(6)}`).join("  ")}` +
    `  script heap ${m.heap ?? "—"} KB`;
  const measure = () => ({ ...privateMiB(pid), pss: pssKiB(processTree(pid)) / 1024, heap: scriptHeapKB(app.output()) });

  await p.run("window.__kelvaneTest.setRandom(0.5)");
  await sleep(5000);
  console.log("the tree's PSS and each process's private memory (MiB) after each block; the page's script heap after its last full GC");
  console.log(line("signed in", measure()));
  await p.click("startBtn");
  await p.waitText("tkState", "Tracking");
  const rows = [];
  for (let block = 1; block <= BLOCKS; block++) {
    await advance(600000);
    for (let i = 0; i < 60 && (await shots()) < block; i++) await sleep(500);
    await sleep(3000);
    const m = measure();
    rows.push(m);
    console.log(line(`block ${block}`, m));
  }
  const first = rows[0];
  const last = rows[rows.length - 1];
  console.log(
    `growth from block 1 to block ${BLOCKS}: ` +
      ["host", "web", "network"].map((k) => `${k} ${((last[k] || 0) - (first[k] || 0)).toFixed(1)} MiB`).join(", "),
  );
  if (BLOCKS <= FROM_BLOCK) {
    console.log(`the goals need more than ${FROM_BLOCK} blocks (BENCH_BLOCKS)`);
  } else {
    const span = rows.slice(FROM_BLOCK - 1);
    const from = span[0];
    const growth = last.pss - from.pss;
    console.log(
      `tree PSS growth from the end of block ${FROM_BLOCK} to the end of block ${BLOCKS}: ${from.pss.toFixed(1)} → ${last.pss.toFixed(1)} MiB, ` +
        `${growth.toFixed(1)} MiB (goal ≤ 2.0 MiB) ${growth <= 2 ? "PASS" : "ABOVE"}`,
    );
    // The least-squares line through the blocks' values, end to end: one
    // late or early collection moves it little.
    const trend = (values) => {
      const n = values.length;
      const mx = (n - 1) / 2;
      const my = values.reduce((a, v) => a + v, 0) / n;
      let sxy = 0;
      let sxx = 0;
      values.forEach((v, i) => {
        sxy += (i - mx) * (v - my);
        sxx += (i - mx) ** 2;
      });
      return sxx ? (sxy / sxx) * (n - 1) : 0;
    };
    const flat = (name, values, unit, limit) => {
      const t = trend(values);
      console.log(
        `${name} from block ${FROM_BLOCK} to block ${BLOCKS}: ${values[0].toFixed(1)} → ${values.at(-1).toFixed(1)} ${unit}, ` +
          `trend ${t >= 0 ? "+" : ""}${t.toFixed(2)} ${unit} (goal flat: ≤ ${limit} ${unit}) ${t <= limit ? "PASS" : "ABOVE"}`,
      );
    };
    // PSS splits shared pages among every process that maps them, so other
    // WebKit programs starting or ending on the machine move it by tens of
    // MiB; the tree's private memory is ours alone.
    const priv = (r) => (r.host || 0) + (r.web || 0) + (r.network || 0);
    console.log(
      `tree private memory from block ${FROM_BLOCK} to block ${BLOCKS} (no goal; what PSS would show on a quiet machine): ` +
        `${priv(from).toFixed(1)} → ${priv(last).toFixed(1)} MiB, ${(priv(last) - priv(from)).toFixed(1)} MiB`,
    );
    flat("host private memory", span.map((r) => r.host || 0), "MiB", 0.5);
    const heaps = span.map((r) => r.heap).filter((v) => typeof v === "number");
    if (heaps.length === span.length) flat("script heap", heaps.map((v) => v / 1024), "MiB", 0.5);
    else console.log("script heap: no full collection logged for some blocks; not judged");
  }
} finally {
  if (app) await app.stop();
  await session.stop();
  await devstack.stop();
}
