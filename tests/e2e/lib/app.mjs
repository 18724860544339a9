// End-to-end harness: the real tracker under a private headless desktop,
// driven through WebKitWebDriver with selenium-webdriver.
//
// API
//   startSession({ screen, a11y }) -> Promise<Session>
//       Starts scripts/with-test-session (Xvfb + openbox + private D-Bus with an
//       unlocked gnome-keyring; with `a11y`, the AT-SPI accessibility bus too)
//       around a holder process and answers once the desktop is up.
//       session.env      environment to run programs in that desktop (DISPLAY,
//                        DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, shared warm
//                        GST_REGISTRY / MESA_SHADER_CACHE_DIR)
//       session.exec(file, args)  runs a program (xdotool, xprop, ...) in that
//                        desktop and answers its stdout (throws on failure)
//       session.stop()   stops the desktop and everything in it
//   launchApp(session, { dataHome, args, env, binary, wrap }) -> Promise<App>
//       Starts WebKitWebDriver and through it build/bin/kelvane-tracker
//       --automation with a fresh XDG_DATA_HOME (and XDG_CACHE_HOME) unless
//       `dataHome` is given (pass the previous app's dataHome to test a
//       restart). Waits until the page's API is present. `wrap` is a command
//       prefix the driver runs under (another namespace or user). An `env`
//       entry that is undefined removes that variable (NO_AT_BRIDGE: undefined
//       lets GTK and WebKit join the accessibility bus).
//       app.driver       the selenium WebDriver (current window: the page)
//       app.dataHome     the XDG_DATA_HOME of this launch
//       app.invoke(cmd, args)    calls window.__KELVANE__.invoke in the page;
//                        resolves { ok: value } or { error: "text" }
//       app.call(path, ...args)  calls any API function by dotted path, e.g.
//                        app.call("app.getVersion") or app.call("window.outerSize");
//                        same { ok } / { error } answer
//       app.pageErrors() page errors so far: uncaught exceptions, unhandled
//                        rejections and console.error lines, as strings
//       app.output()     everything the tracker and the driver printed
//       app.stop()       ends the WebDriver session, the driver and the app,
//                        and returns once the app and its WebKit processes are
//                        gone (a relaunch on the same data folder meets no
//                        leftover instance)
//   withApp(t, options, fn)  node:test helper: one session + one app for `fn(app,
//                        session)`, always stopped afterwards.
//   endAppProcesses(home)  ends a tracker started with this data folder by other
//                        means than launchApp, and its WebKit processes.
//   APP_BINARY, AUTOMATION_NAME  the binary the harness starts and the
//                        WebDriver browserName the tracker answers to.
//   FIXTURE_BINARY       the same host serving a small fixture page
//                        (tests/fixture-page) instead of the product page: for
//                        tests of the shell alone (pass it as `binary`).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { Builder } from "selenium-webdriver";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
const BUILD = process.env.BUILD ? resolve(ROOT, process.env.BUILD) : join(ROOT, "build");
export const APP_BINARY = join(BUILD, "bin/kelvane-tracker");
export const FIXTURE_BINARY = join(BUILD, "tests/kelvane-tracker-fixture");
export const AUTOMATION_NAME = "kelvane-tracker";
const DRIVER = process.env.WEBKIT_WEBDRIVER || "/usr/bin/WebKitWebDriver";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A deadline for Promise.race that does not keep the process alive by itself.
const deadline = (ms) => new Promise((r) => setTimeout(r, ms).unref());

// Runs a holder inside with-test-session that prints the session's
// environment and then waits for its stdin to close.
export async function startSession({ screen = "1920x1080x24", a11y = false } = {}) {
  const holder = `echo __KELVANE_ENV_BEGIN__; env -0 | base64 -w0; echo; echo __KELVANE_ENV_END__; cat >/dev/null`;
  const child = spawn(join(ROOT, "scripts/with-test-session"), ["--screen", screen, ...(a11y ? ["--a11y"] : []), "--", "bash", "-c", holder], {
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => (err += d));
  const env = await new Promise((resolveEnv, reject) => {
    const timer = setTimeout(() => reject(new Error(`test session did not start: ${err}`)), 30000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/__KELVANE_ENV_BEGIN__\n([A-Za-z0-9+/=]*)\n__KELVANE_ENV_END__/);
      if (!m) return;
      clearTimeout(timer);
      const parsed = {};
      for (const entry of Buffer.from(m[1], "base64").toString("utf8").split("\0")) {
        const i = entry.indexOf("=");
        if (i > 0) parsed[entry.slice(0, i)] = entry.slice(i + 1);
      }
      resolveEnv(parsed);
    });
    child.on("exit", (code) => reject(new Error(`test session ended (${code}): ${err}`)));
  });
  const exited = new Promise((r) => child.on("exit", r));
  return {
    env,
    exec: (file, args = []) => execFileSync(file, args, { env, encoding: "utf8", timeout: 30000 }),
    async stop() {
      child.stdin.end();
      const done = await Promise.race([exited.then(() => true), deadline(10000).then(() => false)]);
      if (!done) {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {}
      }
    },
  };
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

