// Helpers for the page's end-to-end tests: devstack on the port the tracker
// is built against, the member world the tests sign in to, driving the page
// through WebDriver (real clicks and typing), waiting for what it shows, and
// screenshots of the tracker's X window into test-output/.
//
// API
//   startBackend({ db, args }) a fresh devstack (--test-admin) on 127.0.0.1:54321, in
//                             memory or on a given database file, with more options in
//                             `args`; fails within seconds, naming the holder, when
//                             another program keeps the port
//   seedWorld(admin, opts)    the member "alice" and her workspaces, projects,
//                             blocks for the totals and a guide long enough to scroll
//   page(app)                 a driver for the page: text(id), value(id), click(id),
//                             type(id, text), screen(), waitFor(js, what), waitScreen(id),
//                             waitTracker() (the tracker screen, its picker settled),
//                             run(js, ...args), storage()
//   shot(app, session, name)  saves test-output/<name>.png of the tracker window
//   signInThroughForm(p, tag, password)
//   agreeToConsent(p)
//   scenario(fn)              one desktop session for a test: fn({ session, launch(opts),
//                             backend(opts) }); the apps and devstacks it starts are
//                             stopped, and the session with them, whatever happens
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { By } from "selenium-webdriver";
import { startDevstack } from "../../devstack/harness.mjs";
import { launchApp, startSession } from "./app.mjs";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const OUT = join(ROOT, "test-output");
const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The tracker's build configuration points at this port.
export const BACKEND_PORT = 54321;

// `db`: a database file that outlives this devstack (for a restart that
// keeps the members, their tokens and their data); in memory otherwise.
// `args`: more devstack options (e.g. an HTTPS port and the data folder
// whose development CA the build trusts).
// A port that stays taken fails at once, naming the program that holds it:
// the tracker under test is built against this port and cannot be pointed
// elsewhere, so waiting for it would only make the failure slow.
export async function startBackend({ db, args: more = [] } = {}) {
  const args = ["--port", String(BACKEND_PORT), ...(db ? ["--db", db] : []), ...more];
  for (let attempt = 1; ; attempt++) {
    try {
      return await startDevstack({ args });
    } catch (e) {
      if (!e.portInUse) throw e;
      // A devstack of the test before may still be letting go of it.
      if (attempt >= PORT_ATTEMPTS) throw new Error(portTakenMessage(e.portInUse), { cause: e });
      await sleep(500);
    }
  }
}

const PORT_ATTEMPTS = 5;

