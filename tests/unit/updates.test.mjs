import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, settle } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import { repaint } from "../../page/plumbing/repaint.js";
import { DEVICE } from "../../page/plumbing/backend.js";
import { resetReporter } from "../../page/services/services.js";
import {
  UPDATE_HELP_PATH,
  UPD_TRY_KEY,
  blockedNotice,
  checkUpdates,
  guardFor,
  noteInstalledUpdate,
  resetUpdateWarning,
  startUpdateTimer,
} from "../../page/services/updates.js";

const HOUR = 3600000;
let fake;
let doc;

// The installed app: the page's own origin, the host offering 0.4.4.
function installedApp({ offer = "0.4.4", install = () => null } = {}) {
  globalThis.location = { origin: "kelvane://localhost" };
  fake.native.update_available = () => offer;
  fake.native.run_update = install;
}

const guard = () => JSON.parse(fake.store.get(UPD_TRY_KEY) || "null");
const setGuard = (g) => fake.store.set(UPD_TRY_KEY, JSON.stringify(g));
const reports = () => fake.requestsTo("/rest/v1/rpc/report_error");
const toast = () => doc.getElementById("toast").textContent;

beforeEach(() => {
  fake = fakeEnv();
  doc = pageDom();
  doc.add("div", { id: "updateBar", hidden: true });
  doc.add("span", { id: "updateText", parent: "updateBar" });
  resetUpdateWarning();
  resetReporter();
  DEVICE.os = "linux x86_64";
});
afterEach(() => {
  delete globalThis.location;
  removeDom();
});

describe("the loop guard", () => {
  test("guardFor starts afresh for a new version, after 24 hours, and from nonsense", () => {
    const now = Date.UTC(2026, 0, 15, 9);
    const cases = [
      ["same version, 3 h", { v: "0.4.4", n: 2, at: now - 3 * HOUR }, { v: "0.4.4", n: 2, at: now - 3 * HOUR }],
      ["exactly 24 h still counts", { v: "0.4.4", n: 2, at: now - 24 * HOUR }, { v: "0.4.4", n: 2, at: now - 24 * HOUR }],
      ["25 h", { v: "0.4.4", n: 2, at: now - 25 * HOUR }, { v: "0.4.4", n: 0, at: now }],
      ["another version", { v: "0.4.3", n: 7, at: now }, { v: "0.4.4", n: 0, at: now }],
      ["empty", {}, { v: "0.4.4", n: 0, at: now }],
      ["no time", { v: "0.4.4", n: 2 }, { v: "0.4.4", n: 0, at: now }],
    ];
    for (const [name, stored, want] of cases) assert.deepEqual(guardFor(stored, "0.4.4", now), want, name);
  });

  // Each case: the stored guard, manual or automatic; whether it installs,
  // the guard afterwards and whether the blocked notice shows.
  const cases = [
    { name: "first try", stored: null, manual: false, installs: true, n: 1 },
    { name: "second automatic try", stored: { n: 1, ago: 3 * HOUR }, manual: false, installs: true, n: 2 },
    { name: "third automatic try is blocked", stored: { n: 2, ago: 3 * HOUR }, manual: false, installs: false, n: 2, notice: true },
    { name: "a manual check still installs and counts", stored: { n: 2, ago: 3 * HOUR }, manual: true, installs: true, n: 3 },
    { name: "25 hours later counting starts afresh", stored: { n: 2, ago: 25 * HOUR }, manual: false, installs: true, n: 1, fresh: true },
    { name: "another version starts afresh", stored: { n: 5, ago: HOUR, v: "0.4.2" }, manual: false, installs: true, n: 1, fresh: true },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      installedApp();
      const startedAt = c.stored ? fake.time - c.stored.ago : null;
      if (c.stored) setGuard({ v: c.stored.v || "0.4.4", n: c.stored.n, at: startedAt });
      await checkUpdates(c.manual);
      await settle();
      assert.equal(fake.callsOf("run_update").length, c.installs ? 1 : 0);
      assert.deepEqual(guard(), { v: "0.4.4", n: c.n, at: c.fresh || !c.stored ? fake.time : startedAt });
      assert.equal(doc.getElementById("ask").hidden, !c.notice);
      assert.equal(reports().length, c.notice ? 1 : 0);
      // Answer the dialog ("Later"), so the next question isn't queued behind it.
      if (c.notice) doc.querySelectorAll(".ask-foot")[0].children[1].click();
    });
  }

  test("the blocked notice is reported and shown once a run; later automatic checks stop silently", async () => {
    installedApp();
    setGuard({ v: "0.4.4", n: 2, at: fake.time - 3 * HOUR });
    await checkUpdates(false);
    await settle();
    assert.equal(reports()[0].body.p_message, "Update to 0.4.4 did not install after 2 tries (from 0.4.3)");
    assert.equal(doc.getElementById("askTitle").textContent, "The update didn’t install");
    // "How to fix it" opens the help page on the website.
    const [help, later] = doc.querySelectorAll(".ask-foot")[0].children;
    assert.deepEqual([help.textContent, help.className, later.textContent], ["How to fix it", "btn dark", "Later"]);
    help.click();
    await settle();
    assert.deepEqual(fake.opened, ["https://kelvane.test" + UPDATE_HELP_PATH]);

    await checkUpdates(false);
    await settle();
    assert.equal(reports().length, 1);
    assert.equal(doc.getElementById("ask").hidden, true);
    assert.equal(fake.callsOf("run_update").length, 0);
  });

  test("the notice names the platform's own cause, with the same help and website", () => {
    const win = blockedNotice("0.4.4", true);
    assert.equal(win.title, "Windows blocked the update");
    assert.equal(
      win.text,
      "Kelvane Tracker 0.4.4 is ready, but Windows stopped it from installing. This usually means " +
        "<b>Smart App Control</b> is on. Your tracker keeps working on version 0.4.3. To update, see the " +
        "help page, or install it from kelvane.test/desktop.",
    );
    const linux = blockedNotice("0.4.4", false);
    assert.doesNotMatch(linux.title + linux.text, /Windows|Smart App Control/);
    assert.match(linux.text, /^Kelvane Tracker 0\.4\.4 is ready, but your system stopped it from installing\./);
    assert.match(linux.text, /keeps working on version 0\.4\.3\. To update, see the help page, or install it from kelvane\.test\/desktop\.$/);
    // An offered version is outside input: it never becomes markup.
    assert.match(blockedNotice("<img>", false).text, /&lt;img&gt;/);
  });
});

