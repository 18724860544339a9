// The tracker page in the real app: the real binary under a private headless
// desktop (Xvfb, openbox, D-Bus, an unlocked keyring), driven through
// WebKitWebDriver, against a fresh devstack. Each test has its own data
// folder and its own desktop session; screenshots of every screen land in
// test-output/.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import {
  WORLD,
  agreeToConsent,
  clockIn,
  enterWorkspace,
  page,
  seedWorld,
  shot,
  signInThroughForm,
  workspaceRows,
  scenario,
} from "./lib/page.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const DEAD_TOAST = "Sign-in expired — your time is still saved on this computer.";
const OFFLINE_TOAST = "Offline — your time is saved on this computer and syncs later.";

function assertNoPageErrors(app) {
  assert.deepEqual(app.pageErrors(), [], "the page reported errors");
}

// While the backend is down WebKit itself logs every refused request as an
// error line; nothing else may appear.
const REFUSED = /^CONSOLE JS ERROR Fetch API cannot load http:\/\/127\.0\.0\.1:54321\/\S+ due to access control checks\.$/;
function assertOnlyRefusedRequests(app) {
  const other = app.pageErrors().filter((line) => !REFUSED.test(line));
  assert.deepEqual(other, [], "the page reported errors while offline");
}

// Every file under a folder, as text, for secrets that must not be there.
function filesContaining(dir, needle) {
  const hits = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const f = join(d, name);
      const st = statSync(f, { throwIfNoEntry: false });
      if (!st) continue;
      if (st.isDirectory()) walk(f);
      else if (st.isFile() && readFileSync(f).includes(needle)) hits.push(f);
    }
  };
  walk(dir);
  return hits;
}

async function hasCredentialStore(app) {
  const r = await app.invoke("load_refresh_token");
  return !(typeof r.error === "string" && /not found/.test(r.error));
}