// Who listens on 127.0.0.1:port, as `ss` tells it ("name (pid N)"), or null.
export function portHolder(port) {
  try {
    const out = execFileSync("ss", ["-Hltnp", `sport = :${port}`], { encoding: "utf8", timeout: 5000 });
    const users = [...out.matchAll(/\("([^"]+)",pid=(\d+)/g)].map((m) => `${m[1]} (pid ${m[2]})`);
    return users.length ? [...new Set(users)].join(", ") : null;
  } catch {
    return null;
  }
}

function portTakenMessage(port) {
  const holder = portHolder(port);
  return (
    `devstack cannot start: 127.0.0.1:${port} is taken by ${holder || "another program"}. ` +
    "The tracker under test is built to reach its backend on that port. Stop that program, or run " +
    "the tests in a private network namespace: unshare -n bash -c 'ip link set lo up && make test-e2e'"
  );
}

export const WORLD = {
  alice: "11111111-1111-4111-8111-111111111111",
  bob: "22222222-2222-4222-8222-222222222222",
  studio: "aaaaaaaa-0000-4000-8000-000000000001",
  team: "bbbbbbbb-0000-4000-8000-000000000002",
  password: "alice-password",
  // A calendar day the totals are computed for.
  clock: "2026-03-10T12:00:00.000Z",
};

function longGuide() {
  const sections = [];
  for (let i = 1; i <= 12; i++) {
    sections.push(
      `<h3>Section ${i}</h3><p>While a session runs the tracker records the start and stop moments, ` +
        `the seconds of each ten-minute block, keyboard and mouse counts per minute and one screenshot ` +
        `per block. Nothing is analysed on this computer.</p><ul><li>Point ${i}.1</li><li>Point ${i}.2</li></ul>`,
    );
  }
  return sections.join("");
}

// The rows of a devstack table that `ok` accepts, polled until they come.
export async function waitRows(devstack, table, query, ok, what, timeout = 30000) {
  const end = Date.now() + timeout;
  let rows;
  while (Date.now() < end) {
    rows = await devstack.admin.rows(table, query);
    if (ok(rows)) return rows;
    await sleep(500);
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(rows)}`);
}

export async function seedWorld(admin, { tokenLifetime } = {}) {
  await admin.reset();
  if (tokenLifetime) await admin.settings({ access_token_lifetime: tokenLifetime });
  await admin.settings({ clock: WORLD.clock });
  const minutes = Array.from({ length: 10 }, () => ({ m: 3, k: 5, q: [1, 1, 1, 1] }));
  return admin.seed({
    members: [
      { id: WORLD.alice, tag: "alice", password: WORLD.password, name: "Alice", family: "Able", color: "#FF7A59" },
      { id: WORLD.bob, tag: "bob", password: "bob-password", name: "Bob", family: "Baker" },
    ],
    workspaces: [
      { id: WORLD.studio, name: "Alice Studio", owner: "alice", timezone: "UTC+5:30", week_start_day: 1, emoji: "🎨" },
      { id: WORLD.team, name: "Bob Team", owner: "bob", timezone: "UTC", week_start_day: 0 },
    ],
    memberships: [{ workspace_id: WORLD.team, member: "alice", has_seat: true }],
    projects: [
      { workspace_id: WORLD.studio, name: "Zeta", client: "Zed Co", color: "#3A86FF" },
      { workspace_id: WORLD.studio, name: "Alpha", client: null, color: null },
      { workspace_id: WORLD.studio, name: "Old work", archived: true },
    ],
    blocks: [0, 1].map((i) => ({
      id: `cccccccc-0000-4000-8000-00000000000${i}`,
      workspace_id: WORLD.studio,
      user: "alice",
      started_at: `2026-03-10T10:${i}0:00.000Z`,
      focus: "",
      is_manual: false,
      duration_seconds: 600,
      is_complete: true,
      seq: i,
      gaps: [],
      minutes,
    })),
    consent_documents: [
      {
        surface: "desktop-tracker",
        doc_type: "guide",
        version: "3.0",
        content: longGuide(),
        content_hash: "h3",
        is_active: true,
      },
    ],
  });
}

export function page(app) {
  const d = () => app.driver;
  const el = (id) => d().findElement(By.id(id));
  const p = {
    run: (js, ...args) => d().executeScript(js, ...args),
    text: (id) => p.run("const e = document.getElementById(arguments[0]); return e ? e.textContent : null", id),
    value: (id) => p.run("return document.getElementById(arguments[0]).value", id),
    shown: (id) =>
      p.run(
        "const e = document.getElementById(arguments[0]); return !!e && !e.hidden && getComputedStyle(e).display !== 'none'",
        id,
      ),
    click: async (id) => (await el(id)).click(),
    type: async (id, text) => {
      const e = await el(id);
      await e.clear();
      await e.sendKeys(text);
    },
    screen: () => p.run("const s = document.querySelector('.screen.on'); return s ? s.id : null"),
    // Polls a script until it returns something truthy, and returns that.
    async waitFor(js, what, timeout = 20000, ...args) {
      const end = Date.now() + timeout;
      let last;
      while (Date.now() < end) {
        last = await p.run(js, ...args);
        if (last) return last;
        await sleep(150);
      }
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    },
    waitScreen: (id, timeout) =>
      p.waitFor("return document.querySelector('.screen.on')?.id === arguments[0]", `screen ${id}`, timeout, id),
    // The tracker screen once its project picker has settled: the picker
    // shows above the Start button when the projects come in, and a click
    // aimed at the button before then may land on the picker instead.
    waitTracker: async (timeout) => {
      await p.waitScreen("s-tracker", timeout);
      await p.waitFor("return document.getElementById('tcard').getAttribute('aria-busy') === 'false'", "the project list", timeout);
    },
    waitText: (id, text, timeout) =>
      p.waitFor(
        "return document.getElementById(arguments[0])?.textContent === arguments[1]",
        `#${id} to read ${JSON.stringify(text)}`,
        timeout,
        id,
        text,
      ),
    storage: () => p.run("return Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]))"),
    css: (selector, prop) =>
      p.run("return getComputedStyle(document.querySelector(arguments[0])).getPropertyValue(arguments[1])", selector, prop),
  };
  return p;
}

