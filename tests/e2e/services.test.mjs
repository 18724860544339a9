// The page-wide services in the real app against devstack: the device
// headers on every backend request (and on none of the website's), error
// reports, the window clamp, and the update prompt's loop guard.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import {
  WORLD,
  agreeToConsent,
  enterWorkspace,
  page,
  scenario,
  seedWorld,
  shot,
  signInThroughForm,
} from "./lib/page.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.BUILD ? resolve(ROOT, process.env.BUILD) : join(ROOT, "build");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function configValue(name) {
  const header = readFileSync(join(BUILD, "generated/kelvane/build_config.hpp"), "utf8");
  return header.match(new RegExp(`${name} = "([^"]*)"`))?.[1] ?? "";
}

const isWebsite = (r) => r.path.startsWith("/api/desktop/");

test("backend requests name the device and the app, website requests don't; page errors are reported", async (t) => {
  assert.notEqual(configValue("kWebBase"), configValue("kApiBase"), "the website needs a base URL of its own");
  await scenario(async ({ launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const first = await launch();
    const p1 = page(first);
    await signInThroughForm(p1, "alice", WORLD.password);
    await agreeToConsent(p1);
    await p1.waitScreen("s-workspaces");
    await p1.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "the workspace list");

    // An uncaught error in the page reaches report_error with the screen showing.
    await p1.run("setTimeout(() => { throw new Error('e2e: an uncaught page error'); }, 0);");
    let report = null;
    for (const end = Date.now() + 10000; !report && Date.now() < end; await sleep(200)) {
      report = (await devstack.admin.requests()).find((r) => r.method === "POST" && r.path === "/rest/v1/rpc/report_error");
    }
    assert.ok(report, "no error report arrived");
    const body = JSON.parse(report.body);
    assert.match(body.p_message, /e2e: an uncaught page error/);
    assert.equal(body.p_url, "s-workspaces");
    assert.equal(body.p_source, "tracker");
    assert.match(body.p_app, /^tracker 0\.4\.3 /);
    const rows = await devstack.admin.rows("error_reports");
    assert.equal(rows.length, 1);
    const device = (await p1.storage()).kelvane_device;
    assert.ok(device, "the device id is kept in local storage");
    await first.stop();

    // The next launch signs in with a token refresh, which must name the device too.
    const second = await launch();
    const p2 = page(second);
    await p2.waitScreen("s-workspaces");
    await p2.waitText("connText", "Connected");
    assert.equal((await p2.storage()).kelvane_device, device, "the device id survives a restart");

    const log = (await devstack.admin.requests()).filter((r) => r.method !== "OPTIONS" && !r.path.startsWith("/__admin"));
    assert.ok(log.some((r) => r.path === "/auth/v1/token"), "the relaunch refreshed its token");
    assert.ok(log.some(isWebsite), "the website was asked to sign in");
    const name = (await second.invoke("device_info")).ok.name.slice(0, 80);
    for (const r of log) {
      const h = r.headers;
      const what = `${r.method} ${r.path}`;
      if (isWebsite(r)) {
        assert.equal(h["x-kelvane-device"], undefined, what);
        assert.equal(h["x-kelvane-app"], undefined, what);
        continue;
      }
      assert.equal(h["x-kelvane-device"], device, what);
      assert.equal(h["x-kelvane-app"], "tracker 0.4.3", what);
      if (h["x-kelvane-device-name"] !== undefined) assert.equal(h["x-kelvane-device-name"], name, what);
      if (h["x-kelvane-os"] !== undefined) assert.equal(h["x-kelvane-os"], "linux x86_64", what);
    }
    // Once device_info has answered, requests carry the name and the OS.
    assert.ok(log.some((r) => r.headers["x-kelvane-os"] === "linux x86_64"), "no request named the OS");
  }, { sharedHome: true });
});

