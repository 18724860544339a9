// The real app with its window on a headless sway (GDK's Wayland backend),
// against devstack. Input goes through the compositor: wtype's virtual
// keyboard and our test client's virtual pointer. With no input devices to
// read, the app counts through the compositor's idle notifications, so the
// quarters show where input was injected and where it was not. The block's
// shot at Stop comes from the compositor's screen copy.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchApp, startSession } from "./lib/app.mjs";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, waitRows, signInThroughForm, startBackend } from "./lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.BUILD ? resolve(ROOT, process.env.BUILD) : join(ROOT, "build");
const POINTER_CLIENT = join(BUILD, "tests/wayland_test_client");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A headless sway beside the test's desktop; answers the environment its
// clients need and a stop().
async function startSway() {
  const holder = `echo "__SWAY__ $XDG_RUNTIME_DIR $WAYLAND_DISPLAY"; cat >/dev/null`;
  const child = spawn(join(ROOT, "scripts/with-sway-session"), ["--", "bash", "-c", holder], {
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.on("exit", r));
  const [runtime, socket] = await new Promise((resolveEnv, reject) => {
    const timer = setTimeout(() => reject(new Error(`sway did not start: ${err}`)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/__SWAY__ (\S+) (\S+)\n/);
      if (!m) return;
      clearTimeout(timer);
      resolveEnv([m[1], m[2]]);
    });
    child.on("exit", (code) => reject(new Error(`sway ended (${code}): ${err}`)));
  });
  const ipc = readdirSync(runtime).find((f) => f.startsWith("sway-ipc."));
  return {
    // Clients run as root reach the sway user's socket through its full path.
    display: join(runtime, socket),
    swaymsg: (...args) => execFileSync("swaymsg", ["-s", join(runtime, ipc), ...args], { encoding: "utf8", timeout: 10000 }),
    env: { ...process.env, XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: socket },
    async stop() {
      child.stdin.end();
      const done = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)]);
      if (!done) {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }
    },
  };
}

// `seconds` of input through the compositor: the pointer client moves all
// along; a Shift press and release every half second (a modifier, so the
// focused page receives no text and no button is activated).
async function injectInput(sway, seconds) {
  const pointer = spawn(POINTER_CLIENT, ["pointer", String(seconds)], { env: sway.env, stdio: "ignore" });
  const pointerDone = new Promise((r) => pointer.on("exit", r));
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    execFileSync("wtype", ["-M", "shift", "-m", "shift"], { env: sway.env, timeout: 10000 });
    await sleep(500);
  }
  assert.equal(await pointerDone, 0, "the pointer client");
}

// A JPEG's colour in a word, with room for its compression.
function colourName(srgb) {
  const [r, g, b] = srgb.match(/\d+/g).map(Number);
  if (r > 200 && g < 60 && b < 60) return "red";
  if (b > 200 && r < 60 && g < 60) return "blue";
  if (r < 80 && g < 80 && b < 80) return "dark";
  return srgb;
}

