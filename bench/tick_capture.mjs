// The page's 1-second tick while screenshots are taken. The capture runs on
// the host's UI thread, which also answers the tick's `poll_input`; a long
// capture would make the tick late. The real tracker under a headless
// two-monitor desktop (2 × 2560×1440 side by side) takes a capture every
// 2 s from the page, exactly as the tracker does, while a 1-second tick like
// the engine's calls `poll_input`. Printed: how late each tick finished
// against its schedule (worst and median), and the capture's own time.
// BENCH_TICKS (40) shortens it while developing.
import { launchApp, startSession } from "../tests/e2e/lib/app.mjs";

const TICKS = Number(process.env.BENCH_TICKS || 40);
const LIMIT_MS = 200;

const session = await startSession({ screen: "5120x1440x24" });
let app;
let status = 0;
try {
  session.exec("xrandr", ["--setmonitor", "LEFT", "2560/677x1440/381+0+0", "screen"]);
  session.exec("xrandr", ["--setmonitor", "RIGHT", "2560/677x1440/381+2560+0", "none"]);
  app = await launchApp(session);
  await app.driver.manage().setTimeouts({ script: (TICKS + 30) * 1000 });
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const ticks = arguments[0];
     const api = window.__KELVANE__;
     const late = [], captures = [];
     let n = 0;
     const t0 = performance.now();
     const capture = async () => {
       const s = performance.now();
       try {
         await api.invoke("capture_screenshot", { blockId: "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000",
                                                   capturedAt: new Date().toISOString() });
         captures.push(performance.now() - s);
       } catch (e) { captures.push("error: " + e); }
     };
     const capTimer = setInterval(capture, 2000);
     setTimeout(capture, 500);
     const tick = setInterval(async () => {
       const k = ++n;
       await api.invoke("poll_input");
       late.push(performance.now() - (t0 + k * 1000));
       if (k >= ticks) {
         clearInterval(tick);
         clearInterval(capTimer);
         api.invoke("shot_remove", { blockId: "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000" }).finally(() => done({ late, captures }));
       }
     }, 1000);`,
    TICKS,
  );
  const late = [...r.late].sort((a, b) => a - b);
  const caps = r.captures.filter((c) => typeof c === "number").sort((a, b) => a - b);
  const errors = r.captures.filter((c) => typeof c !== "number");
  const med = (a) => a[Math.floor(a.length / 2)];
  console.log(`tick lateness over ${late.length} ticks with ${caps.length} two-monitor captures (2×2560×1440):`);
  console.log(`  worst ${late[late.length - 1].toFixed(1)} ms, median ${med(late).toFixed(1)} ms (limit ${LIMIT_MS} ms)`);
  console.log(`  capture round trip: median ${med(caps).toFixed(1)} ms, worst ${caps[caps.length - 1].toFixed(1)} ms`);
  if (errors.length) {
    console.log(`  capture errors: ${errors.join("; ")}`);
    status = 1;
  }
  if (late[late.length - 1] > LIMIT_MS) {
    console.log("  FAIL: a tick was more than 200 ms late");
    status = 1;
  }
} finally {
  if (app) await app.stop();
  await session.stop();
}
process.exit(status);