async function waitForDriver(port, child) {
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {}
    await sleep(50);
  }
  throw new Error("WebKitWebDriver did not start");
}

// The tracker of the launch with this data folder and the WebKit processes
// it started (they inherit its environment); not the driver, which shares it.
function appProcesses(home, driverPid) {
  const want = `XDG_DATA_HOME=${join(home, "data")}`;
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === driverPid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(want)) found.push(Number(entry));
    } catch {}
  }
  return found;
}

async function appGone(home, driverPid, ms) {
  const end = Date.now() + ms;
  while (appProcesses(home, driverPid).length && Date.now() < end) await sleep(100);
}

// Ends what still runs of the launch with this data folder (`home`): SIGTERM,
// then SIGKILL, each with time to exit. Answers once nothing is left, so the
// folder can be removed without a process writing into it again.
export async function endAppProcesses(home, driverPid) {
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    const left = appProcesses(home, driverPid);
    if (!left.length) return;
    for (const pid of left) {
      try {
        process.kill(pid, signal);
      } catch {}
    }
    await appGone(home, driverPid, 5000);
  }
}

// Collects uncaught errors and unhandled rejections from the start of the
// page: the tracker writes the page's console to its output under automation.
function consoleErrors(text) {
  return text
    .split("\n")
    .filter((line) => /\bCONSOLE (JS )?ERROR\b/.test(line));
}

export async function launchApp(session, { dataHome, args = [], env = {}, binary = APP_BINARY, wrap = [] } = {}) {
  if (!existsSync(binary)) throw new Error(`${binary} is missing: build first (make build)`);
  const ownData = !dataHome;
  const home = dataHome || mkdtempSync(join(tmpdir(), "kelvane-e2e-"));
  const port = await freePort();
  const driverEnv = {
    ...session.env,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    NO_AT_BRIDGE: "1",
    ...env,
  };
  for (const [name, value] of Object.entries(driverEnv)) if (value === undefined) delete driverEnv[name];
  const [command, ...commandArgs] = [...wrap, DRIVER, `--port=${port}`];
  const driverProcess = spawn(command, commandArgs, { env: driverEnv, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  driverProcess.stdout.on("data", (d) => (output += d));
  driverProcess.stderr.on("data", (d) => (output += d));
  const driverExited = new Promise((r) => driverProcess.on("exit", r));

  let driver;
  const stopAll = async () => {
    if (driver) {
      try {
        await Promise.race([driver.quit(), deadline(5000)]);
      } catch {}
      driver = undefined;
      // The driver ends the tracker after it has answered the quit: stopping
      // the driver at once can leave the tracker running, orphaned, into the
      // next launch on the same data folder.
      await appGone(home, driverProcess.pid, 5000);
    }
    if (driverProcess.exitCode === null) {
      driverProcess.kill("SIGTERM");
      await Promise.race([driverExited, deadline(3000)]);
      if (driverProcess.exitCode === null) driverProcess.kill("SIGKILL");
    }
    await endAppProcesses(home, driverProcess.pid);
  };

  try {
    await waitForDriver(port, driverProcess);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: AUTOMATION_NAME,
        "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
      })
      .build();
    await driver.manage().setTimeouts({ script: 30000 });
    // The API is injected before any page script; wait for the page itself.
    await driver.wait(
      () => driver.executeScript("return document.readyState !== 'loading' && !!window.__KELVANE__"),
      15000,
    );
  } catch (e) {
    await stopAll();
    throw new Error(`${e.message}\n--- app output ---\n${output}`);
  }

  const call = async (path, ...callArgs) =>
    driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const [path, args] = [arguments[0], arguments[1]];
       let target = window.__KELVANE__, owner = null;
       for (const part of path.split(".")) { owner = target; target = target[part]; }
       Promise.resolve().then(() => target.apply(owner, args)).then(
         (ok) => done({ ok: ok === undefined ? null : ok }),
         (error) => done({ error, errorType: typeof error }));`,
      path,
      callArgs,
    );

  return {
    get driver() {
      return driver;
    },
    dataHome: home,
    call,
    invoke: (cmd, args = {}) => call("invoke", cmd, args),
    pageErrors: () => consoleErrors(output),
    output: () => output,
    async stop() {
      await stopAll();
      if (ownData && !process.env.KELVANE_KEEP_E2E_DATA) rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function withApp(t, options, fn) {
  if (typeof options === "function") [options, fn] = [{}, options];
  const session = await startSession(options.session);
  try {
    const app = await launchApp(session, options);
    try {
      return await fn(app, session);
    } finally {
      await app.stop();
    }
  } finally {
    await session.stop();
  }
}
