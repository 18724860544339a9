// The real self-update, step by step. Runs inside a private network and
// mount namespace (so the update endpoint's loopback port is ours alone and
// the test CA can sit in the system CA store) and inside a test desktop
// (scripts/with-test-session). self_update.test.mjs sets that up; this file
// only reads its plan (a JSON file named by argv[2]) and exits non-zero at the
// first step that fails, saying which.
//
// The tracker is driven over WebDriver by attaching to it: it is started with
// WEBKIT_INSPECTOR_SERVER and --automation, and WebKitWebDriver --target
// connects to that port. The relaunched tracker inherits both (the updater
// passes its arguments and environment on through the installer), so the
// same port then reaches the new process, which is asked for its version.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:https";
import { createServer as createNetServer } from "node:net";
import { join } from "node:path";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.log("[self-update]", ...a);

async function until(what, ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Processes running the installed program, with their command lines.
function runningInstalled(bin) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`);
      if (exe === bin) found.push({ pid: Number(pid), args: readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0") });
    } catch {}
  }
  return found;
}

function installRecord(stateHome) {
  const file = join(stateHome, "com.kelvane.tracker/install");
  if (!existsSync(file)) return {};
  return Object.fromEntries(
    readFileSync(file, "utf8").trim().split("\n").map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
}

// A minimal WebDriver client: attach to the tracker on `target`.
async function attach(target) {
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, `--target=${target}`], { stdio: "ignore" });
  const base = `http://127.0.0.1:${port}`;
  const post = async (path, body) => {
    const res = await fetch(base + path, { method: "POST", body: JSON.stringify(body) });
    return res.json();
  };
  try {
    const sessionId = await until("a WebDriver session on the tracker", 30000, async () => {
      try {
        const reply = await post("/session", { capabilities: { alwaysMatch: { browserName: "kelvane-tracker" } } });
        return reply.value?.sessionId;
      } catch {
        return undefined;
      }
    });
    const script = async (source, args = []) =>
      (await post(`/session/${sessionId}/execute/sync`, { script: source, args })).value;
    const asyncScript = async (source, args = []) =>
      (await post(`/session/${sessionId}/execute/async`, { script: source, args })).value;
    await until("the page and its API", 15000, () =>
      script("return document.readyState !== 'loading' && !!window.__KELVANE__"),
    );
    return {
      script,
      invoke: (cmd) =>
        asyncScript(
          `const done = arguments[1];
           window.__KELVANE__.invoke(arguments[0]).then((ok) => done({ ok }), (error) => done({ error }));`,
          [cmd],
        ),
      version: () => asyncScript("window.__KELVANE__.app.getVersion().then(arguments[0], (e) => arguments[0]('error: ' + e))"),
      close: () => driver.kill("SIGTERM"),
    };
  } catch (e) {
    driver.kill("SIGTERM");
    throw e;
  }
}