test("sign-in, consent, workspaces, a workspace and sign-out, with the design in place", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = page(app);
    await p.waitScreen("s-login");

    // The design tokens and fonts that carry the look.
    assert.equal(await p.css(":root", "--ink"), "#191610");
    assert.equal(await p.css(":root", "--paper"), "#FFFDF4");
    assert.equal(await p.css(":root", "--yellow"), "#FFD208");
    assert.equal(await p.css("body", "background-color"), "rgb(255, 253, 244)");
    assert.equal(await p.css("body", "color"), "rgb(25, 22, 16)");
    assert.equal(await p.css(".titlebar", "background-color"), "rgb(25, 22, 16)");
    assert.equal(await p.css("#loginBtn", "background-color"), "rgb(25, 22, 16)");
    assert.match(await p.css("body", "font-family"), /^Inter\b/);
    assert.match(await p.css("h1", "font-family"), /^"?Bricolage Grotesque"?/);
    const fonts = await p.run(`return document.fonts.ready.then(() => [
      document.fonts.check('400 14px "Inter"'), document.fonts.check('800 14px "Inter"'),
      document.fonts.check('800 24px "Bricolage Grotesque"'),
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '') + ' ' + f.weight)])`);
    assert.deepEqual(fonts.slice(0, 3), [true, true, true]);
    assert.ok(fonts[3].some((f) => f.startsWith("Inter")), `Inter loaded: ${fonts[3]}`);
    assert.ok(fonts[3].some((f) => f.startsWith("Bricolage Grotesque")), `Bricolage loaded: ${fonts[3]}`);
    assert.equal(await p.text("verLogin"), "Kelvane Tracker 0.4.3");
    // This build talks to devstack on this computer, and its window says so.
    assert.equal(await p.shown("devBadge"), true, "a development build shows its badge");
    assert.equal(await p.shown("connPill"), false, "no pill while signed out");
    await shot(app, session, "01-sign-in");

    // A wrong password: the website's own text.
    const refused = await devstack.api.request("POST", "/api/desktop/login", {
      apikey: null,
      body: { tag: "alice", password: "nope" },
    });
    await signInThroughForm(p, "alice", "nope");
    await p.waitText("loginErr", refused.json.error);
    await devstack.admin.fault({
      method: "POST",
      path: "/api/desktop/login",
      status: 423,
      body: { ok: false, error: "This account is paused by its owner." },
    });
    // The refused attempt must be over (button back to "Sign in") before the next press.
    await p.waitFor(
      "const b = document.getElementById('loginBtn'); return !b.disabled && b.textContent.trim() === 'Sign in'",
      "the sign-in button to be ready again",
    );
    await p.click("loginBtn");
    await p.waitText("loginErr", "This account is paused by its owner.");
    assert.equal(await p.run("return document.getElementById('loginBtn').textContent.trim()"), "Sign in");
    await shot(app, session, "02-sign-in-refused");

    // Sign in: first time on this device, so the guide comes first.
    await signInThroughForm(p, "alice", WORLD.password);
    await p.waitScreen("s-consent");
    await p.waitFor("return document.querySelectorAll('#policy h3').length === 12", "the guide");
    assert.equal(await p.run("return document.getElementById('agreeBtn').disabled"), true);
    assert.equal(await p.text("consentHint"), "Read to the end — the button unlocks once you finish.");
    await shot(app, session, "03-consent");
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    const consents = await devstack.admin.rows("tracking_consents", `user_id=eq.${WORLD.alice}`);
    assert.equal(consents.length, 1);
    assert.equal(consents[0].guide_version, "3.0");
    assert.equal(consents[0].scroll_completed, true);

    // The workspace list: owned first, then memberships, with live clocks.
    await p.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "two workspace rows");
    await p.waitText("hello", "Hi Alice");
    const rows = await workspaceRows(p);
    assert.deepEqual(
      rows.map((r) => [r.name, r.chips, r.tz]),
      [
        ["Alice Studio", ["Owner"], "UTC+5:30"],
        ["Bob Team", ["Member"], "UTC"],
      ],
    );
    assert.ok([clockIn(330), clockIn(330, Date.now() - 60000)].includes(rows[0].clock), rows[0].clock);
    assert.equal(await p.shown("wsSearchWrap"), false);
    await p.waitText("connText", "Connected");
    assert.equal(await p.text("verWs"), "Kelvane Tracker 0.4.3");
    await shot(app, session, "04-workspaces");

    await p.click("meBtn");
    await p.waitFor("return !document.getElementById('menu').hidden", "the account menu");
    assert.match(await p.text("menuMe"), /Alice Able@alice/);
    await shot(app, session, "05-account-menu");
    await p.click("hello");
    await p.waitFor("return document.getElementById('menu').hidden", "the menu to close on an outside click");

    // Into a workspace: name, role, clock, projects and totals.
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    assert.equal(await p.text("tkName"), "Alice Studio");
    assert.equal(await p.text("tkRole"), "Owner");
    const clock = await p.text("wsclock");
    assert.ok([clockIn(330), clockIn(330, Date.now() - 60000)].includes(clock), clock);
    await p.waitText("tToday", "0h 20m");
    assert.equal(await p.text("tWeek"), "0h 20m");
    assert.equal(await p.text("tMonth"), "0h 20m");
    await p.waitFor("return !document.getElementById('projBox').hidden", "the project picker");
    assert.equal(await p.text("projName"), "No project");
    assert.equal(await p.css(".tcard", "background-color"), "rgb(25, 22, 16)");
    assert.equal(await p.css("#startBtn", "background-color"), "rgb(255, 210, 8)");
    assert.equal(await p.css("#elapsed", "color"), "rgb(243, 235, 208)");
    assert.equal(await p.shown("offlineNote"), false);
    await shot(app, session, "06-tracker");

    await p.click("projBtn");
    await p.waitFor("return !document.getElementById('projMenu').hidden", "the project menu");
    const items = await p.run(
      "return [...document.querySelectorAll('#projMenu .pj-it')].map((i) => i.querySelector('b').textContent)",
    );
    assert.deepEqual(items, ["No project", "Alpha", "Zeta"]);
    await shot(app, session, "07-project-menu");
    await app.driver.actions().sendKeys("\uE00C").perform(); // Escape
    await p.waitFor("return document.getElementById('projMenu').hidden", "Escape to close the menu");
    await p.click("projBtn");
    await p.waitFor("return !document.getElementById('projMenu').hidden", "the project menu again");
    await p.run("[...document.querySelectorAll('#projMenu .pj-it')].find((i) => i.textContent.includes('Zeta')).click()");
    await p.waitText("projName", "Zeta");
    assert.equal(await p.text("projClient"), "Zed Co");
    const zeta = (await devstack.admin.rows("projects", `name=eq.Zeta`))[0];
    assert.equal((await p.storage())[`kelvane_proj_${WORLD.studio}`], zeta.id);

    // Back, then sign out.
    await p.click("backBtn");
    await p.waitScreen("s-workspaces");
    await p.click("meBtn");
    await p.click("menuSignOut");
    await p.waitScreen("s-login");
    assert.equal(await p.shown("connPill"), false);
    assert.equal(await p.value("pw"), "");
    assertNoPageErrors(app);
  });
});

