// What the whole-process benchmarks read about a process tree from /proc:
// its processes, their proportional set size and their CPU time.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The process and all its descendants.
export function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return out;
}

export function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch {}
  }
  return total;
}

export function cpuTicks(pids) {
  const ticks = new Map();
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));  // utime + stime
    } catch {}
  }
  return ticks;
}

// The tracker process launched with this data folder (the WebDriver driver
// starts it, so it is no child of ours).
export function trackerPid(dataHome) {
  const want = `XDG_DATA_HOME=${dataHome}/data`;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("kelvane-tracker")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(want)) return Number(pid);
    } catch {}
  }
  throw new Error("tracker process not found");
}

// CPU of each of these process trees over the same `seconds`, in % of a
// core: side by side, both see the same load of the machine.
export async function cpuPercents(roots, seconds) {
  const before = roots.map((root) => cpuTicks(processTree(root)));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = roots.map((root) => cpuTicks(processTree(root)));
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  return after.map((ticksNow, i) => {
    let ticks = 0;
    for (const [pid, t] of ticksNow) ticks += t - (before[i].get(pid) ?? 0);
    return (100 * ticks) / CLK_TCK / s;
  });
}