test("a window moved below the work area comes back above the taskbar reserve", async (t) => {
  await scenario(async ({ session, launch }) => {
    const app = await launch();
    const p = page(app);
    await p.waitScreen("s-login");
    const id = session.exec("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane Tracker$"]).trim().split("\n").pop();
    const geometry = () => {
      const out = session.exec("xdotool", ["getwindowgeometry", "--shell", id]);
      return Object.fromEntries(out.trim().split("\n").map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
    };
    // A 1080-pixel screen at scale 1, a 600-pixel window: its top may be at 424 at most.
    session.exec("xdotool", ["windowmove", "--sync", id, "200", "900"]);
    const end = Date.now() + 10000;
    let g = geometry();
    while (Date.now() < end && g.Y > 424) {
      await sleep(100);
      g = geometry();
    }
    assert.equal(g.Y, 424, `window at ${JSON.stringify(g)}`);
    assert.equal(g.X, 200);
    await shot(app, session, "20-window-clamped");

    // A position inside the work area stays.
    session.exec("xdotool", ["windowmove", "--sync", id, "300", "100"]);
    await sleep(500);
    assert.deepEqual([geometry().X, geometry().Y], [300, 100]);
  }, { sharedHome: true });
});

// devstack's HTTPS listener with the development CA this build trusts, so
// the update check reaches it the way `make run`'s does: the CA named at
// configure time, or else the one in the data folder of the app's launch
// (`{home}/data`, its XDG_DATA_HOME).
const UPDATE_ENDPOINT = configValue("kUpdateEndpoint");
const DEV_CA = configValue("kExtraCaFile");
const DEV_BUILD = /kDevBuild = (1|true);/.test(readFileSync(join(BUILD, "generated/kelvane/build_config.hpp"), "utf8"));
function updateServerArgs(t, home) {
  const endpoint = new URL(UPDATE_ENDPOINT);
  if (!DEV_BUILD || endpoint.protocol !== "https:" || endpoint.hostname !== "127.0.0.1") {
    t.skip(`this build's update endpoint (${UPDATE_ENDPOINT}) is not devstack's, or it trusts no development CA`);
    return null;
  }
  // The CA lives in devstack's data folder ({data}/tls/ca.pem).
  const data = DEV_CA ? dirname(dirname(DEV_CA)) : join(home, "data/kelvane-devstack");
  return ["--https-port", endpoint.port, "--data", data];
}
const DOWNLOADS = UPDATE_ENDPOINT.slice(0, UPDATE_ENDPOINT.lastIndexOf("/"));

async function publish(devstack, name, bytes, type) {
  const r = await devstack.admin.api.request("PUT", `/__admin/objects/downloads/${name}`, {
    apikey: null,
    raw: bytes,
    headers: { "Content-Type": type },
  });
  assert.equal(r.status, 200, r.text);
}

test("after two automatic tries of one version the update explains once instead of installing", async (t) => {
  await scenario(async ({ session, home, launch, backend }) => {
    const args = updateServerArgs(t, home);
    if (!args) return;
    const devstack = await backend({ args });
    await seedWorld(devstack.admin);
    // A newer version whose installer can never be verified.
    const manifest = {
      version: "0.4.4",
      platforms: {
        "linux-x86_64-makeself": {
          url: `${DOWNLOADS}/kelvane-tracker_0.4.4_x86_64.run`,
          signature: Buffer.from("not a minisign signature").toString("base64"),
        },
      },
    };
    await publish(devstack, "kelvane-tracker_0.4.4_x86_64.run", "#!/bin/sh\nexit 0\n", "application/octet-stream");
    await publish(devstack, "latest.json", JSON.stringify(manifest), "application/json");

    const app = await launch();
    const p = page(app);
    const guardN = async () => JSON.parse((await p.storage()).kelvane_upd_try || "{}").n;
    // Each page start is a launch: its check installs, the install fails.
    for (const n of [1, 2]) {
      await p.waitFor(`return JSON.parse(localStorage.getItem("kelvane_upd_try") || "{}").n === ${n}`, `try ${n}`);
      await p.waitFor("return document.getElementById('updateBar').hidden", "the banner to go");
      assert.equal(await p.shown("ask"), false);
      await p.run("location.reload()");
    }
    await p.waitFor("return !document.getElementById('ask').hidden", "the blocked-update notice");
    assert.equal(await p.text("askTitle"), "The update didn’t install");
    assert.match(await p.text("askText"), /^Kelvane Tracker 0\.4\.4 is ready, but your system stopped it from installing\./);
    assert.match(await p.text("askText"), /install it from localhost\/desktop\.$/);
    assert.equal(await guardN(), 2);
    const log = await devstack.admin.requests();
    const downloads = log.filter((r) => r.method === "GET" && r.path.endsWith("/downloads/kelvane-tracker_0.4.4_x86_64.run"));
    assert.equal(downloads.length, 2, `two install tries, then none: ${JSON.stringify(downloads.map((r) => [r.method, r.listener, r.status, r.at]))}`);
    const reports = log.filter((r) => r.method === "POST" && r.path === "/rest/v1/rpc/report_error").map((r) => JSON.parse(r.body).p_message);
    assert.deepEqual(reports, ["Update to 0.4.4 did not install after 2 tries (from 0.4.3)"]);
    await shot(app, session, "21-update-blocked");
  }, { sharedHome: true });
});