test("relaunch: silent sign-in from the stored token, then an offline start from the cache", async (t) => {
  await scenario(async ({ session, launch, backend }) => {
    // One data folder for the three launches of this member's computer, and
    // a backend database that survives the backend's restart.
    const home = mkdtempSync(join(tmpdir(), "kelvane-e2e-page-"));
    t.after(() => rmSync(home, { recursive: true, force: true }));
    const db = join(home, "backend.sqlite");
    let devstack = await backend({ db });
    await seedWorld(devstack.admin);
    const first = await launch({ dataHome: home });
    if (!(await hasCredentialStore(first))) {
      t.skip("the native credential store is not in this build yet");
      return;
    }
    const p1 = page(first);
    await signInThroughForm(p1, "alice", WORLD.password);
    await agreeToConsent(p1);
    await p1.waitScreen("s-workspaces");
    await p1.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "the workspace list");
    await enterWorkspace(first, "Alice Studio");
    await p1.waitFor("return !document.getElementById('projBox').hidden", "the project picker");
    await p1.click("backBtn");

    // The refresh token lives in the keyring: not in local storage, not in any file.
    const stored = (await first.invoke("load_refresh_token")).ok;
    assert.ok(typeof stored === "string" && stored.length > 10, "a refresh token is stored");
    for (const [k, v] of Object.entries(await p1.storage())) {
      assert.ok(!v.includes(stored), `local storage ${k} holds the refresh token`);
    }
    assertNoPageErrors(first);
    await first.stop();
    assert.deepEqual(filesContaining(home, stored), [], "files holding the refresh token");

    // Second launch: straight to the workspaces, no consent screen.
    const seen = new Set();
    const before = (await devstack.admin.requests()).length;
    const second = await launch({ dataHome: home });
    const p2 = page(second);
    const end = Date.now() + 20000;
    while (Date.now() < end && (await p2.screen()) !== "s-workspaces") seen.add(await p2.screen());
    seen.add(await p2.screen());
    assert.ok(!seen.has("s-consent"), `screens seen: ${[...seen]}`);
    assert.equal(await p2.screen(), "s-workspaces");
    const log = (await devstack.admin.requests()).slice(before);
    const refresh = log.filter((r) => r.method === "POST" && r.path === "/auth/v1/token");
    assert.equal(refresh.length, 1);
    assert.equal(JSON.parse(refresh[0].body).refresh_token, stored);
    assert.equal(log.filter((r) => r.method === "POST" && r.path === "/api/desktop/consent").length, 0);
    await p2.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "the workspace list");
    await p2.waitText("connText", "Connected");
    assertNoPageErrors(second);
    await second.stop();

    // Third launch with the backend gone: the remembered member, offline, from the cache.
    await devstack.stop();
    const third = await launch({ dataHome: home });
    const p3 = page(third);
    await p3.waitScreen("s-workspaces");
    await p3.waitText("toast", OFFLINE_TOAST);
    await p3.waitText("connText", "Offline");
    const rows = await workspaceRows(p3);
    assert.deepEqual(
      rows.map((r) => r.name),
      ["Alice Studio", "Bob Team"],
    );
    await shot(third, session, "08-offline-workspaces");
    await enterWorkspace(third, "Alice Studio");
    await p3.waitTracker();
    assert.equal(await p3.shown("offlineNote"), true);
    // The projects come from the copy kept at the first launch.
    await p3.waitFor("return !document.getElementById('projBox').hidden", "the cached project picker");
    assert.deepEqual(
      await p3.run("return [...document.querySelectorAll('#projMenu .pj-it b')].map((b) => b.textContent)"),
      ["No project", "Alpha", "Zeta"],
    );
    assert.equal(await p3.text("tToday"), "…", "totals can't be loaded offline");
    await shot(third, session, "09-offline-tracker");
    assertOnlyRefusedRequests(third);

    // The backend comes back: the next refresh and ping bring the page online.
    devstack = await backend({ db });
    await p3.waitText("connText", "Connected", 60000);
    assert.equal(await p3.shown("offlineNote"), false);
    assertOnlyRefusedRequests(third);
  });
});