async function main() {
  const { work, endpoint, old, next, tls } = plan;
  const url = new URL(endpoint);
  const home = join(work, "home");
  const prefix = join(work, "prefix");
  const bin = join(prefix, "bin/kelvane-tracker");
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_STATE_HOME: join(home, "state"),
    TMPDIR: join(work, "tmp"),
    NO_AT_BRIDGE: "1",
  };
  for (const dir of [home, env.TMPDIR]) mkdirSync(dir, { recursive: true });

  // 1. Install the old version with our installer.
  const install = spawnSync(old.installer, ["/P", `/D=${prefix}`], { env, encoding: "utf8" });
  assert.equal(install.status, 0, `installing ${old.version} failed:\n${install.stdout}${install.stderr}`);
  assert.ok(existsSync(bin), "the installer put no program in place");
  assert.equal(installRecord(env.XDG_STATE_HOME).version, old.version);
  log(`installed ${old.version} into ${prefix}`);

  // 2. The update server on the build's own endpoint. Nothing is offered
  //    until the tracker is up, so the page's own launch check sees no update.
  let manifest = null;
  const hits = [];
  const files = {
    [`/downloads/${old.name}`]: readFileSync(old.installer),
    [`/downloads/${next.name}`]: readFileSync(next.installer),
  };
  const server = createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (req, res) => {
    hits.push(req.url);
    if (req.url === url.pathname) {
      if (manifest === null) return res.writeHead(204).end();
      return res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(manifest));
    }
    if (files[req.url]) return res.writeHead(200, { "content-type": "application/octet-stream" }).end(files[req.url]);
    res.writeHead(404).end("not found");
  });
  await new Promise((r) => server.listen(Number(url.port || 443), url.hostname, r));
  const offer = (release, version = release.version) => {
    manifest = {
      version,
      pub_date: new Date().toISOString(),
      platforms: {
        "linux-x86_64-makeself": {
          url: `${url.origin}/downloads/${release.name}`,
          signature: readFileSync(release.signature).toString("base64"),
        },
      },
    };
  };

  const inspector = `127.0.0.1:${await freePort()}`;
  let relaunched = [];
  try {
    // 3. Start the installed old tracker and ask it to update itself.
    const tracker = spawn(bin, ["--automation"], {
      env: { ...env, WEBKIT_INSPECTOR_SERVER: inspector },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let trackerErr = "";
    tracker.stderr.on("data", (d) => (trackerErr += d));
    const exited = new Promise((r) => tracker.on("exit", (code, signal) => r({ code, signal })));
    const first = await attach(inspector);
    assert.equal(await first.version(), old.version);
    await until("the page's launch update check", 3000, () => hits.includes(url.pathname)).catch(() => {});

    offer(next);
    await first.script(
      `window.__updateReply = null;
       window.__KELVANE__.invoke("run_update").then((ok) => (window.__updateReply = { ok }),
                                                  (error) => (window.__updateReply = { error }));
       return true;`,
    );
    const exit = await Promise.race([exited, sleep(60000).then(() => null)]);
    if (exit === null) {
      const reply = await first.script("return window.__updateReply");
      first.close();
      throw new Error(`the tracker did not exit after run_update; its reply: ${JSON.stringify(reply)}`);
    }
    first.close();
    assert.deepEqual(exit, { code: 0, signal: null }, `the tracker ended badly:\n${trackerErr}`);
    assert.ok(hits.includes(`/downloads/${next.name}`), "the new installer was never downloaded");
    log(`run_update in ${old.version} ended the process with status 0`);

    // 4. The installer replaces the program and starts it again with the
    //    tracker's own arguments.
    await until("the installer to record the new version", 60000, () =>
      installRecord(env.XDG_STATE_HOME).version === next.version,
    );
    relaunched = await until("the relaunched tracker", 30000, () => {
      const found = runningInstalled(bin);
      return found.length > 0 ? found : undefined;
    });
    assert.equal(relaunched.length, 1, `one relaunched tracker expected: ${JSON.stringify(relaunched)}`);
    assert.deepEqual(relaunched[0].args.slice(1, -1), ["--automation"], "the tracker's arguments were passed on");
    const desktop = readFileSync(join(prefix, "share/applications/com.kelvane.tracker.desktop"), "utf8");
    assert.ok(desktop.includes(`Exec=${bin}`), desktop);

    // 5. The relaunched process itself reports the new version.
    const second = await attach(inspector);
    try {
      assert.equal(await second.version(), next.version);
      log(`the relaunched tracker (pid ${relaunched[0].pid}) reports ${next.version}`);

      // 6. A replayed old installer under a newer number is refused, and the
      //    tracker keeps running the version it has.
      const downloadsBefore = hits.filter((h) => h === `/downloads/${old.name}`).length;
      offer(old, "0.4.9");
      const replay = await second.invoke("run_update");
      assert.ok("error" in replay, `the replayed installer was accepted: ${JSON.stringify(replay)}`);
      assert.match(replay.error, /signature is for version .*, not for the offered version 0\.4\.9; refusing to install it/);
      assert.equal(hits.filter((h) => h === `/downloads/${old.name}`).length, downloadsBefore + 1);
      assert.deepEqual(runningInstalled(bin).map((p) => p.pid), [relaunched[0].pid]);
      assert.equal(await second.version(), next.version);
      assert.equal(installRecord(env.XDG_STATE_HOME).version, next.version);
      log(`a replayed ${old.version} installer offered as 0.4.9 was refused: ${replay.error}`);
    } finally {
      second.close();
    }
  } finally {
    for (const { pid } of runningInstalled(bin)) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {}
    }
    await until("the tracker to end", 10000, () => runningInstalled(bin).length === 0).catch(() => {
      for (const { pid } of runningInstalled(bin)) process.kill(pid, "SIGKILL");
    });
    server.close();
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    console.error("[self-update] FAILED:", e.stack || e);
    process.exit(1);
  },
);