// Processes running a given program.
function running(bin) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === bin) found.push(Number(pid));
    } catch {}
  }
  return found;
}

test("at launch the tracker installs a signed newer build published on devstack and restarts as it", async (t) => {
  const nextBuild = join(BUILD, "update-next");
  if (!existsSync(join(nextBuild, "bin/kelvane-tracker"))) {
    t.skip("no next-version build: make update-tree");
    return;
  }
  await scenario(async ({ home, launch, backend }) => {
    const args = updateServerArgs(t, home);
    if (!args) return;
    const out = join(home, "release");
    // A test's own release of the next build, as it stands (hooks and all).
    // Packed before devstack starts: packing blocks this process for seconds,
    // long enough for devstack to close an idle kept-alive connection that
    // the next request would then write into.
    execFileSync(join(ROOT, "packaging/linux/pack-release"), ["--build", nextBuild, "--out", out, "--base-url", DOWNLOADS, "--test-build"], {
      stdio: ["ignore", "ignore", "inherit"],
    });
    const devstack = await backend({ args });
    await seedWorld(devstack.admin);
    const next = JSON.parse(readFileSync(join(out, "latest.json"), "utf8"));
    const name = next.platforms["linux-x86_64-makeself"].url.split("/").pop();
    await publish(devstack, name, readFileSync(join(out, name)), "application/octet-stream");
    await publish(devstack, "latest.json", JSON.stringify(next), "application/json");
    // The download takes a moment, so the banner can be seen.
    await devstack.admin.fault({ method: "GET", path: `/storage/v1/object/public/downloads/${name}`, count: 1, action: "delay", delay_ms: 3000 });

    const user = join(home, "user");
    const env = { HOME: user, XDG_STATE_HOME: join(user, "state"), TMPDIR: join(user, "tmp") };
    mkdirSync(env.TMPDIR, { recursive: true });
    const installed = join(user, ".local/bin/kelvane-tracker");
    try {
      const app = await launch({ env });
      const p = page(app);
      await p.waitFor("return !document.getElementById('updateBar').hidden", "the update banner", 15000);
      assert.equal(await p.text("updateText"), `Updating to Kelvane Tracker ${next.version}… it restarts by itself.`);
      // The tracker ends, the installer puts the new version in place and starts it.
      const record = join(env.XDG_STATE_HOME, "com.kelvane.tracker/install");
      const end = Date.now() + 90000;
      while (Date.now() < end && !(existsSync(record) && readFileSync(record, "utf8").includes(`version=${next.version}`))) {
        await sleep(250);
      }
      assert.ok(existsSync(record), "the installer recorded no install");
      assert.match(readFileSync(record, "utf8"), new RegExp(`version=${next.version.replace(/\./g, "\\.")}`));
      let pids = [];
      while (Date.now() < end && (pids = running(installed)).length === 0) await sleep(250);
      assert.equal(pids.length, 1, "the new version runs");
    } finally {
      for (const pid of running(installed)) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {}
      }
    }
  }, { sharedHome: true });
});