test("a 60-second access token for five minutes keeps the member signed in; a rejected refresh token asks to sign in again", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin, { tokenLifetime: 60 });
    const app = await launch();
    const p = page(app);
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    await p.waitText("connText", "Connected");
    const start = (await devstack.admin.requests()).length;

    await sleep(5 * 60000);

    const log = (await devstack.admin.requests()).slice(start);
    const refreshes = log.filter((r) => r.method === "POST" && r.path === "/auth/v1/token");
    // The watchdog looks every 30 s and renews a token with less than two
    // minutes left: a 60-second token is renewed at each look, once. The
    // 60-second upload pass also renews a token with 30 s or less left,
    // which happens when it runs just before a look (expires_at is in whole
    // seconds), so up to five more are fine; a refresh per request is not.
    assert.ok(refreshes.length >= 8 && refreshes.length <= 17, `${refreshes.length} refreshes in 5 minutes`);
    assert.deepEqual(
      refreshes.filter((r) => r.status !== 200).map((r) => r.status),
      [],
      "every refresh succeeded",
    );
    const sent = refreshes.map((r) => JSON.parse(r.body).refresh_token);
    assert.equal(new Set(sent).size, sent.length, "no refresh token was spent twice");
    const rejected = log.filter((r) => r.status === 401 || r.status === 403).map((r) => `${r.method} ${r.path}`);
    assert.deepEqual(rejected, [], "no request went out with an expired token");
    assert.equal(await p.screen(), "s-tracker");
    assert.equal(await p.text("connText"), "Connected");

    // The backend stops taking the refresh token.
    const storageBefore = await p.storage();
    const tokenBefore = await app.invoke("load_refresh_token");
    await devstack.admin.fault({
      method: "POST",
      path: "/auth/v1/token",
      status: 400,
      count: 1000,
      body: { error: "invalid_grant", error_description: "Invalid Refresh Token: Already Used" },
    });
    await p.waitText("connText", "Sign in again", 45000);
    await p.waitText("toast", DEAD_TOAST, 5000);
    assert.equal(
      await p.run("return document.getElementById('connPill').title"),
      "Your sign-in expired. Time is still saved on this computer — sign out and in again to resume syncing.",
    );
    await shot(app, session, "10-sign-in-again");
    // Nothing local changes: same screen, same workspace, same storage.
    assert.equal(await p.screen(), "s-tracker");
    assert.equal(await p.text("tkName"), "Alice Studio");
    assert.deepEqual(await p.storage(), storageBefore);
    assert.deepEqual(await app.invoke("load_refresh_token"), tokenBefore, "the stored token stays");
    assert.equal(await p.shown("offlineNote"), false, "a dead sign-in alone is no offline note");
    assertNoPageErrors(app);
  });
});
