// The tracker worked with the keyboard alone, in the real app: every step a
// member takes in a day (sign in, agree to the guide, open a workspace, pick
// a project, Start, the account menu, a dialog, the screenshot, Stop, sign
// out) goes through WebDriver key actions only, and the page must not see a
// single pointer, mouse or touch event. On each screen a full round of Tab
// must reach every control in visual order, each with a visible focus ring.
import assert from "node:assert/strict";
import { test } from "node:test";
import { Key } from "selenium-webdriver";
import { keys, watchPointer } from "./lib/a11y.mjs";
import { WORLD, page, scenario, seedWorld } from "./lib/page.mjs";

// One full round of Tab from where the focus is: each control it stops at,
// with its box and whether a focus ring shows (outline, or the field's own
// focus look for text inputs).
async function tabRound(app, k, limit = 40) {
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await k.press(Key.TAB);
    const at = await app.driver.executeScript(`
      const e = document.activeElement;
      if (!e || e === document.body || e.classList.contains("screen")) return null;
      const r = e.getBoundingClientRect();
      const st = getComputedStyle(e);
      const text = e.type === "text" || e.type === "password";
      const box = text ? (e.closest(".field, .focus, .search") || e) : e;
      const boxSt = getComputedStyle(box);
      const outlined = (s) => s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
      // A field's box carries the ring; the focus field on the dark card turns its border yellow.
      const ring = text ? outlined(boxSt) || boxSt.borderTopColor === "rgb(255, 210, 8)" : outlined(st);
      return { name: e.id || e.getAttribute("aria-label") || e.textContent.trim().replace(/\\s+/g, " ").slice(0, 30),
               top: r.top, bottom: r.bottom, left: r.left, ring };`);
    if (!at) continue;
    if (seen.length && at.name === seen[0].name) return seen;
    seen.push(at);
  }
  throw new Error(`Tab did not come round within ${limit} presses: ${seen.map((s) => s.name).join(", ")}`);
}

// Reading order: down the window, left to right within a row. A round is a
// circle: it is read from the control nearest the top left corner.
function assertVisualOrder(cycle, screen) {
  let start = 0;
  cycle.forEach((s, i) => {
    const best = cycle[start];
    if (s.top < best.top - 2 || (Math.abs(s.top - best.top) <= 2 && s.left < best.left)) start = i;
  });
  const round = [...cycle.slice(start), ...cycle.slice(0, start)];
  for (let i = 1; i < round.length; i++) {
    const [a, b] = [round[i - 1], round[i]];
    const sameRow = b.top < a.bottom - 2 && a.top < b.bottom - 2;
    const ok = sameRow ? b.left > a.left : b.top >= a.top;
    assert.ok(ok, `${screen}: Tab went from ${a.name} to ${b.name}, against the visual order`);
  }
  const noRing = round.filter((s) => !s.ring).map((s) => s.name);
  assert.deepEqual(noRing, [], `${screen}: controls focused without a visible focus ring`);
  return round;
}

// Every control a member can see on the screen (and not behind a layer).
const CONTROLS = `
  return [...document.querySelectorAll("button, input, [tabindex='0']")]
    .filter((e) => !e.disabled && !e.closest("[inert]") && e.getClientRects().length > 0 && e.tabIndex >= 0)
    .map((e) => e.id || e.getAttribute("aria-label") || e.textContent.trim().replace(/\\s+/g, " ").slice(0, 30));`;

async function assertRound(app, k, screen) {
  const round = assertVisualOrder(await tabRound(app, k), screen);
  const reached = new Set(round.map((s) => s.name));
  const missed = (await app.driver.executeScript(CONTROLS)).filter((n) => !reached.has(n));
  assert.deepEqual(missed, [], `${screen}: controls Tab never reaches`);
  return round.map((s) => s.name);
}

