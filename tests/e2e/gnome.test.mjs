// The real app on a headless GNOME Shell (scripts/with-gnome-session, with
// the tracker's Shell extension from the build tree), against devstack.
// The app, its WebDriver and the test's windows run inside the Shell's PID
// namespace as the Shell's user, as a member's programs would: the portals
// answer only their own user's programs. Input goes through Mutter's
// RemoteDesktop (gnome_remote_input), so the quarters show where it was
// injected; the focused window is a test client with a desktop entry, which
// the extension tells; the block's shot at Stop comes through the ScreenCast
// portal, whose one question (GNOME's "Screen Share" chooser) the test
// answers with two clicks.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { chownSync, existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchApp } from "./lib/app.mjs";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, waitRows, signInThroughForm, startBackend } from "./lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.BUILD ? resolve(ROOT, process.env.BUILD) : join(ROOT, "build");
const TEST_CLIENT = join(BUILD, "tests/wayland_test_client");
const REMOTE_INPUT = join(BUILD, "tests/gnome_remote_input");
const SHELL_USER = "kelvane-gnome";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const children = (pid) =>
  readFileSync(`/proc/${pid}/task/${pid}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number);

// The headless Shell; answers its session's environment, a command prefix
// that runs a program inside it as its user, and a stop().
async function startGnome() {
  const holder = `echo __GNOME__; env | grep -E '^(WAYLAND_DISPLAY|XDG_[A-Z_]*|DBUS_[A-Z_]*|HOME)='; echo __END__; cat >/dev/null`;
  const child = spawn(join(ROOT, "scripts/with-gnome-session"), ["--data-dir", join(BUILD, "share"), "--", "bash", "-c", holder], {
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const exited = new Promise((r) => child.on("exit", r));
  const env = await new Promise((resolveEnv, reject) => {
    const timer = setTimeout(() => reject(new Error(`GNOME Shell did not start: ${err}`)), 60000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/__GNOME__\n([\s\S]*?)__END__\n/);
      if (!m) return;
      clearTimeout(timer);
      resolveEnv(Object.fromEntries(m[1].trim().split("\n").map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)])));
    });
    child.on("exit", (code) => reject(new Error(`with-gnome-session ended (${code}): ${err}`)));
  });
  // with-gnome-session → unshare → the namespace's first process.
  const [unshare] = children(child.pid);
  const [init] = children(unshare);
  const asRoot = process.getuid() === 0;
  const wrap = [
    "nsenter", "--target", String(init), "--pid", "--mount", "--",
    ...(asRoot ? ["setpriv", `--reuid=${SHELL_USER}`, `--regid=${SHELL_USER}`, "--init-groups", "--"] : []),
  ];
  return {
    env: { ...process.env, ...env, DISPLAY: "" },
    wrap,
    // A folder of the Shell's user inside its runtime folder.
    folder(name) {
      const dir = join(env.XDG_RUNTIME_DIR, name);
      mkdirSync(dir, { recursive: true });
      if (asRoot) {
        const uid = Number(execFileSync("id", ["-u", SHELL_USER], { encoding: "utf8" }));
        const gid = Number(execFileSync("id", ["-g", SHELL_USER], { encoding: "utf8" }));
        chownSync(dir, uid, gid);
      }
      return dir;
    },
    spawn(file, args) {
      const [command, ...prefix] = [...wrap, file, ...args];
      return spawn(command, prefix, { env: { ...process.env, ...env }, stdio: "ignore" });
    },
    async stop() {
      child.stdin.end();
      const done = await Promise.race([exited.then(() => true), sleep(15000).then(() => false)]);
      if (!done) {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }
    },
  };
}

const finished = (proc) => new Promise((r) => proc.on("exit", (code) => r(code)));

test("on GNOME Shell, the block records its quarters, the focused app and its shot", { skip: !existsSync("/usr/bin/gnome-shell") && "GNOME Shell is not installed" }, async () => {
  const cleanups = [];
  try {
    const gnome = await startGnome();
    cleanups.unshift(() => gnome.stop());
    const devstack = await startBackend();
    cleanups.unshift(() => devstack.stop());
    await seedWorld(devstack.admin);
    // The member has turned the extension off: the window says so and its
    // button asks the Shell to turn it on again.
    for (const uuid of ["kelvane-tracker@kelvane.com", "kelvane-tracker-classic@kelvane.com"]) {
      const off = gnome.spawn("gdbus", ["call", "--session", "-d", "org.gnome.Shell", "-o", "/org/gnome/Shell",
        "-m", "org.gnome.Shell.Extensions.DisableExtension", uuid]);
      assert.equal(await finished(off), 0, `disabling ${uuid}`);
    }
    const app = await launchApp({ env: gnome.env }, { dataHome: gnome.folder("app"), wrap: gnome.wrap });
    cleanups.unshift(() => app.stop());

    const p = page(app);
    await p.waitScreen("s-login", 30000);
    const noticeSaid = async (text) => {
      const end = Date.now() + 10000;
      while (!app.output().includes(text) && Date.now() < end) await sleep(200);
      return app.output().includes(text);
    };
    assert.ok(await noticeSaid("cannot record which application is in front until its GNOME Shell extension"), app.output());
    assert.deepEqual(await app.invoke("active_app", {}), { ok: null });
    // The Shell places the only window at the same spot of its 1280×800
    // monitor every time: "Turn on" sits at the notice's bottom left.
    assert.equal(await finished(gnome.spawn(REMOTE_INPUT, ["click", "113", "660"])), 0, "the button's click");
    assert.ok(await noticeSaid("GNOME Shell extension turned on"), app.output());
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces", 60000);
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    await p.waitText("connText", "Connected");
    // The focused window from now on: a client the Shell matches to its
    // desktop entry (build/share/applications/kelvane-test-named.desktop).
    const named = gnome.spawn(TEST_CLIENT, ["window", "kelvane-test-named"]);
    cleanups.unshift(() => named.kill());
    await sleep(1000);
    assert.deepEqual(await app.invoke("active_app", {}), { ok: "Kelvane Test Named" });
    // The block's random shot moment at 594 s: the shot is taken at Stop.
    await p.run("window.__kelvaneTest.setRandom(arguments[0])", 0.99);
    await p.click("startBtn");
    await p.waitText("tkState", "Tracking");
    const started = Date.now();

    // Input in the first three quarters, none in the fourth, input again in
    // the next minute's first and none after it.
    assert.equal(await finished(gnome.spawn(REMOTE_INPUT, ["pointer", "40"])), 0, "remote input");
    await sleep(Math.max(0, started + 63000 - Date.now()));
    assert.equal(await finished(gnome.spawn(REMOTE_INPUT, ["pointer", "7"])), 0, "remote input");
    await sleep(Math.max(0, started + 78000 - Date.now()));
    // Stop takes the shot: the ScreenCast portal asks once. Its chooser,
    // centred on the 1280×800 monitor: the monitor's row, then Share.
    const answer = (async () => {
      await sleep(4000);
      return finished(gnome.spawn(REMOTE_INPUT, ["click", "640", "441", "852", "288"]));
    })();
    await p.click("startBtn");
    assert.equal(await answer, 0, "the chooser's clicks");
    await p.waitText("tkState", "Stopped", 30000);

    const [block] = await waitRows(
      devstack,
      "activity_blocks",
      `user_id=eq.${WORLD.alice}&session_id=not.is.null`,
      (r) => r.length === 1 && r[0].is_complete,
      "the complete block",
    );
    const minutes = typeof block.minutes === "string" ? JSON.parse(block.minutes) : block.minutes;
    assert.ok(block.duration_seconds >= 70 && block.duration_seconds <= 100, `${block.duration_seconds} s`);
    assert.deepEqual(
      minutes.slice(0, 2).map((m) => m.q),
      [
        [1, 1, 1, 0],
        [1, 0, 0, 0],
      ],
      JSON.stringify(minutes.slice(0, 2)),
    );
    // Mutter's idle monitor says that input happened, not how much.
    assert.deepEqual([minutes[0].m, minutes[0].k], [0, 0]);
    assert.equal(block.active_app, "Kelvane Test Named");

    const shots = await waitRows(devstack, "screenshots", `block_id=eq.${block.id}`, (r) => r.length === 1, "the shot's row");
    assert.equal(shots[0].image_path, `${block.id}/image.jpg`);
    const objects = (await devstack.admin.objects("screenshots")).map((o) => o.name).sort();
    assert.deepEqual(objects, [`${block.id}/image.jpg`, `${block.id}/thumb.jpg`]);
    assert.deepEqual(app.pageErrors(), []);
  } finally {
    for (const stop of cleanups) await stop();
  }
});
