// Reliability soak of the page's tracker and sync engines against a real
// devstack (not a test: it prints a figure). A simulated 10-hour day on the
// page's fake clock: input every second, a 5-minute network outage every
// hour, a 60-second access-token lifetime, every hour a live push answered
// late across its block's finish and three requests that never answer (a
// token refresh, a block send and a session send, each given up at its
// deadline), and a restart halfway (the window closed with Stop, the page
// started again from its spool and local storage, tracking started again). Afterwards the sum of `duration_seconds` on
// devstack must equal the seconds the engine credited, with every block id
// there exactly once.
//
//   node --import ./tests/unit/setup.mjs bench/soak-tracking.mjs [--hours 10]
//
// Needs build/bin/kelvane-devstack (make build). Takes a few minutes.
import { parseArgs } from "node:util";
import { seedTeam, startDevstack, TEAM } from "../tests/devstack/harness.mjs";
import { devstackWorld, signInAlice } from "../tests/unit/support/devstack-world.mjs";
import { state } from "../page/plumbing/state.js";
import { pushLiveBlock, startTracking, stopTracking } from "../page/tracking/engine.js";
import { initLocalDb, loadPendingSessions, startSyncTimers, syncAll } from "../page/tracking/sync.js";
import { startWatchdog } from "../page/account/token.js";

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
  let delayed = 0;
  let hung = 0;
  const MIN = 60000;
  const hang = (method, path) => {
    hung++;
    return ds.admin.fault({ method, path, count: 1, action: "hang", hang_ms: 15000 });
  };
  // Minute marks of each hour: what goes wrong there.
  const faults = new Map([
    // a live push held back by devstack while its block rolls over
    [40 * MIN - 1000, async () => {
      delayed++;
      await ds.admin.fault({ method: "POST", path: "/rest/v1/activity_blocks", count: 1, action: "delay", delay_ms: 800 });
      pushLiveBlock();
    }],
    [33 * MIN, () => hang("POST", "/auth/v1/token")],
    [45 * MIN, () => hang("POST", "/rest/v1/activity_blocks")],
    // the session row goes when it changes: a new focus, sent into a hang
    [52 * MIN, async () => {
      await hang("POST", "/rest/v1/tracking_sessions");
      if (state.sessionRow) {
        state.sessionRow.focus = `focus ${hung}`;
        state.sessionRow.dirty = true;
      }
    }],
  ]);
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
    let patientAgain = 0;
    await w.run(span, async () => {
      const into = (fake.time - start) % HOUR;
      const down = into >= 20 * 60000 && into < 20 * 60000 + OUTAGE;
      if (down && !w.down) outages++;
      w.down = down;
      const fault = faults.get(into);
      if (fault) {
        await fault();
        // A hung request is the page's deadline's to end, on the fake clock.
        w.patience = 20;
        patientAgain = fake.time + 40000;
      }
      if (patientAgain && fake.time >= patientAgain) {
        w.patience = 2000;
        patientAgain = 0;
      }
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
  const left = await ds.admin.faults();
  const unmet = (Array.isArray(left) ? left : left.faults || []).filter((f) => f.remaining > 0).length;
  const ok = sum === credited && new Set(ids).size === ids.length && missing === 0 && incomplete === 0;
  console.log(`soak: ${HOURS} h on the fake clock, ${outages} outages of 5 min, 60-s tokens, restart halfway`);
  console.log(`  late and hung        ${delayed} live push(es) answered after the roll-over, ${hung} request(s) never answered (${unmet} fault(s) unmet)`);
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