function spoolRecords(home) {
  const file = join(home, "data/com.kelvane.tracker/spool.json");
  if (!existsSync(file)) return [];
  const v = JSON.parse(readFileSync(file, "utf8"));
  return Array.isArray(v) ? v : v.blocks || [];
}

// The tracker process started with this data folder (the driver starts it).
function trackerPid(home) {
  const want = `XDG_DATA_HOME=${join(home, "data")}`;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("kelvane-tracker")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(want)) return Number(pid);
    } catch {}
  }
  return null;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].startsWith("Z");
  } catch {
    return false;
  }
};

test("Alt+F4 while tracking with the backend down quits within 6 s; the next launch uploads the block", async (t) => {
  await scenario(async ({ session, home, launch, backend }) => {
    const db = join(home, "backend.sqlite");
    let devstack = await backend({ db });
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = page(app);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    await p.click("startBtn");
    await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "the tracking state");
    await sleep(3000);
    const pid = trackerPid(home);
    assert.ok(pid, "the tracker's process");
    await devstack.stop();

    const id = session.exec("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane Tracker$"]).trim().split("\n").pop();
    session.exec("xdotool", ["windowactivate", "--sync", id]);
    const closedAt = Date.now();
    session.exec("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
    while (alive(pid) && Date.now() - closedAt < 10000) await sleep(50);
    const took = Date.now() - closedAt;
    assert.equal(alive(pid), false, "the tracker is still running 10 s after Alt+F4");
    assert.ok(took <= 6500, `the tracker took ${took} ms to quit`);
    await app.stop();

    // The stopped session's block waits in the spool.
    const spooled = spoolRecords(home).filter((b) => !b.synced);
    assert.equal(spooled.length, 1, JSON.stringify(spoolRecords(home)));

    // Backend back, next launch: the block goes up and is marked synced.
    devstack = await backend({ db });
    const next = await launch();
    await page(next).waitScreen("s-workspaces", 60000);
    const end = Date.now() + 60000;
    let rows = [];
    while (Date.now() < end) {
      rows = await devstack.admin.rows("activity_blocks", `id=eq.${spooled[0].id}`);
      if (rows.length === 1 && rows[0].is_complete) break;
      await sleep(500);
    }
    assert.equal(rows.length, 1, "the spooled block reached the backend");
    assert.equal(rows[0].is_complete, true);
    const sessions = await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
    assert.equal(sessions.length, 1);
  }, { sharedHome: true });
});

// The release key this build trusts (a development build made it).
function releaseKey() {
  const cache = readFileSync(join(BUILD, "CMakeCache.txt"), "utf8");
  const dir = cache.match(/^KELVANE_RELEASE_KEY_DIR:[A-Z]*=(.*)$/m)?.[1];
  const key = dir ? join(dir, "minisign.key") : "";
  return key && existsSync(key) ? key : null;
}