// The tracker's own X window, as the member sees it (fonts, colours, layout).
export async function shot(_app, session, name) {
  mkdirSync(OUT, { recursive: true });
  const env = { ...process.env, ...session.env };
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", "^Kelvane Tracker$"], { env });
  const id = stdout.trim().split("\n").pop();
  // Let a fade-in finish before the picture.
  await sleep(400);
  const file = join(OUT, `${name}.png`);
  await run("import", ["-window", id, file], { env });
  return file;
}

export async function signInThroughForm(p, tag, password) {
  await p.waitScreen("s-login");
  await p.type("tag", tag);
  await p.type("pw", password);
  await p.click("loginBtn");
}

export async function agreeToConsent(p) {
  await p.waitScreen("s-consent");
  await p.waitFor("return document.querySelectorAll('#policy h3').length > 0", "the guide");
  await p.run("const b = document.getElementById('policy'); b.scrollTop = b.scrollHeight;");
  await p.waitText("consentHint", "✓ Read to the end — confirm below.");
  await p.click("ck1");
  await p.click("ck2");
  await p.waitFor("return !document.getElementById('agreeBtn').disabled", "the agree button to unlock");
  await p.click("agreeBtn");
}

// A fresh launch signed in through the form, agreed and on the tracker
// screen of this workspace.
export async function openTracker(app, tag, password, workspace) {
  const p = page(app);
  await signInThroughForm(p, tag, password);
  await agreeToConsent(p);
  await p.waitScreen("s-workspaces");
  await enterWorkspace(app, workspace);
  await p.waitTracker();
  return p;
}

// The workspace rows as the member sees them: name, chips and clock.
export function workspaceRows(p) {
  return p.run(`return [...document.querySelectorAll('#wsList .wsrow')].map((r) => ({
    name: r.querySelector('.nm').textContent,
    chips: [...r.querySelectorAll('.chip')].map((c) => c.textContent),
    clock: r.querySelector('.wsRowClock').textContent,
    tz: r.querySelector('.wsRowClock').dataset.tz,
  }))`);
}

// Clicks the workspace row with this name.
export async function enterWorkspace(app, name) {
  const row = await page(app).waitFor(
    "return [...document.querySelectorAll('#wsList .wsrow')].find((r) => r.querySelector('.nm').textContent === arguments[0])",
    `the workspace row ${name}`,
    20000,
    name,
  );
  await row.click();
}

// The time now in a zone written like UTC+5:30, as the workspace clock shows it.
export function clockIn(offsetMinutes, at = Date.now()) {
  const d = new Date(at + offsetMinutes * 60000);
  return `${String(d.getUTCHours()).padStart(2, "0")}:${String(d.getUTCMinutes()).padStart(2, "0")}`;
}

// One desktop session (and keyring) for a test; apps and devstack inside it
// are stopped whatever happens. With `sharedHome`, every launch keeps its data
// in one folder (`home`) unless told otherwise, as a member's relaunches do.
export async function scenario(fn, { sharedHome = false } = {}) {
  const session = await startSession();
  const home = sharedHome ? mkdtempSync(join(tmpdir(), "kelvane-e2e-home-")) : null;
  const cleanups = [];
  const apps = [];
  try {
    await fn({
      session,
      home,
      launch: async (opts = {}) => {
        const app = await launchApp(session, home ? { dataHome: home, ...opts } : opts);
        apps.push(app);
        cleanups.push(() => app.stop());
        return app;
      },
      backend: async (opts) => {
        const b = await startBackend(opts);
        cleanups.push(() => b.stop());
        return b;
      },
    });
  } catch (e) {
    // What the apps said last is often the only account of what went wrong
    // (a page that stopped working, a command that failed).
    apps.forEach((app, i) => {
      const tail = app.output().split("\n").slice(-40).join("\n");
      process.stderr.write(`--- app ${i + 1} of ${apps.length}, the end of its output ---\n${tail}\n`);
    });
    throw e;
  } finally {
    for (const c of cleanups.reverse()) await c().catch(() => {});
    await session.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  }
}