// Width, height and the colours at a point on the tracker's window, one on
// the first output's background and one on the second output.
function describeImage(jpeg) {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-wl-shot-"));
  try {
    const file = join(dir, "image.jpg");
    writeFileSync(file, jpeg);
    return execFileSync("convert", [file, "-format", "%w %h %[pixel:p{160,120}] %[pixel:p{600,120}] %[pixel:p{1000,300}]", "info:"], {
      encoding: "utf8",
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The tracker's window in sway's tree: where sway put it and how it is
// decorated.
function trackerView(sway) {
  const find = (node) => {
    if (node.name === "Kelvane Tracker" && node.pid) return node;
    for (const child of [...(node.nodes || []), ...(node.floating_nodes || [])]) {
      const found = find(child);
      if (found) return found;
    }
    return null;
  };
  return find(JSON.parse(sway.swaymsg("-t", "get_tree")));
}

// The colours of some points of the first output, as grim copies it.
function firstOutputPixels(sway, points) {
  const dir = mkdtempSync(join(tmpdir(), "kelvane-wl-grim-"));
  try {
    const file = join(dir, "out.png");
    execFileSync("grim", ["-o", "HEADLESS-1", file], { env: sway.env, timeout: 10000 });
    const format = points.map(([x, y]) => `%[pixel:p{${x},${y}}]`).join(" ");
    return execFileSync("convert", [file, "-format", format, "info:"], { encoding: "utf8" }).trim().split(" ");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("on sway, injected input marks its quarters and the shot at Stop uploads", async () => {
  const session = await startSession();
  const cleanups = [() => session.stop()];
  try {
    const sway = await startSway();
    cleanups.unshift(() => sway.stop());
    const devstack = await startBackend();
    cleanups.unshift(() => devstack.stop());
    await seedWorld(devstack.admin);
    // No GDK_BACKEND: on a Wayland session the window is a Wayland surface
    // even with the X display beside it.
    const app = await launchApp(session, { env: { WAYLAND_DISPLAY: sway.display } });
    cleanups.unshift(() => app.stop());

    const p = page(app);
    await p.waitScreen("s-login", 30000);
    // A native Wayland window that decorates itself: sway draws no title bar,
    // and the window's first rows are the page's own bar.
    const view = trackerView(sway);
    assert.equal(view?.border, "csd", JSON.stringify(view));
    assert.equal(view.deco_rect.height, 0);
    // Named as its desktop file, so docks and task lists find its icon.
    assert.equal(view.app_id, "com.kelvane.tracker");
    // Right of the title bar's badge and left of its buttons: the bar alone.
    const across = view.rect.x + Math.round(view.rect.width * 0.7);
    const [top, inBar, below] = firstOutputPixels(sway, [
      [across, view.rect.y + 1],
      [across, view.rect.y + 20],
      [across, view.rect.y + 200],
    ]);
    assert.equal(top, inBar, "the window's first row is the page's bar");
    assert.notEqual(inBar, below, "the bar is not the page's body");
    // Wayland gives clients no global positions: a move answers without
    // error and leaves the placement to sway; the window reports its
    // monitor's corner, where the clamp leaves it be.
    assert.deepEqual(await app.call("window.setPosition", { x: 10, y: 700 }), { ok: null });
    assert.deepEqual(await app.call("window.outerSize"), { ok: { width: 384, height: 600 } });
    const monitor = (await app.call("window.currentMonitor")).ok;
    assert.deepEqual(
      { position: monitor.position, size: monitor.size, scaleFactor: monitor.scaleFactor },
      { position: { x: 0, y: 0 }, size: { width: 640, height: 480 }, scaleFactor: 1 },
    );
    assert.deepEqual(trackerView(sway).rect, view.rect);
    assert.deepEqual((await app.call("window.setPosition", { x: "10" })).errorType, "string");
    // The desktop's notice lies along the window's bottom, and the page
    // ends above it: nothing of the page is hidden under the notice (the
    // consent boxes and button were, with the guide above them).
    const end = Date.now() + 10000;
    while (!app.output().includes("This is a Wayland session") && Date.now() < end) await sleep(200);
    let viewport = 600;
    while ((viewport = await p.run("return window.innerHeight")) === 600 && Date.now() < end) await sleep(100);
    assert.ok(viewport >= 300 && viewport < 600, `the page is ${viewport} px tall beside the notice`);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces", 60000);
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    await p.waitText("connText", "Connected");
    // The block's random shot moment at 594 s: the shot is taken at Stop.
    await p.run("window.__kelvaneTest.setRandom(arguments[0])", 0.99);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    const started = Date.now();

    // Input in the first three quarters, none in the fourth, input again
    // in the next minute's first and none after it; some seconds' margin
    // at every edge.
    await injectInput(sway, 40);
    await sleep(Math.max(0, started + 63000 - Date.now()));
    await injectInput(sway, 7);
    await sleep(Math.max(0, started + 78000 - Date.now()));
    await p.click("startBtn");
    await p.waitText("tkState", "Stopped");

    const [block] = await waitRows(
      devstack,
      "activity_blocks",
      `user_id=eq.${WORLD.alice}&session_id=not.is.null`,
      (r) => r.length === 1 && r[0].is_complete,
      "the complete block",
    );
    const minutes = typeof block.minutes === "string" ? JSON.parse(block.minutes) : block.minutes;
    assert.ok(block.duration_seconds >= 70 && block.duration_seconds <= 90, `${block.duration_seconds} s`);
    assert.deepEqual(
      minutes.slice(0, 2).map((m) => m.q),
      [
        [1, 1, 1, 0],
        [1, 0, 0, 0],
      ],
      JSON.stringify(minutes.slice(0, 2)),
    );
    // Idle notices say that input happened, not how much of which kind.
    assert.deepEqual([minutes[0].m, minutes[0].k], [0, 0]);
    assert.deepEqual(minutes[5], { m: 0, k: 0, q: [0, 0, 0, 0] });

    const shots = await waitRows(devstack, "screenshots", `block_id=eq.${block.id}`, (r) => r.length === 1, "the shot's row");
    assert.equal(shots[0].image_path, `${block.id}/image.jpg`);
    const objects = (await devstack.admin.objects("screenshots")).map((o) => o.name).sort();
    assert.deepEqual(objects, [`${block.id}/image.jpg`, `${block.id}/thumb.jpg`]);
    // The picture is sway's desktop, not the X display beside it.
    const alice = (await devstack.api.login("alice", WORLD.password)).access_token;
    const image = await devstack.api.get(`/storage/v1/object/screenshots/${block.id}/image.jpg`, { token: alice });
    assert.equal(image.status, 200);
    const [width, height, ...colours] = describeImage(image.buffer).trim().split(" ");
    // Both outputs side by side in physical pixels (640x480 and 800x600);
    // the tracker's dark page on the first, red beside it, blue on the second.
    assert.deepEqual([width, height], ["1440", "600"]);
    assert.deepEqual(colours.map(colourName), ["dark", "red", "blue"], colours.join(" "));
    assert.deepEqual(app.pageErrors(), []);
  } finally {
    for (const stop of cleanups) await stop();
  }
});