describe("the checks that stop early", () => {
  // [name, setup, manual toast]
  const cases = [
    ["outside the app", () => {}, "Updates work in the installed app."],
    [
      "while tracking",
      () => {
        installedApp();
        state.running = true;
      },
      "Stop tracking first, then check for updates.",
    ],
    [
      "offline",
      () => {
        installedApp();
        setEnv({ browserOnline: () => false });
      },
      "You’re offline.",
    ],
    [
      "the check fails",
      () => {
        installedApp();
        fake.native.update_available = () => {
          throw "update endpoint did not respond with a successful status code";
        };
      },
      "Couldn’t check for updates right now.",
    ],
    ["nothing newer", () => installedApp({ offer: null }), "You have the latest version (0.4.3)."],
  ];
  for (const [name, setup, text] of cases) {
    test(`${name}: manual says so, automatic says nothing; nothing installs`, async () => {
      setup();
      await checkUpdates(false);
      assert.equal(toast(), "");
      await checkUpdates(true);
      assert.equal(toast(), text);
      assert.equal(fake.callsOf("run_update").length, 0);
      assert.equal(fake.store.has(UPD_TRY_KEY), false);
    });
  }

  test("after the relaunch into the installed version the member is told once", async () => {
    setGuard({ v: "0.4.4", n: 1, at: 1 });
    state.appVersion = "0.4.4";
    noteInstalledUpdate();
    assert.equal(toast(), "Updated to Kelvane Tracker 0.4.4.");
    doc.getElementById("toast").textContent = "";
    noteInstalledUpdate();
    assert.equal(toast(), "", "told once");
    setGuard({ v: "0.4.4", n: 2, at: 1 });
    state.appVersion = "0.4.3";
    noteInstalledUpdate();
    assert.equal(toast(), "", "still the old version: nothing installed");
  });

  test("while tracking the banner says the update waits for Stop", async () => {
    installedApp({ install: () => new Promise(() => {}) });
    checkUpdates(false);
    await settle();
    state.running = true;
    repaint("session");
    assert.equal(doc.getElementById("updateText").textContent, "Kelvane Tracker 0.4.4 installs when you stop tracking.");
    state.running = false;
    repaint("session");
    assert.equal(doc.getElementById("updateText").textContent, "Updating to Kelvane Tracker 0.4.4… it restarts by itself.");
    state.updating = null;
  });

  test("the banner shows while installing; a failed install hides it and only manual says so", async () => {
    let finish;
    installedApp({ install: () => new Promise((_, reject) => (finish = reject)) });
    const pending = checkUpdates(false);
    await settle();
    assert.equal(doc.getElementById("updateBar").hidden, false);
    assert.equal(doc.getElementById("updateText").textContent, "Updating to Kelvane Tracker 0.4.4… it restarts by itself.");
    finish("Download request failed with status: 404 Not Found");
    await pending;
    assert.equal(doc.getElementById("updateBar").hidden, true);
    assert.equal(toast(), "");

    installedApp({ install: () => Promise.reject("signature mismatch") });
    await checkUpdates(true);
    assert.equal(toast(), "The update didn’t finish — try again later.");
  });

  test("the 6-hour timer checks only while not tracking", async () => {
    installedApp({ offer: null });
    startUpdateTimer();
    await fake.advance(6 * HOUR);
    assert.equal(fake.callsOf("update_available").length, 1);
    state.running = true;
    await fake.advance(6 * HOUR);
    assert.equal(fake.callsOf("update_available").length, 1);
  });
});