test("a working day with the keyboard alone: no pointer event reaches the page", async () => {
  await scenario(async ({ launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    const app = await launch();
    const p = page(app);
    const k = keys(app);
    await p.waitScreen("s-login");
    const pointer = await watchPointer(app);

    // Sign-in: the title bar's buttons come first, then the form.
    const login = await assertRound(app, k, "sign-in");
    assert.deepEqual(login.slice(0, 4), ["minBtn", "closeBtn", "tag", "pw"]);
    await k.tabUntil("e.id === 'tag'", "the tag field");
    await k.type("alice");
    await k.press(Key.TAB);
    await k.type(WORLD.password);
    // The eye button shows the password and says so.
    await k.press(Key.TAB, Key.SPACE);
    assert.equal(await p.run("return document.getElementById('pw').type"), "text");
    assert.equal(await p.run("return document.getElementById('eyeBtn').getAttribute('aria-label')"), "Hide password");
    await k.press(Key.ENTER);
    assert.equal(await p.run("return document.getElementById('pw').type"), "password");
    await k.shiftTab();
    await k.press(Key.ENTER);

    // The guide: the box takes the focus and scrolls with the keys.
    await p.waitScreen("s-consent");
    await p.waitFor("return document.querySelectorAll('#policy h3').length > 0", "the guide");
    assert.equal(await k.is("e.id === 's-consent'"), true, "the new screen holds the focus");
    const consent = await assertRound(app, k, "the guide");
    assert.deepEqual(consent.slice(-3), ["policy", "ck1", "ck2"], "the button waits, disabled, until the guide is read");
    await k.tabUntil("e.id === 'policy'", "the guide box");
    await k.press(Key.END);
    await p.waitText("consentHint", "✓ Read to the end — confirm below.");
    await k.tabUntil("e.id === 'ck1'", "the first box");
    await k.press(Key.SPACE, Key.TAB, Key.SPACE, Key.TAB);
    assert.equal(await k.is("e.id === 'agreeBtn' && !e.disabled"), true);
    await k.press(Key.ENTER);

    // The workspace list.
    await p.waitScreen("s-workspaces");
    await p.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "the rows");
    await p.waitText("connText", "Connected");
    await assertRound(app, k, "workspaces");
    await k.tabUntil("e.classList.contains('wsrow') && e.textContent.includes('Alice Studio')", "Alice Studio");
    await k.press(Key.ENTER);

    // The tracker: the focus text, then the project menu with the arrows.
    await p.waitTracker();
    await assertRound(app, k, "tracker");
    await k.tabUntil("e.id === 'focusIn'", "the focus field");
    await k.type("Keyboard pass");
    await k.press(Key.ENTER);
    await k.press(Key.TAB);
    assert.equal(await k.is("e.id === 'projBtn'"), true, `after Enter in the focus field Tab goes on (at ${await k.focused()})`);
    await k.press(Key.ENTER);
    await p.waitFor("return !document.getElementById('projMenu').hidden", "the project menu");
    assert.equal(await k.is("e.getAttribute('role') === 'option' && e.textContent.includes('No project')"), true);
    await k.press(Key.ARROW_DOWN, Key.ARROW_DOWN);
    assert.equal(await k.is("e.textContent.includes('Zeta')"), true, `the arrows reach Zeta (at ${await k.focused()})`);
    await k.press(Key.ENTER);
    await p.waitText("projName", "Zeta");
    assert.equal(await k.is("e.id === 'projBtn' && e.getAttribute('aria-expanded') === 'false'"), true);
    // Escape closes it without a pick.
    await k.press(Key.ARROW_DOWN);
    assert.equal(await p.run("return !document.getElementById('projMenu').hidden"), true);
    await k.press(Key.ESCAPE);
    assert.equal(await p.run("return document.getElementById('projMenu').hidden"), true);
    assert.equal(await k.is("e.id === 'projBtn'"), true);
    assert.equal(await p.text("projName"), "Zeta");

    // Start, announced by the state pill.
    await app.driver.executeScript("window.__kelvaneTest.setRandom(0)");
    await k.press(Key.TAB);
    assert.equal(await k.is("e.id === 'startBtn'"), true);
    await k.press(Key.ENTER);
    await p.waitText("elapsed", "00:00:01");
    assert.equal(await p.run("return document.querySelector('#tkState span').textContent"), "Tracking");

    // The screenshot overlay: it takes the focus, Escape gives it back.
    await app.driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; window.__kelvaneTest.advance(65000).then(() => done(), () => done())",
    );
    await p.waitFor("return document.getElementById('shotBox').getAttribute('aria-label') === 'Enlarge screenshot'", "the shot");
    await k.tabUntil("e.id === 'shotBox'", "the screenshot");
    await k.press(Key.ENTER);
    await p.waitFor("return document.getElementById('shotOverlay').classList.contains('on')", "the overlay");
    assert.equal(await k.is("e.id === 'shotClose'"), true, "the overlay holds the focus");
    await k.press(Key.TAB, Key.TAB, Key.TAB);
    assert.equal(await k.is("!!e.closest('#shotOverlay')"), true, "Tab stays in the overlay");
    await k.press(Key.ESCAPE);
    assert.equal(await p.run("return document.getElementById('shotOverlay').classList.contains('on')"), false);
    assert.equal(await k.is("e.id === 'shotBox'"), true, "the focus is back on the screenshot");

    // A dialog: Start in another workspace asks first; Escape cancels.
    await k.tabUntil("e.id === 'backBtn'", "the back button");
    await k.press(Key.ENTER);
    await p.waitScreen("s-workspaces");
    await k.tabUntil("e.classList.contains('wsrow') && e.textContent.includes('Bob Team')", "Bob Team");
    await k.press(Key.ENTER);
    await p.waitTracker();
    await k.tabUntil("e.id === 'startBtn'", "Start in Bob Team");
    await k.press(Key.ENTER);
    await p.waitText("askTitle", "Switch workspace?");
    assert.equal(await k.is("e.id === 'askNo'"), true, "the dialog takes the focus on Cancel");
    await k.press(Key.TAB, Key.TAB, Key.TAB);
    assert.equal(await k.is("!!e.closest('#ask')"), true, "Tab stays in the dialog");
    await k.press(Key.ESCAPE);
    assert.equal(await p.run("return document.getElementById('ask').hidden"), true);
    assert.equal(await k.is("e.id === 'startBtn'"), true, "the focus is back on Start");
    assert.equal(await p.text("nowName"), "Alice Studio", "still tracking Alice Studio");

    // The account menu: it opens into its entries, the arrows move, Escape
    // closes it back onto its button.
    await k.tabUntil("e.id === 'backBtn'", "the back button");
    await k.press(Key.ENTER);
    await p.waitScreen("s-workspaces");
    await k.tabUntil("e.id === 'meBtn'", "the account button");
    await k.press(Key.ENTER);
    assert.equal(await p.run("return !document.getElementById('menu').hidden"), true);
    assert.equal(await k.is("e.textContent.includes('Open Kelvane on the web')"), true);
    await k.press(Key.END);
    assert.equal(await k.is("e.id === 'menuSignOut'"), true);
    await k.press(Key.ARROW_UP);
    assert.equal(await k.is("e.id === 'menuUpdate'"), true);
    await k.press(Key.ESCAPE);
    assert.equal(await p.run("return document.getElementById('menu').hidden"), true);
    assert.equal(await k.is("e.id === 'meBtn' && e.getAttribute('aria-expanded') === 'false'"), true);

    // Stop from the now-tracking bar.
    await k.tabUntil("e.id === 'nowBar'", "the now-tracking bar");
    await k.press(Key.ENTER);
    await p.waitTracker();
    assert.equal(await p.text("tkName"), "Alice Studio");
    await k.tabUntil("e.id === 'startBtn'", "Stop");
    await k.press(Key.ENTER);
    await p.waitText("startBtn", "Start tracking");
    assert.equal(await p.run("return document.querySelector('#tkState span').textContent"), "Stopped");

    // Sign out through the menu.
    await k.tabUntil("e.id === 'backBtn'", "the back button");
    await k.press(Key.ENTER);
    await p.waitScreen("s-workspaces");
    await k.tabUntil("e.id === 'meBtn'", "the account button");
    await k.press(Key.ARROW_UP);
    assert.equal(await k.is("e.id === 'menuSignOut'"), true);
    await k.press(Key.ENTER);
    await p.waitFor(
      "return document.querySelector('.screen.on').id === 's-login' || !document.getElementById('ask').hidden",
      "sign-out",
    );
    // Blocks still on their way up ask first; the answer is the second button.
    if (!(await p.run("return document.getElementById('ask').hidden"))) await k.press(Key.TAB, Key.ENTER);
    await p.waitScreen("s-login");
    assert.equal(await k.is("e.id === 's-login'"), true, "the sign-in screen holds the focus");

    // The title bar's minimise button, from the keyboard.
    await k.tabUntil("e.id === 'minBtn'", "the minimise button");
    await k.press(Key.ENTER);
    await p.waitFor("return document.visibilityState === 'hidden'", "the window minimised");

    assert.deepEqual(await pointer(), [], "pointer events reached the page");
  });
});
