// What the whole-process benchmarks read about a process tree from /proc:
// its processes, their proportional set size and their CPU time.
import { readFileSync, readdirSync } from "node:fs";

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
