// The shell as a page sees it: the injected API's operations and events, the
// call key, the link opener's click rule, drag regions, the close request the
// page decides, and local storage across restarts. These run the host with
// the fixture page, so the product page's own handlers stay out of the way.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { FIXTURE_BINARY, endAppProcesses, launchApp as launch, startSession } from "./lib/app.mjs";

const launchApp = (session, options = {}) => launch(session, { binary: FIXTURE_BINARY, ...options });
// The fixture page's benchmark beacon fails when no benchmark listens.
const pageErrors = (app) => app.pageErrors().filter((line) => !line.includes("54399"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// A data home whose default handler for http(s), mailto and tel only writes
// the address it was given to a file: the link opener's effect, observable.
function dataHomeWithUrlRecorder() {
  const home = mkdtempSync(join(tmpdir(), "kelvane-e2e-"));
  const urls = join(home, "opened-urls");
  const recorder = join(home, "record-url");
  mkdirSync(join(home, "data/applications"), { recursive: true });
  mkdirSync(join(home, "config"), { recursive: true });
  writeFileSync(recorder, `#!/bin/sh\necho "$1" >> '${urls}'\n`, { mode: 0o755 });
  writeFileSync(
    join(home, "data/applications/url-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${recorder} %u\n` +
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n",
  );
  const schemes = ["http", "https", "mailto", "tel"];
  writeFileSync(
    join(home, "config/mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `x-scheme-handler/${s}=url-recorder.desktop`).join("\n")}\n`,
  );
  return { home, opened: () => (existsSync(urls) ? readFileSync(urls, "utf8").split("\n").filter(Boolean) : []) };
}

function windowId(session) {
  return session.exec("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane Tracker$"]).trim().split("\n")[0];
}
function windowPosition(session, id) {
  const out = session.exec("xdotool", ["getwindowgeometry", "--shell", id]);
  const get = (k) => Number(out.match(new RegExp(`^${k}=(-?\\d+)`, "m"))[1]);
  return { x: get("X"), y: get("Y") };
}

describe("one running tracker", () => {
  let session, app, recorder;
  before(async () => {
    session = await startSession();
    recorder = dataHomeWithUrlRecorder();
    app = await launchApp(session, { dataHome: recorder.home });
  });
  after(async () => {
    await app?.stop();
    await session?.stop();
    if (recorder) rmSync(recorder.home, { recursive: true, force: true });
  });

  test("window operations answer in physical pixels", async () => {
    assert.deepEqual(await app.call("app.getVersion"), { ok: "0.4.3" });
    assert.deepEqual(await app.call("window.outerSize"), { ok: { width: 384, height: 600 } });
    const monitor = (await app.call("window.currentMonitor")).ok;
    assert.deepEqual(
      { position: monitor.position, size: monitor.size, scaleFactor: monitor.scaleFactor },
      { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
    );
    for (const op of ["window.show", "window.setFocus"]) assert.deepEqual(await app.call(op), { ok: null }, op);
  });

  test("set position moves the window and the moved event reports it", async () => {
    await app.driver.executeAsyncScript(`const done = arguments[0];
      window.__moves = [];
      window.__KELVANE__.window.onMoved((p) => window.__moves.push(p)).then(() => done());`);
    assert.deepEqual(await app.call("window.setPosition", { x: 200, y: 150 }), { ok: null });
    const moves = await until("a moved event", async () => {
      const m = await app.driver.executeScript("return window.__moves");
      return m.length > 0 && m;
    });
    assert.deepEqual(moves.at(-1), { x: 200, y: 150 });
    assert.deepEqual(windowPosition(session, windowId(session)), { x: 200, y: 150 });
    const bad = await app.call("window.setPosition", { x: "200" });
    assert.equal(bad.errorType, "string");
    assert.match(bad.error, /`x`.*window\.setPosition/);
  });

  test("a drag region moves the window on a primary-button drag", async () => {
    await app.call("window.setPosition", { x: 300, y: 200 });
    await until("the window at 300,200", async () => {
      const p = windowPosition(session, windowId(session));
      return p.x === 300 && p.y === 200;
    });
    await app.driver.executeScript(`
      const bar = document.createElement("div");
      bar.id = "testDrag";
      bar.setAttribute("data-drag-region", "");
      bar.style.cssText = "position:fixed;left:0;top:0;width:384px;height:30px;z-index:99";
      const button = document.createElement("button");
      button.id = "testDragButton";
      button.textContent = "x";
      button.style.cssText = "position:absolute;right:0;top:0;width:30px;height:30px";
      bar.append(button);
      document.body.append(bar);`);
    // A press on the control inside the region keeps its click, no move.
    session.exec("xdotool", ["mousemove", "670", "215", "mousedown", "1", "sleep", "0.2"]);
    session.exec("xdotool", ["mousemove_relative", "--", "40", "20", "sleep", "0.2", "mouseup", "1"]);
    await sleep(300);
    assert.deepEqual(windowPosition(session, windowId(session)), { x: 300, y: 200 });
    // A press on the region itself moves the window with the pointer.
    session.exec("xdotool", ["mousemove", "320", "215", "mousedown", "1", "sleep", "0.3"]);
    for (let i = 0; i < 5; i++) session.exec("xdotool", ["mousemove_relative", "--", "20", "10", "sleep", "0.05"]);
    session.exec("xdotool", ["sleep", "0.3", "mouseup", "1"]);
    const moved = await until("the window to move", async () => {
      const p = windowPosition(session, windowId(session));
      return p.x !== 300 && p;
    });
    assert.deepEqual(moved, { x: 400, y: 250 });
    await app.driver.executeScript(`document.getElementById("testDrag").remove()`);
  });

  test("calls without this launch's key are rejected and run nothing", async () => {
    const replies = await app.driver.executeAsyncScript(`const done = arguments[0];
      const post = (m) => window.webkit.messageHandlers.kelvane.postMessage(m).then((v) => ({ ok: v }), (e) => ({ error: e.message }));
      Promise.all([
        post(JSON.stringify({ key: "0".repeat(64), kind: "op", name: "opener.openUrl", args: { url: "https://wrong-key.example/" } })),
        post(JSON.stringify({ kind: "op", name: "window.minimize" })),
        post({ key: "x" }),
      ]).then(done);`);
    assert.deepEqual(replies, [
      { error: "call rejected: invalid call key" },
      { error: "call rejected: invalid call key" },
      { error: "malformed call" },
    ]);
    await sleep(300);
    assert.deepEqual(recorder.opened(), []);
    assert.equal(session.exec("xprop", ["-id", windowId(session), "_NET_WM_STATE"]).includes("HIDDEN"), false);
  });

  test("page code that defines Object.prototype.toJSON never sees the call key", async () => {
    const result = await app.driver.executeAsyncScript(`const done = arguments[0];
      const seen = [];
      Object.prototype.toJSON = function () {
        for (const v of Object.values(this)) if (typeof v === "string") seen.push(v);
        return Object.assign({}, this);
      };
      window.__KELVANE__.app.getVersion().then((version) => {
        delete Object.prototype.toJSON;
        done({ version, keys: seen.filter((s) => /^[0-9a-f]{64}$/.test(s)), seen: seen.length });
      }, (e) => { delete Object.prototype.toJSON; done({ error: String(e) }); });`);
    assert.deepEqual(result, { version: "0.4.3", keys: [], seen: 2 });
  });

  test("commands and operations outside the table are rejected by name", async () => {
    assert.deepEqual(await app.invoke("no_such_command"), {
      error: "command no_such_command not found",
      errorType: "string",
    });
    assert.deepEqual(await app.call("opener.openUrl", 42), {
      error: "invalid args `url` for command `opener.openUrl`: invalid type: integer `42`, expected a string",
      errorType: "string",
    });
    const raw = await app.driver.executeAsyncScript(`const done = arguments[0];
      window.webkit.messageHandlers.kelvane.postMessage("not json").catch((e) => done(e.message));`);
    assert.equal(raw, "malformed call");
  });

  test("open-URL opens only http, https, mailto and tel", async () => {
    for (const url of ["https://kelvane.example/help", "mailto:help@kelvane.example", "tel:+15550100"]) {
      assert.deepEqual(await app.call("opener.openUrl", url), { ok: null }, url);
    }
    for (const url of ["file:///etc/passwd", "javascript:alert(1)", "kelvane://localhost/"]) {
      assert.deepEqual(await app.call("opener.openUrl", url), {
        error: `not allowed to open url ${url}`,
        errorType: "string",
      });
    }
    await until("three opened addresses", async () => recorder.opened().length >= 3);
    assert.deepEqual(recorder.opened().sort(), [
      "https://kelvane.example/help",
      "mailto:help@kelvane.example",
      "tel:+15550100",
    ]);
  });

  test("link clicks follow the opener's rule and leave the page where it is", async () => {
    const before = recorder.opened().length;
    const cases = [
      // [href, target, event init, page prevents, opened?]
      ["https://kelvane.example/blank", "_blank", {}, false, true],
      ["https://kelvane.example/ctrl", "", { ctrlKey: true }, false, true],
      ["http://kelvane.example/shift", "", { shiftKey: true }, false, true],
      ["mailto:a@kelvane.example", "_blank", {}, false, true],
      ["https://kelvane.example/alt", "_blank", { altKey: true }, false, false],
      ["https://kelvane.example/meta", "_blank", { metaKey: true }, false, false],
      ["https://kelvane.example/middle", "_blank", { button: 1 }, false, false],
      ["https://kelvane.example/prevented", "_blank", {}, true, false],
      ["ftp://kelvane.example/file", "_blank", {}, false, false],
      ["https://kelvane.example/plain", "", {}, true, false],
    ];
    const results = await app.driver.executeScript(
      `const results = [];
       for (const [href, target, init, prevent] of arguments[0]) {
         const a = document.createElement("a");
         a.href = href;
         if (target) a.target = target;
         const span = document.createElement("span");
         span.textContent = "link";
         a.append(span);
         document.body.append(a);
         if (prevent) a.addEventListener("click", (e) => e.preventDefault());
         const event = new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init });
         span.dispatchEvent(event);
         results.push(event.defaultPrevented);
         a.remove();
       }
       return results;`,
      cases,
    );
    assert.deepEqual(
      results,
      cases.map(([, , , prevent, opened]) => prevent || opened),
    );
    const expected = cases.filter((c) => c[4]).map((c) => c[0]);
    await until("the opened links", async () => recorder.opened().length >= before + expected.length);
    await sleep(300);
    assert.deepEqual(recorder.opened().slice(before).sort(), expected.sort());
    assert.equal(await app.driver.executeScript("return location.href"), "kelvane://localhost/");
  });

  test("the page is served from its own origin, unknown paths answer index.html", async () => {
    assert.equal(await app.driver.executeScript("return location.origin"), "kelvane://localhost");
    const pages = await app.driver.executeAsyncScript(`const done = arguments[0];
      Promise.all(["/", "/index.html", "/no/such/page", "/missing.css?v=1"].map((p) =>
        fetch(p).then(async (r) => [r.status, r.headers.get("content-type"), await r.text()])
      )).then(done, (e) => done(String(e)));`);
    for (const [status, type, body] of pages) {
      assert.equal(status, 200);
      assert.equal(type, "text/html; charset=utf-8");
      assert.equal(body, pages[0][2]);
    }
    assert.match(pages[0][2], /^<!doctype html>/);
  });

  test("zoom keys and Ctrl+wheel leave the page at its size", async () => {
    const id = windowId(session);
    session.exec("xdotool", ["windowactivate", "--sync", id]);
    session.exec("xdotool", ["mousemove", "--window", id, "200", "300"]);
    session.exec("xdotool", ["key", "--clearmodifiers", "ctrl+plus", "ctrl+equal", "ctrl+minus", "ctrl+plus"]);
    session.exec("xdotool", ["keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"]);
    await sleep(300);
    assert.deepEqual(await app.driver.executeScript("return [window.innerWidth, window.innerHeight, window.devicePixelRatio]"), [
      384, 600, 1,
    ]);
  });

  test("a background command's reply comes back to the page", async (t) => {
    const reply = await app.invoke("update_available");
    if (reply.error === "command update_available not found") return t.skip("update commands not registered yet");
    assert.ok("ok" in reply || reply.errorType === "string", JSON.stringify(reply));
  });

  test("a local file never replaces the page", async () => {
    // Loaded by the browser side, as a file dropped on the window would be.
    await app.driver.executeScript("window.__stillHere = true");
    await app.driver.manage().setTimeouts({ pageLoad: 3000 });
    await app.driver.get("file:///etc/hostname").catch(() => {});
    await app.driver.manage().setTimeouts({ pageLoad: 300000 });
    assert.equal(
      await app.driver.executeScript("return location.href + ' ' + window.__stillHere"),
      "kelvane://localhost/ true",
    );
  });

  test("the page never leaves its own origin; a link the member clicks opens outside", async () => {
    const hits = [];
    const server = createServer((req, res) => {
      hits.push(req.url);
      res.end("<p>foreign</p>");
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${server.address().port}`;
    const before = recorder.opened().length;
    try {
      await app.driver.executeScript("window.__stillHere = true");
      // A script sends the page elsewhere; frames ask for foreign pages.
      await app.driver.executeScript(
        `const base = arguments[0];
         for (const src of [base + "/frame", "about:blank#x", "data:text/html,<p>x</p>"]) {
           const f = document.createElement("iframe");
           f.className = "testFrame";
           f.src = src;
           document.body.append(f);
         }
         location.href = base + "/script";`,
        base,
      );
      // Loaded by the browser side, as a dropped link or file would be.
      await app.driver.manage().setTimeouts({ pageLoad: 3000 });
      for (const url of [`${base}/dropped`, "about:blank", "data:text/html,<p>dropped</p>"]) {
        await app.driver.get(url).catch(() => {});
      }
      await app.driver.manage().setTimeouts({ pageLoad: 300000 });
      // A plain link (no target) that the member clicks.
      await app.driver.executeScript(
        `const a = document.createElement("a");
         a.id = "testLink";
         a.href = arguments[0] + "/clicked";
         a.textContent = "a plain link";
         a.style.cssText = "position:fixed;left:0;top:100px;width:384px;height:60px;z-index:99;background:#ccc";
         document.body.append(a);`,
        base,
      );
      const id = windowId(session);
      const at = windowPosition(session, id);
      session.exec("xdotool", ["mousemove", String(at.x + 150), String(at.y + 130), "click", "1"]);
      await until("the clicked link at the opener", async () => recorder.opened().includes(`${base}/clicked`));
      await sleep(500);
      assert.deepEqual(hits, [], "no foreign address was loaded");
      const opened = recorder.opened().slice(before);
      for (const path of ["/script", "/frame"]) assert.ok(!opened.includes(base + path), `${path} was opened`);
      assert.equal(
        await app.driver.executeScript("return location.href + ' ' + window.__stillHere + ' ' + typeof window.__KELVANE__"),
        "kelvane://localhost/ true object",
      );
      assert.deepEqual(await app.call("app.getVersion"), { ok: "0.4.3" });
    } finally {
      await app.driver.executeScript(
        `document.getElementById("testLink")?.remove();
         for (const f of document.querySelectorAll(".testFrame")) f.remove();`,
      );
      server.close();
    }
  });
});

describe("a page that keeps crashing", () => {
  test("is reloaded with growing pauses, then the window says what happened", async () => {
    const session = await startSession();
    const app = await launchApp(session);
    try {
      const appPid = session.exec("xdotool", ["getwindowpid", windowId(session)]).trim();
      // Web processes of the app not yet killed (a killed one may linger as
      // a zombie until the app reaps it).
      const killed = new Set();
      const webProcess = () => {
        let out = "";
        try {
          out = session.exec("pgrep", ["-P", appPid, "WebKitWebProc"]);
        } catch {}
        return out.split("\n").map((l) => l.trim()).find((p) => p && !killed.has(p)) || "";
      };
      for (let crash = 1; crash <= 4; crash++) {
        const pid = await until(`web process ${crash}`, () => webProcess(), 30000);
        await sleep(3000); // the page is up and running in it
        process.kill(Number(pid), "SIGKILL");
        killed.add(pid);
      }
      await sleep(6000);
      assert.equal(webProcess(), "", "the page was loaded again after the last crash");
      assert.match(app.output(), /stopped working several times in a row/);
      assert.ok(windowId(session), "the window stays, with its message");
    } finally {
      await app.stop();
      await session.stop();
    }
  });
});

describe("a web process that dies while the page starts", () => {
  // Starts the host with the fixture page in `session` and kills each new web
  // process of it the moment it appears, `kills` times. Answers the host's
  // output once it says `until`, and stops it.
  async function killAtStart(session, kills, until) {
    const home = mkdtempSync(join(tmpdir(), "kelvane-e2e-"));
    const env = {
      ...session.env,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      NO_AT_BRIDGE: "1",
      KELVANE_STARTUP_TRACE: "1",
    };
    const app = spawn(FIXTURE_BINARY, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let output = "";
    app.stderr.on("data", (d) => (output += d));
    const killed = new Set();
    try {
      const end = Date.now() + 60000;
      while (!until.test(output)) {
        if (Date.now() > end) throw new Error(`timed out; output:\n${output}`);
        if (killed.size < kills) {
          const pid = webProcessOf(app.pid);
          if (pid && !killed.has(pid)) {
            process.kill(pid, "SIGKILL");
            killed.add(pid);
          }
        }
        await sleep(killed.size < kills ? 2 : 100);
      }
      return { output, killed: killed.size, webProcess: () => webProcessOf(app.pid, killed) };
    } finally {
      await endAppProcesses(home);
      rmSync(home, { recursive: true, force: true });
    }
  }

  // The web process of the host `pid` not yet killed, from /proc.
  function webProcessOf(pid, skip = new Set()) {
    for (const entry of readdirSync("/proc")) {
      if (!/^\d+$/.test(entry) || skip.has(Number(entry))) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        if (Number(fields[1]) === pid && fields[0] !== "Z" && stat.includes("(WebKitWebProces")) return Number(entry);
      } catch {}
    }
    return null;
  }

  test("is reloaded, and the page comes up", async () => {
    const session = await startSession();
    try {
      const run = await killAtStart(session, 1, /stopped working; loading it again[^]*kelvane-startup-dcl/);
      assert.equal(run.killed, 1);
      assert.doesNotMatch(run.output, /stopped working several times/);
    } finally {
      await session.stop();
    }
  });

  test("keeps to the same limits: after the third reload the window says what happened", async () => {
    const session = await startSession();
    try {
      const run = await killAtStart(session, 4, /stopped working several times in a row/);
      assert.equal(run.killed, 4);
      assert.equal((run.output.match(/loading it again/g) || []).length, 3);
    } finally {
      await session.stop();
    }
  });
});

describe("a Wayland desktop", () => {
  test("the member is told, and capture is refused with the hint's text", async () => {
    const session = await startSession();
    // XWayland's display is there, as on a Wayland desktop.
    const app = await launchApp(session, { env: { WAYLAND_DISPLAY: "kelvane-test-wayland" } });
    try {
      assert.deepEqual(
        await app.invoke("capture_screenshot", {
          blockId: "0f8e2c1a-5b7d-4e3f-9a10-c2d4e6f80123",
          capturedAt: "2025-03-04T09:14:00.000Z",
        }),
        { error: "screen capture is not allowed", errorType: "string" },
      );
      assert.match(app.output(), /This is a Wayland session: Kelvane Tracker cannot count/);
      assert.deepEqual(await app.call("app.getVersion"), { ok: "0.4.3" });
    } finally {
      await app.stop();
      await session.stop();
    }
  });
});

describe("a scaled desktop", () => {
  test("sizes, positions and the monitor are in physical pixels", async () => {
    const session = await startSession({ screen: "3840x2160x24" });
    const app = await launchApp(session, { env: { GDK_SCALE: "2" } });
    try {
      assert.deepEqual(await app.call("window.outerSize"), { ok: { width: 768, height: 1200 } });
      const monitor = (await app.call("window.currentMonitor")).ok;
      assert.deepEqual(
        { position: monitor.position, size: monitor.size, scaleFactor: monitor.scaleFactor },
        { position: { x: 0, y: 0 }, size: { width: 3840, height: 2160 }, scaleFactor: 2 },
      );
      await app.driver.executeAsyncScript(`const done = arguments[0];
        window.__moves = [];
        window.__KELVANE__.window.onMoved((p) => window.__moves.push(p)).then(() => done());`);
      assert.deepEqual(await app.call("window.setPosition", { x: 100, y: 60 }), { ok: null });
      const moves = await until("a moved event", async () => {
        const m = await app.driver.executeScript("return window.__moves");
        return m.length > 0 && m;
      });
      assert.deepEqual(moves.at(-1), { x: 100, y: 60 });
      assert.deepEqual(windowPosition(session, windowId(session)), { x: 100, y: 60 });
    } finally {
      await app.stop();
      await session.stop();
    }
  });
});

describe("closing", () => {
  test("a close request waits for the page's async handler, which may keep the window", async () => {
    const session = await startSession();
    const app = await launchApp(session);
    try {
      const pid = session.exec("xdotool", ["getwindowpid", windowId(session)]).trim();
      await app.driver.executeAsyncScript(`const done = arguments[0];
        window.__closeCalls = 0;
        window.__KELVANE__.window.onCloseRequested(async (event) => {
          window.__closeCalls += 1;
          await new Promise((r) => setTimeout(r, 300));
          if (window.__closeCalls === 1) event.preventDefault();
        }).then(() => done());`);
      // The system close (Alt+F4 through the window manager).
      session.exec("xdotool", ["windowactivate", "--sync", windowId(session), "key", "alt+F4"]);
      await until("the handler", () => app.driver.executeScript("return window.__closeCalls === 1"));
      await sleep(800);
      assert.ok(windowId(session), "the window stays when the handler prevents");
      // The page's own close raises the same request; this time it is allowed.
      app.call("window.close").catch(() => {});
      await until("the process to end", async () => {
        try {
          process.kill(Number(pid), 0);
          return false;
        } catch {
          return true;
        }
      });
    } finally {
      await app.stop();
      await session.stop();
    }
  });

  test("local storage survives a restart", async () => {
    const session = await startSession();
    const home = mkdtempSync(join(tmpdir(), "kelvane-e2e-"));
    try {
      let app = await launchApp(session, { dataHome: home });
      await app.driver.executeScript(`localStorage.setItem("kelvane_device", "device-1")`);
      // The page ends the app as its graceful close does.
      app.call("window.destroy").catch(() => {});
      await sleep(1000);
      await app.stop();
      app = await launchApp(session, { dataHome: home });
      try {
        assert.equal(await app.driver.executeScript(`return localStorage.getItem("kelvane_device")`), "device-1");
        assert.ok(existsSync(join(home, "data/com.kelvane.tracker/webview")));
      } finally {
        await app.stop();
      }
    } finally {
      await session.stop();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
