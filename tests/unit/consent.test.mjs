import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { pageDom, screenOn } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { GUIDE, defaultBackend } from "./support/backend.mjs";
import { setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import {
  afterConsent,
  consentKey,
  fitsWithoutScroll,
  getDeviceId,
  hasConsented,
  onScroll,
  readingProgress,
  resetConsent,
  syncConsent,
} from "../../page/account/consent.js";

let fake;
beforeEach(() => {
  fake = fakeEnv();
});

describe("reading progress", () => {
  test("97 % is not the end, 98 % is; 4 px of overflow or less counts as read", () => {
    assert.equal(readingProgress(970, 1300, 300), 97);
    assert.equal(readingProgress(980, 1300, 300), 98);
    assert.equal(readingProgress(1000, 1300, 300), 100);
    assert.equal(readingProgress(0, 303, 300), 100, "3 px of overflow");
    assert.equal(readingProgress(0, 304, 300), 100, "4 px of overflow");
    assert.equal(readingProgress(0, 305, 300), 0, "5 px of overflow");
    assert.equal(readingProgress(0, 200, 300), 100, "shorter than the box");
    assert.equal(fitsWithoutScroll(304, 300), true);
    assert.equal(fitsWithoutScroll(305, 300), false);
  });
});

describe("the consent screen", () => {
  let doc;
  beforeEach(() => {
    doc = pageDom();
    signedIn(fake);
    defaultBackend(fake, { consented: false });
  });
  afterEach(removeDom);

  const box = () => doc.getElementById("policy");
  const scrollTo = (top, height = 1300, visible = 300) => {
    Object.assign(box(), { scrollTop: top, scrollHeight: height, clientHeight: visible });
    onScroll();
  };
  const tick = (a, b) => {
    doc.getElementById("ck1").checked = a;
    doc.getElementById("ck2").checked = b;
    syncConsent();
  };

  test("the button unlocks only after reading to 98 % and ticking both; scrolling back up keeps it read", async () => {
    await resetConsent();
    const btn = doc.getElementById("agreeBtn");
    scrollTo(970);
    tick(true, true);
    assert.equal(doc.getElementById("pbar").style.width, "97%");
    assert.equal(state.scrolledEnd, false);
    assert.equal(btn.disabled, true);

    scrollTo(980);
    assert.equal(state.scrolledEnd, true);
    assert.equal(doc.getElementById("consentHint").textContent, "✓ Read to the end — confirm below.");
    assert.equal(btn.disabled, false);

    scrollTo(0);
    assert.equal(doc.getElementById("pbar").style.width, "0%");
    assert.equal(btn.disabled, false, "scrolling back up does not lock it again");
    tick(true, false);
    assert.equal(btn.disabled, true, "unticking does");
  });

  test("a guide that fits counts as read 60 ms after it shows", async () => {
    // The box reports the guide's size once it holds the guide.
    Object.defineProperty(box(), "scrollHeight", { get: () => 303, configurable: true });
    Object.defineProperty(box(), "clientHeight", { get: () => 300, configurable: true });
    await resetConsent();
    assert.equal(state.scrolledEnd, false);
    await fake.advance(59);
    assert.equal(state.scrolledEnd, false);
    await fake.advance(1);
    assert.equal(state.scrolledEnd, true);
    assert.equal(doc.getElementById("pbar").style.width, "100%");
    tick(true, true);
    assert.equal(doc.getElementById("agreeBtn").disabled, false);
  });

  test("preparing again resets a screen that was read and ticked", async () => {
    await resetConsent();
    scrollTo(1000);
    tick(true, true);
    await resetConsent();
    assert.equal(state.scrolledEnd, false);
    assert.equal(doc.getElementById("ck1").checked, false);
    assert.equal(doc.getElementById("agreeBtn").disabled, true);
    assert.equal(doc.getElementById("consentHint").textContent, "Read to the end — the button unlocks once you finish.");
  });

  test("a guide that can't be loaded leaves a red note and a locked button", async () => {
    fake.route("GET", "/rest/v1/consent_documents", () => json({ message: "down" }, 502));
    await resetConsent();
    assert.equal(state.activeGuide, null);
    assert.match(box().innerHTML, /class="load-err">Couldn&#39;t load the agreement\. Check your connection/);
    assert.equal(doc.getElementById("agreeBtn").disabled, true);
    fake.route("GET", "/rest/v1/consent_documents", () => []);
    await resetConsent();
    assert.equal(state.activeGuide, null, "an empty answer is no guide either");
  });

  test("agreeing sends the agreement to the website, writes the marker and opens the workspaces", async () => {
    let sent;
    fake.route("POST", "/api/desktop/consent", (req) => {
      sent = { ...req, btn: doc.getElementById("agreeBtn").textContent };
      return { ok: true };
    });
    await resetConsent();
    scrollTo(1000);
    tick(true, true);
    await afterConsent();
    assert.equal(sent.url, "http://localhost:3000/api/desktop/consent");
    assert.deepEqual(sent.headers, { "Content-Type": "application/json" });
    assert.deepEqual(sent.body, {
      access_token: "at-1",
      guide_version: "1.0",
      policy_version: "2.1",
      device_id: getDeviceId(),
      app_version: "0.4.3",
      scroll_completed: true,
      shown_hash: "h1",
    });
    assert.equal(sent.btn, "Saving…");
    assert.equal(fake.store.get(consentKey()), "1.0");
    assert.deepEqual(screenOn(doc), ["s-workspaces"]);
    assert.equal(doc.getElementById("agreeBtn").innerHTML, "Agree &amp; continue");
  });

  test("a refusal or an unreachable website shows a red hint and gives the button back", async () => {
    await resetConsent();
    scrollTo(1000);
    tick(true, true);
    const hint = doc.getElementById("consentHint");
    const btn = doc.getElementById("agreeBtn");

    fake.route("POST", "/api/desktop/consent", () => json({ ok: false, error: "Session expired" }, 401));
    await afterConsent();
    assert.equal(hint.classList.contains("bad"), true);
    assert.equal(hint.innerHTML, "Session expired");
    assert.equal(btn.disabled, false);
    assert.equal(btn.innerHTML, "Agree &amp; continue");

    fake.route("POST", "/api/desktop/consent", () => new Response("", { status: 500 }));
    await afterConsent();
    assert.equal(hint.innerHTML, "Could not save your agreement. Please try again.");

    fake.route("POST", "/api/desktop/consent", () => {
      throw new TypeError("Failed to fetch");
    });
    await afterConsent();
    assert.equal(hint.innerHTML, "Can’t reach Kelvane. Check your internet connection and try again.");
    assert.equal(fake.store.has(consentKey()), false);
    assert.deepEqual(screenOn(doc), ["s-login"]);
  });

  test("a long website error text is cut before it is parsed and shown", async () => {
    await resetConsent();
    scrollTo(1000);
    tick(true, true);
    const long = "Please sign in again. ".repeat(100000); // 2.2 MB, under the answer cap
    fake.route("POST", "/api/desktop/consent", () => json({ ok: false, error: long }, 400));
    await afterConsent();
    assert.equal(doc.getElementById("consentHint").innerHTML, long.slice(0, 299) + "…");
    // Past the answer cap the body can't be read at all: the plain refusal.
    fake.route("POST", "/api/desktop/consent", () => json({ ok: false, error: "x".repeat(10 * 1024 * 1024) }, 400));
    await afterConsent();
    assert.equal(doc.getElementById("consentHint").innerHTML, "Could not save your agreement. Please try again.");
  });

  test("a guide is cut to a sane length with a note; one past the answer cap doesn't load", async () => {
    const guideRow = (content) => [{ ...GUIDE, content }];
    fake.route("GET", "/rest/v1/consent_documents", () => guideRow("<p>Short.</p>"));
    await resetConsent();
    assert.doesNotMatch(box().innerHTML, /too long to show/);
    fake.route("GET", "/rest/v1/consent_documents", () => guideRow("<p>Tracking.</p>".repeat(200000))); // 3.2 MB
    await resetConsent();
    // 200,000 characters of it (longer here, escaped, without a real document).
    assert.ok(box().innerHTML.length < 400000, `shown ${box().innerHTML.length} characters`);
    assert.match(box().innerHTML, /<p class="muted">The rest of this guide is too long to show here\.<\/p>$/);
    fake.route("GET", "/rest/v1/consent_documents", () => guideRow("<p>x</p>".repeat(5000000))); // 40 MB
    await resetConsent();
    assert.equal(state.activeGuide, null);
    assert.match(box().innerHTML, /Couldn&#39;t load the agreement/);
  });

  test("without a loaded guide nothing is sent", async () => {
    state.activeGuide = null;
    await afterConsent();
    assert.equal(
      doc.getElementById("consentHint").innerHTML,
      "The agreement text didn’t load. Please close and reopen this screen.",
    );
    assert.equal(fake.requestsTo("/api/").length, 0);
  });

  test("the website's error text is shown as markup without anything that could run", async () => {
    await resetConsent();
    fake.route("POST", "/api/desktop/consent", () => json({ ok: false, error: '<img src=x onerror="alert(1)">' }, 400));
    await afterConsent();
    // Without a real document the markup is shown as text, never as elements.
    assert.equal(doc.getElementById("consentHint").innerHTML, '&lt;img src=x onerror="alert(1)"&gt;');
  });
});

describe("consent check", () => {
  test("filters by member, device, surface and the loaded guide's version", async () => {
    signedIn(fake);
    defaultBackend(fake);
    assert.equal(await hasConsented(), true);
    const check = fake.requestsTo("/rest/v1/tracking_consents")[0];
    assert.equal(
      check.path,
      `/rest/v1/tracking_consents?select=id&user_id=eq.u-1&device_id=eq.${getDeviceId()}` +
        "&surface=eq.desktop-first-launch&guide_version=eq.1.0&limit=1",
    );
    assert.equal(check.headers.Authorization, "Bearer at-1");
    assert.equal(check.headers.apikey, "sb_publishable_testKey");
    assert.deepEqual(state.activeGuide, GUIDE);
  });

  test("without a guide an agreement for any version counts; errors and non-arrays count as none", async () => {
    signedIn(fake);
    defaultBackend(fake);
    fake.route("GET", "/rest/v1/consent_documents", () => json({}, 500));
    assert.equal(await hasConsented(), true);
    assert.doesNotMatch(fake.requestsTo("/rest/v1/tracking_consents")[0].path, /guide_version/);

    fake.route("GET", "/rest/v1/tracking_consents", () => json({ message: "x" }, 500));
    assert.equal(await hasConsented(), false);
    fake.route("GET", "/rest/v1/tracking_consents", () => ({ id: "c1" }));
    assert.equal(await hasConsented(), false);
    fake.route("GET", "/rest/v1/tracking_consents", () => {
      throw new TypeError("Failed to fetch");
    });
    assert.equal(await hasConsented(), false);
    state.session.access_token = null;
    assert.equal(await hasConsented(), false);
  });
});

describe("device id", () => {
  test("made once and kept; without randomUUID it is dev-{ms}-{hex}", () => {
    setEnv({ randomUUID: () => null });
    const id = getDeviceId();
    assert.match(id, new RegExp(`^dev-${fake.time}-[0-9a-f]+$`));
    setEnv({ randomUUID: () => "other" });
    assert.equal(getDeviceId(), id);
    assert.equal(fake.store.get("kelvane_device_id"), id);
    assert.equal(fake.store.has("kelvane_device"), false, "the request-header id is a different key");
  });

  test("the marker key names the member and the consent device", () => {
    fake.store.set("kelvane_device_id", "dev-9");
    signedIn(fake, { id: "u-7" });
    assert.equal(consentKey(), "kelvane_consent_u-7_dev-9");
    state.session = null;
    assert.equal(consentKey(), "kelvane_consent__dev-9");
  });
});