test("an update that arrives while tracking waits for Stop; every second lands once", async (t) => {
  const key = releaseKey();
  if (!key) {
    t.skip("no development release key in this build");
    return;
  }
  await scenario(async ({ home, launch, backend }) => {
    const args = updateServerArgs(t, home);
    if (!args) return;
    // A stand-in installer, genuinely signed for this build: it records that
    // it ran (and with what), so the test sees exactly when.
    const marker = join(home, "installer-ran");
    const installer = join(home, "setup.run");
    writeFileSync(installer, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}.part' && mv '${marker}.part' '${marker}'\n`);
    execFileSync("minisign", ["-S", "-s", key, "-m", installer, "-x", `${installer}.minisig`, "-t",
      "version:0.4.4\tplatform:linux-x86_64\tkind:makeself"], { stdio: "ignore" });
    const devstack = await backend({ args });
    await seedWorld(devstack.admin);
    const name = "kelvane-tracker_0.4.4_x86_64.run";
    const manifest = {
      version: "0.4.4",
      platforms: {
        "linux-x86_64-makeself": {
          url: `${DOWNLOADS}/${name}`,
          signature: readFileSync(`${installer}.minisig`).toString("base64"),
        },
      },
    };
    await publish(devstack, name, readFileSync(installer), "application/octet-stream");
    await publish(devstack, "latest.json", JSON.stringify(manifest), "application/json");
    // The launch check finds nothing (the manifest answers 503 once); the
    // member's own check just before Start finds 0.4.4, whose download is
    // slow: it finishes while the member tracks.
    const path = `/storage/v1/object/public/downloads/${name}`;
    await devstack.admin.fault({ method: "GET", path: "/storage/v1/object/public/downloads/latest.json", count: 1,
      action: "status", status: 503 });
    await devstack.admin.fault({ method: "GET", path, count: 1, action: "delay", delay_ms: 12000 });

    const app = await launch();
    const p = page(app);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    await p.run("document.getElementById('menuUpdate').click()");
    await p.waitFor("return !document.getElementById('updateBar').hidden", "the update banner");
    await p.click("startBtn");
    await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "the tracking state");
    const pid = trackerPid(home);
    assert.ok(pid, "the tracker's process");
    assert.equal(await p.text("updateText"), "Kelvane Tracker 0.4.4 installs when you stop tracking.");
    // The banner sits below the screen, never over a control of it.
    const covered = await p.run(`const bar = document.getElementById('updateBar').getBoundingClientRect();
      const screen = document.querySelector('.screen.on');
      const shown = screen.getBoundingClientRect();
      return [...screen.querySelectorAll('button, a, input, textarea, select')].filter((el) => {
        const r = el.getBoundingClientRect();
        // What the screen shows (not what is scrolled out of it) may not lie under the banner.
        const top = Math.max(r.top, shown.top), bottom = Math.min(r.bottom, shown.bottom);
        return r.width > 0 && bottom > top && bottom > bar.top && top < bar.bottom && r.right > bar.left && r.left < bar.right;
      }).map((el) => el.id || el.className)`);
    assert.deepEqual(covered, [], "controls under the update banner");

    // The download completes, is verified and prepared, and waits.
    const updates = join(home, "cache/com.kelvane.tracker/updates");
    const prepared = () =>
      existsSync(updates) && readdirSync(updates).some((f) => existsSync(join(updates, f, "kelvane-tracker-setup")));
    const end = Date.now() + 60000;
    while (Date.now() < end && !prepared()) await sleep(250);
    assert.ok(prepared(), "the installer was never downloaded and prepared");
    await sleep(3000);
    assert.equal(existsSync(marker), false, "the installer started while tracking");
    assert.equal(alive(pid), true, "the tracker ended while tracking");
    assert.equal(await p.run("return document.getElementById('tcard').classList.contains('on')"), true);
    assert.equal(await p.shown("updateBar"), true);

    // Stop: the session closes, its block lands, and only then the update.
    await p.click("startBtn");
    const stopEnd = Date.now() + 30000;
    while (Date.now() < stopEnd && !(existsSync(marker) && !alive(pid))) await sleep(200);
    assert.ok(existsSync(marker), "the installer did not start after Stop");
    assert.equal(readFileSync(marker, "utf8").split("\n")[0], "/P");
    assert.equal(alive(pid), false, "the tracker did not end for the update");
    await app.stop().catch(() => {});

    const sessions = await devstack.admin.rows("tracking_sessions", `user_id=eq.${WORLD.alice}`);
    assert.equal(sessions.length, 1);
    assert.ok(sessions[0].ended_at, "the session was closed on the backend");
    const blocks = await devstack.admin.rows("activity_blocks", `session_id=eq.${sessions[0].id}`);
    assert.ok(blocks.length >= 1 && blocks.every((b) => b.is_complete), JSON.stringify(blocks));
    const tracked = blocks.reduce((sum, b) => sum + b.duration_seconds, 0);
    const span = (Date.parse(sessions[0].ended_at) - Date.parse(sessions[0].started_at)) / 1000;
    assert.ok(Math.abs(tracked - span) <= 2, `${tracked} s in blocks for a session of ${span} s`);
  }, { sharedHome: true });
});
