// axe-core inside the real tracker's WebKitGTK, on every screen and state a
// member meets: each subtest brings the page into one state the way a member
// would (real clicks through WebDriver, the page's test clock for the minute
// a screenshot waits for) and fails on any serious or critical violation.
// Milder findings and what axe could not decide are printed as diagnostics.
import assert from "node:assert/strict";
import { test } from "node:test";
import { audit, describe } from "./lib/a11y.mjs";
import { WORLD, agreeToConsent, enterWorkspace, page, scenario, seedWorld, signInThroughForm } from "./lib/page.mjs";

const CAROL = "33333333-3333-4333-8333-333333333333";

// The page's test clock, as the automation build offers it.
function clock(app) {
  return {
    random: (v) => app.driver.executeScript("window.__kelvaneTest.setRandom(arguments[0])", v),
    async advance(ms) {
      const r = await app.driver.executeAsyncScript(
        "const done = arguments[arguments.length - 1];" +
          "window.__kelvaneTest.advance(arguments[0]).then(() => done(null), (e) => done(String(e)))",
        ms,
      );
      if (r !== null) throw new Error(`the test clock refused: ${r}`);
    },
  };
}

test("axe-core finds nothing serious or critical on any screen, in any state", async (t) => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    // Six workspaces bring the search box; Carol has none at all.
    await devstack.admin.seed({
      members: [{ id: CAROL, tag: "carol", password: "carol-password", name: "Carol", family: "Cole" }],
      workspaces: ["Design", "Product design", "Ops", "Sales"].map((name) => ({ name, owner: "alice", timezone: "UTC" })),
    });
    const app = await launch();
    const p = page(app);
    const c = clock(app);

    const state = (name, reach) =>
      t.test(name, async (st) => {
        await reach();
        // Fades and slides settle before axe reads colours.
        await new Promise((r) => setTimeout(r, 300));
        const r = await audit(app);
        if (r.other.length) st.diagnostic(`milder findings:\n${describe(r.other)}`);
        if (r.incomplete.length) st.diagnostic(`axe could not decide: ${r.incomplete.join("; ")}`);
        assert.equal(r.blocking.length, 0, `serious or critical violations:\n${describe(r.blocking)}`);
      });

    await state("sign-in", async () => {
      await p.waitScreen("s-login");
      // A click into a field shows the field's own focus look, no keyboard ring.
      await p.click("tag");
      assert.equal(await p.css("#tag", "outline-style"), "none");
      assert.equal(await p.run("return getComputedStyle(document.getElementById('tag').closest('.field')).outlineStyle"), "none");
    });
    await state("sign-in with an error", async () => {
      await signInThroughForm(p, "alice", "wrong password");
      await p.waitFor("return document.getElementById('loginErr').textContent.length > 0", "the error line");
      await p.waitFor("return !document.getElementById('loginBtn').disabled", "the button back");
    });
    await state("the tracking guide", async () => {
      await signInThroughForm(p, "alice", WORLD.password);
      await p.waitScreen("s-consent");
      await p.waitFor("return document.querySelectorAll('#policy h3').length > 0", "the guide");
    });
    await state("the guide read, both boxes ticked", async () => {
      await p.run("const b = document.getElementById('policy'); b.scrollTop = b.scrollHeight;");
      await p.waitText("consentHint", "✓ Read to the end — confirm below.");
      await p.click("ck1");
      await p.click("ck2");
      await p.waitFor("return !document.getElementById('agreeBtn').disabled", "the agree button to unlock");
    });
    await state("the workspace list with its search box", async () => {
      await p.click("agreeBtn");
      await p.waitScreen("s-workspaces");
      await p.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 6", "six rows");
      await p.waitFor("return !document.getElementById('wsSearchWrap').hidden", "the search box");
      await p.waitText("connText", "Connected");
    });
    await state("the account menu", async () => {
      await p.click("meBtn");
      await p.waitFor("return !document.getElementById('menu').hidden", "the menu");
    });
    await state("the tracker, idle", async () => {
      await p.click("meBtn");
      await enterWorkspace(app, "Alice Studio");
      await p.waitTracker();
    });
    await state("the project menu", async () => {
      await p.click("projBtn");
      await p.waitFor("return !document.getElementById('projMenu').hidden", "the project menu");
    });
    await state("tracking, with a toast", async () => {
      await p.click("projBtn");
      await c.random(0);
      await p.click("startBtn");
      await p.waitText("elapsed", "00:00:01");
      await p.click("projBtn");
      const zeta = await p.waitFor(
        "return [...document.querySelectorAll('#projMenu [role=option]')].find((o) => o.textContent.includes('Zeta'))",
        "the option Zeta",
      );
      await zeta.click();
      await p.waitText("toast", "Now on Zeta");
    });
    await state("the screenshot overlay", async () => {
      await c.advance(65000);
      await p.waitFor("return !document.getElementById('shotDel').hidden", "the screenshot");
      await p.click("shotBox");
      await p.waitFor("return document.getElementById('shotOverlay').classList.contains('on')", "the overlay");
    });
    await state("a dialog over the overlay", async () => {
      await p.click("shotBigDel");
      await p.waitFor("return !document.getElementById('ask').hidden", "the dialog");
    });
    await state("offline, with the offline note", async () => {
      await p.click("askNo");
      await p.click("shotClose");
      await p.run("window.dispatchEvent(new Event('offline'))");
      await p.waitText("connText", "Offline");
      await p.waitFor("return getComputedStyle(document.getElementById('offlineNote')).display === 'flex'", "the note");
    });
    await state("the time-away question", async () => {
      await p.run("window.dispatchEvent(new Event('online'))");
      // Eleven minutes without input on the page's clock, then real input.
      await c.advance(11 * 60000);
      for (let i = 0; i < 4; i++) {
        session.exec("xdotool", ["mousemove_relative", "--", String(i % 2 ? 7 : -7), "0"]);
        await new Promise((r) => setTimeout(r, 400));
      }
      await p.waitText("askTitle", "Welcome back — were you working?");
    });
    await state("the workspace list with the now-tracking bar", async () => {
      await p.run("document.querySelector('.ask-foot button').click()");
      await p.waitFor("return document.getElementById('ask').hidden", "the answer");
      await p.click("backBtn");
      await p.waitScreen("s-workspaces");
      await p.waitFor("return !document.getElementById('nowBar').hidden", "the now-tracking bar");
    });
    await state("the empty workspace list", async () => {
      await p.click("nowBar");
      await p.waitTracker();
      await p.click("startBtn");
      await p.waitText("startBtn", "Start tracking");
      await p.click("backBtn");
      await p.click("meBtn");
      await p.click("menuSignOut");
      // Blocks still uploading ask first.
      await p.waitFor(
        "return document.querySelector('.screen.on').id === 's-login' || !document.getElementById('ask').hidden",
        "sign-out",
      );
      if (!(await p.run("return document.getElementById('ask').hidden"))) await p.click("askOk");
      await signInThroughForm(p, "carol", "carol-password");
      await agreeToConsent(p);
      await p.waitScreen("s-workspaces");
      await p.waitFor("return !!document.querySelector('#wsList .empty')", "the empty state");
    });

    assert.deepEqual(
      app.pageErrors().filter((l) => !/Fetch API cannot load/.test(l)),
      [],
      "the page reported errors",
    );
  });
});
