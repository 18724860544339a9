// Reliability soak of the page's tracker and sync engines against a real
// devstack (not a test: it prints a figure). A simulated 10-hour day on the
// page's fake clock: input every second, a 5-minute network outage every
// hour, a 60-second access-token lifetime, and a restart halfway (the window
// closed with Stop, the page started again from its spool and local storage,
// tracking started again). Afterwards the sum of `duration_seconds` on
// devstack must equal the seconds the engine credited, with every block id
// there exactly once.
//
//   node --import ./tests/unit/setup.mjs bench/soak-tracking.mjs [--hours 10]
//
// Needs build/bin/kelvane-devstack (make build). Takes a few minutes.
import { parseArgs } from "node:util";
import { seedTeam, startDevstack, TEAM } from "../tests/devstack/harness.mjs";
import { devstackWorld, signInAlice } from "../tests/unit/support/devstack-world.mjs";
import { state } from "../src/js/state.js";
import { startTracking, stopTracking } from "../src/js/engine.js";
import { initLocalDb, loadPendingSessions, startSyncTimers, syncAll } from "../src/js/sync.js";
import { startWatchdog } from "../src/js/token.js";

const { values } = parseArgs({ options: { hours: { type: "string", default: "10" } } });
const HOURS = Number(values.hours);
const HOUR = 3600000;
const OUTAGE = 5 * 60000;

const ds = await startDevstack();
const t0 = Date.now();
try {
  await seedTeam(ds.admin);
  await ds.admin.settings({ access_token_lifetime: 60 });

  let credited = 0;
  let outages = 0;
  let spool = null;
  let storage = null;
  const halves = [Math.floor(HOURS / 2) * HOUR, (HOURS - Math.floor(HOURS / 2)) * HOUR];

  let clock = Date.now();
  for (const [i, span] of halves.entries()) {
    // A fresh page: memory gone; the spool and local storage kept.
    const { fake, w } = devstackWorld(ds, { now: clock });
    if (spool) w.spool = spool;
    if (storage) for (const [k, v] of storage) fake.store.set(k, v);
    await signInAlice(ds);
    loadPendingSessions();
    await initLocalDb();
    const stopSync = startSyncTimers();
    startWatchdog();
    await syncAll();
    await startTracking();
    await w.idle();
    const start = fake.time;
    await w.run(span, async () => {
      const into = (fake.time - start) % HOUR;
      const down = into >= 20 * 60000 && into < 20 * 60000 + OUTAGE;
      if (down && !w.down) outages++;
      w.down = down;
    });
    w.down = false;
    credited += state.secs;
    await stopTracking(true);
    await w.idle();
    // The graceful close gives the upload up to 4 s; run the rhythms a
    // little longer before the restart so the numbers below are final.
    await w.run(i === halves.length - 1 ? 3 * 60000 : 4000);
    stopSync();
    spool = w.spool;
    storage = new Map(fake.store);
    clock = fake.time + 60000;
    fake.timers.clear();
  }

  const rows = await ds.admin.rows("activity_blocks", `user_id=eq.${TEAM.alice}`);
  const ids = rows.map((r) => r.id);
  const sum = rows.reduce((s, r) => s + r.duration_seconds, 0);
  const spooled = [...spool.values()];
  const missing = spooled.filter((b) => !ids.includes(b.id)).length;
  const incomplete = rows.filter((r) => !r.is_complete).length;
  const sessions = await ds.admin.rows("tracking_sessions", `user_id=eq.${TEAM.alice}`);
  const ok = sum === credited && new Set(ids).size === ids.length && missing === 0 && incomplete === 0;
  console.log(`soak: ${HOURS} h on the fake clock, ${outages} outages of 5 min, 60-s tokens, restart halfway`);
  console.log(`  engine credited      ${credited} s`);
  console.log(`  devstack holds       ${sum} s in ${rows.length} block(s) (${new Set(ids).size} distinct ids)`);
  console.log(`  spool blocks         ${spooled.length} (${spooled.filter((b) => b.synced).length} synced), missing on devstack: ${missing}`);
  console.log(`  incomplete blocks    ${incomplete}; sessions ${sessions.length} (${sessions.filter((s) => s.ended_at).length} closed)`);
  console.log(`  result               ${ok ? "every credited second landed exactly once" : "MISMATCH"}`);
  console.log(`  real time            ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  process.exitCode = ok ? 0 : 1;
} finally {
  await ds.stop();
}
