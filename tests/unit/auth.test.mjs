import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { pageDom, screenOn } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { defaultBackend, tokenEndpoint } from "./support/backend.mjs";
import { state } from "../../page/plumbing/state.js";
import {
  DEAD_TOAST,
  OFFLINE_TOAST,
  ensureFreshToken,
  refreshSession,
  signIn,
  UNEXPECTED_ANSWER,
  signOut,
  startWatchdog,
  tokenExpiryMs,
  tryAutoLogin,
} from "../../page/account/auth.js";
import { consentKey } from "../../page/account/consent.js";

let fake;
beforeEach(() => {
  fake = fakeEnv();
  fake.native.save_refresh_token = () => null;
  fake.native.clear_refresh_token = () => null;
});

describe("access-token expiry", () => {
  test("expires_at is read as seconds, or taken unchanged when already milliseconds", () => {
    state.session = { expires_at: 1700000000 };
    assert.equal(tokenExpiryMs(), 1700000000000);
    state.session = { expires_at: 1700000000000 };
    assert.equal(tokenExpiryMs(), 1700000000000);
    state.session = { expires_at: "1700000000" };
    assert.equal(tokenExpiryMs(), 1700000000000);
    state.session = { expires_at: null, _expires_at_ms: 1234 };
    assert.equal(tokenExpiryMs(), 1234);
    state.session = { expires_at: null, _expires_at_ms: null };
    assert.equal(tokenExpiryMs(), 0);
    state.session = null;
    assert.equal(tokenExpiryMs(), 0);
  });

  test("ensureFreshToken(120) sends nothing with 10 minutes left and refreshes with 90 seconds left", async () => {
    const refreshes = tokenEndpoint(fake);
    signedIn(fake, { validSec: 600 });
    assert.equal(await ensureFreshToken(120), true);
    assert.equal(fake.requests.length, 0);

    signedIn(fake, { validSec: 90 });
    assert.equal(await ensureFreshToken(120), true);
    assert.equal(refreshes(), 1);
    assert.equal(state.session.access_token, "at-r1");
  });

  test("a session without any known expiry is never refreshed by the check", async () => {
    tokenEndpoint(fake);
    signedIn(fake);
    state.session.expires_at = null;
    assert.equal(await ensureFreshToken(120), true);
    assert.equal(fake.requests.length, 0);
  });

  test("without an access token (offline start) the check refreshes with the refresh token", async () => {
    tokenEndpoint(fake);
    state.session = { access_token: null, refresh_token: "stored", expires_at: null, user: { id: "u-1" } };
    assert.equal(await ensureFreshToken(), true);
    assert.equal(fake.requests[0].body.refresh_token, "stored");
    assert.equal(state.session.user.id, "u-1");
  });
});

describe("refreshSession", () => {
  test("five callers at once share one request and one result", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    fake.route("POST", "/auth/v1/token", async () => {
      await gate;
      return { access_token: "at-2", refresh_token: "rt-2", expires_in: 3600 };
    });
    signedIn(fake);
    const calls = [1, 2, 3, 4, 5].map(() => refreshSession());
    assert.ok(calls.every((p) => p === calls[0]), "every caller gets the same promise");
    release();
    assert.deepEqual(await Promise.all(calls), ["ok", "ok", "ok", "ok", "ok"]);
    assert.equal(fake.requestsTo("/auth/v1/token").length, 1);

    // Settled: the next caller starts a fresh refresh with the rotated token.
    await refreshSession();
    const sent = fake.requestsTo("/auth/v1/token").map((r) => r.body.refresh_token);
    assert.deepEqual(sent, ["rt-1", "rt-2"]);
  });

  test("the request is authorised by the publishable key and carries the refresh token", async () => {
    tokenEndpoint(fake);
    signedIn(fake);
    await refreshSession();
    const [req] = fake.requests;
    assert.equal(req.url, "http://backend.test/auth/v1/token?grant_type=refresh_token");
    assert.equal(req.method, "POST");
    assert.equal(req.headers.apikey, "sb_publishable_testKey");
    assert.equal(req.headers.Authorization, "Bearer sb_publishable_testKey");
    assert.equal(req.headers["Content-Type"], "application/json");
    assert.deepEqual(req.body, { refresh_token: "rt-1" });
  });

  test("an answer without refresh_token keeps the old one and saves it again", async () => {
    fake.route("POST", "/auth/v1/token", () => ({ access_token: "at-2", expires_in: 600 }));
    signedIn(fake, { refresh: "rt-keep" });
    assert.equal(await refreshSession(), "ok");
    assert.equal(state.session.refresh_token, "rt-keep");
    assert.equal(state.session.access_token, "at-2");
    assert.equal(state.session.expires_at, null);
    assert.equal(state.session._expires_at_ms, fake.time + 600000);
    await fake.advance(0);
    assert.deepEqual(
      fake.callsOf("save_refresh_token").map((c) => c.args),
      [{ token: "rt-keep" }],
    );
  });

  test("the rotated token replaces the old one, is saved, and clears a dead-token state", async () => {
    tokenEndpoint(fake);
    signedIn(fake);
    state.needsReauth = true;
    assert.equal(await refreshSession(), "ok");
    await fake.advance(0);
    assert.equal(state.session.refresh_token, "rt-r1");
    assert.equal(state.needsReauth, false);
    assert.deepEqual(fake.callsOf("save_refresh_token").at(-1).args, { token: "rt-r1" });
    assert.ok(fake.logs.some((l) => l === "[auth] access token refreshed ✓ (valid ~60 min)"));
  });

  test("400/401 are dead; 5xx, 429, 403, a 2xx without token and network failures are retry", async () => {
    const cases = [
      [json({ error: "invalid_grant" }, 400), "dead"],
      [json({}, 401), "dead"],
      [json({}, 500), "retry"],
      [json({}, 503), "retry"],
      [json({}, 429), "retry"],
      [json({}, 403), "retry"],
      [new Response("not json", { status: 200 }), "retry"],
      [json({ refresh_token: "x" }), "retry"],
      ["network", "retry"],
    ];
    for (const [answer, want] of cases) {
      fake.routes = [];
      fake.route("POST", "/auth/v1/token", () => {
        if (answer === "network") throw new TypeError("Failed to fetch");
        return answer.clone();
      });
      const s = signedIn(fake);
      const before = structuredClone(s);
      assert.equal(await refreshSession(), want, `answer ${answer === "network" ? answer : answer.status}`);
      assert.deepEqual(state.session, before, "the session is unchanged");
    }
  });

  test("with no refresh token in the session the stored one is used; with none anywhere it is dead", async () => {
    tokenEndpoint(fake);
    state.session = { access_token: "a", refresh_token: null, user: { id: "u-1" } };
    fake.native.load_refresh_token = () => "from-store";
    assert.equal(await refreshSession(), "ok");
    assert.equal(fake.requests[0].body.refresh_token, "from-store");

    state.session = { access_token: "a", refresh_token: null, user: { id: "u-1" } };
    fake.native.load_refresh_token = () => null;
    assert.equal(await refreshSession(), "dead");
    fake.native.load_refresh_token = () => {
      throw "keyring locked";
    };
    assert.equal(await refreshSession(), "dead");
  });

  test("an answer arriving after sign-out is not turned into a new session", async () => {
    let release;
    const gate = new Promise((r) => (release = r));
    fake.route("POST", "/auth/v1/token", async () => {
      await gate;
      return { access_token: "late", refresh_token: "late-rt", expires_in: 3600 };
    });
    signedIn(fake);
    const pending = refreshSession();
    state.session = null;
    release();
    assert.equal(await pending, "retry");
    assert.equal(state.session, null);
    assert.equal(fake.callsOf("save_refresh_token").length, 0);
  });
});

describe("dead refresh token and the watchdog", () => {
  afterEach(removeDom);

  test("a rejected token sets the reauth state, loses the link and says so; the watchdog then idles", async () => {
    const doc = pageDom();
    fake.route("POST", "/auth/v1/token", () => json({ error: "invalid_grant" }, 400));
    signedIn(fake, { validSec: 60 });
    startWatchdog();
    await fake.advance(30000);
    assert.equal(state.needsReauth, true);
    assert.equal(state.linked, false);
    assert.equal(doc.getElementById("toast").textContent, DEAD_TOAST);
    assert.equal(doc.getElementById("connText").textContent, "Sign in again");
    assert.equal(state.session.access_token, "at-1", "local state untouched");
    await fake.advance(5 * 60000);
    assert.equal(fake.requestsTo("/auth/v1/token").length, 1, "no more refreshes while dead");
    assert.equal(fake.callsOf("clear_refresh_token").length, 0, "the stored token stays");
  });

  test("60-second tokens over ten minutes: one refresh per expiry, never a sign-out", async () => {
    const refreshes = tokenEndpoint(fake, { lifetimeSec: 60 });
    signedIn(fake, { validSec: 60 });
    startWatchdog();
    await fake.advance(10 * 60000);
    // Every watchdog tick sees less than two minutes left on a 60 s token and refreshes once.
    assert.equal(refreshes(), 20);
    assert.ok(state.session && state.session.access_token === "at-r20");
    assert.equal(state.needsReauth, false);
  });

  test("a one-hour token is refreshed once, at the first tick under two minutes before expiry", async () => {
    const refreshes = tokenEndpoint(fake, { lifetimeSec: 3600 });
    signedIn(fake, { validSec: 3600 });
    startWatchdog();
    await fake.advance(57 * 60000);
    assert.equal(refreshes(), 0);
    await fake.advance(60000);
    assert.equal(refreshes(), 1);
    await fake.advance(50 * 60000);
    assert.equal(refreshes(), 1);
  });
});

describe("sign-in form", () => {
  let doc;
  beforeEach(() => {
    doc = pageDom();
    defaultBackend(fake);
  });
  afterEach(removeDom);

  const fill = (tag, pw) => {
    doc.getElementById("tag").value = tag;
    doc.getElementById("pw").value = pw;
  };

  test("empty fields send nothing", async () => {
    fill("  ", "pw");
    await signIn();
    assert.equal(doc.getElementById("loginErr").textContent, "Enter your tag and password.");
    assert.equal(fake.requests.length, 0);
  });

  test("a refusal shows the website's text cut short, or the default one; an unreadable answer says so", async () => {
    const long = "Your account is locked. ".repeat(100000); // 2.4 MB, under the answer cap
    const nested = "[".repeat(100000) + "]".repeat(100000);
    for (const [what, answer, want] of [
      ["a refusal", () => json({ ok: false, error: "That tag doesn’t exist." }, 401), "That tag doesn’t exist."],
      ["no error text", () => json({ ok: false }, 401), "Incorrect tag or password."],
      ["a long error text", () => json({ ok: false, error: long }, 401), long.slice(0, 299) + "…"],
      ["an HTML page", () => new Response("<html><body>Bad gateway</body></html>", { status: 502 }), UNEXPECTED_ANSWER],
      ["an HTML page with 200", () => new Response("<html>", { status: 200 }), UNEXPECTED_ANSWER],
      ["an empty body", () => new Response("", { status: 500 }), UNEXPECTED_ANSWER],
      ["a 10 MB error text", () => json({ ok: false, error: "x".repeat(10 * 1024 * 1024) }, 401), UNEXPECTED_ANSWER],
      ["deeply nested JSON", () => new Response(nested, { status: 200 }), UNEXPECTED_ANSWER],
    ]) {
      fake.route("POST", "/api/desktop/login", answer);
      fill("ana", "x");
      await signIn();
      assert.equal(doc.getElementById("loginErr").textContent, want, what);
      assert.equal(state.session, null, what);
      assert.equal(doc.getElementById("loginBtn").disabled, false, what);
    }
    assert.equal(UNEXPECTED_ANSWER, "Kelvane sent an unexpected answer. Please try again later.");
  });

  test("an unreachable website shows the network text and gives the button back", async () => {
    fake.route("POST", "/api/desktop/login", () => {
      throw new TypeError("Failed to fetch");
    });
    fill("ana", "x");
    await signIn();
    assert.equal(
      doc.getElementById("loginErr").textContent,
      "Can’t reach Kelvane. Check your internet connection and try again.",
    );
    const btn = doc.getElementById("loginBtn");
    assert.equal(btn.disabled, false);
    assert.equal(btn.innerHTML, 'Sign in <svg class="ic"><use href="#i-arrow"></use></svg>');
  });

  test("success: trimmed tag, untrimmed password, 'Checking…' meanwhile, session, saved token, workspaces", async () => {
    let seen;
    fake.route("POST", "/api/desktop/login", (req) => {
      seen = { ...req, btn: doc.getElementById("loginBtn").textContent, off: doc.getElementById("loginBtn").disabled };
      return {
        ok: true,
        access_token: "at",
        refresh_token: "rt",
        expires_at: 1800000000,
        user: { id: "u-1", email: "a@x" },
      };
    });
    fill("  ana ", " pass word ");
    await signIn();
    // Served from outside the app's assets, the page talks to the development website.
    assert.equal(seen.url, "http://localhost:3000/api/desktop/login");
    assert.deepEqual(seen.body, { tag: "ana", password: " pass word " });
    assert.deepEqual(seen.headers, { "Content-Type": "application/json" }, "no backend key on a website request");
    assert.equal(seen.btn, "Checking…");
    assert.equal(seen.off, true);
    assert.equal(state.session.access_token, "at");
    assert.deepEqual(fake.callsOf("save_refresh_token")[0].args, { token: "rt" });
    assert.deepEqual(JSON.parse(fake.store.get("kelvane_last_user")), { id: "u-1", email: "a@x" });
    assert.deepEqual(screenOn(doc), ["s-workspaces"]);
    assert.equal(fake.store.get(consentKey()), "1.0", "the consent marker holds the guide version");
  });

  test("a member who hasn't agreed on this device gets the consent screen and loses the marker", async () => {
    fake.route("GET", "/rest/v1/tracking_consents", () => json({ message: "boom" }, 500));
    fake.route("POST", "/api/desktop/login", () => ({ ok: true, access_token: "at", refresh_token: "rt", user: { id: "u-1" } }));
    state.session = null;
    fake.store.set("kelvane_consent_u-1_00000000-0000-4000-8000-000000000001", "1.0");
    fill("ana", "pw");
    await signIn();
    assert.deepEqual(screenOn(doc), ["s-consent"]);
    assert.equal(fake.store.has("kelvane_consent_u-1_00000000-0000-4000-8000-000000000001"), false);
  });
});

describe("launch", () => {
  let doc;
  beforeEach(() => {
    doc = pageDom();
    defaultBackend(fake);
  });
  afterEach(removeDom);

  test("no stored token, or an unreadable store: the sign-in screen stays and nothing is sent", async () => {
    fake.native.load_refresh_token = () => null;
    await tryAutoLogin();
    fake.native.load_refresh_token = () => {
      throw "no keyring";
    };
    await tryAutoLogin();
    assert.equal(fake.requests.length, 0);
    assert.deepEqual(screenOn(doc), ["s-login"]);
  });

  test("a stored token signs in silently and the rotated token is saved", async () => {
    fake.native.load_refresh_token = () => "stored";
    tokenEndpoint(fake);
    await tryAutoLogin();
    assert.equal(fake.requestsTo("/auth/v1/token")[0].body.refresh_token, "stored");
    assert.equal(state.session.refresh_token, "rt-r1");
    assert.deepEqual(fake.callsOf("save_refresh_token").at(-1).args, { token: "rt-r1" });
    assert.deepEqual(screenOn(doc), ["s-workspaces"]);
  });

  test("401 clears the stored token; 503 keeps it; both end on the sign-in screen", async () => {
    fake.native.load_refresh_token = () => "stored";
    fake.route("POST", "/auth/v1/token", () => json({}, 503));
    await tryAutoLogin();
    await fake.advance(0);
    assert.equal(fake.callsOf("clear_refresh_token").length, 0);
    fake.route("POST", "/auth/v1/token", () => json({}, 401));
    await tryAutoLogin();
    await fake.advance(0);
    assert.equal(fake.callsOf("clear_refresh_token").length, 1);
    assert.equal(state.session, null);
    assert.deepEqual(screenOn(doc), ["s-login"]);
  });

  test("a late refusal of the launch token leaves the token a manual sign-in saved meanwhile", async () => {
    fake.native.load_refresh_token = () => "stored";
    let refuse;
    fake.route("POST", "/auth/v1/token", () => new Promise((r) => (refuse = () => r(json({}, 401)))));
    const launch = tryAutoLogin();
    await fake.advance(0);
    state.session = { access_token: "at", refresh_token: "typed-in", expires_at: null, user: { id: "u-1" } };
    refuse();
    await launch;
    await fake.advance(0);
    assert.equal(fake.callsOf("clear_refresh_token").length, 0);
    assert.equal(state.session.refresh_token, "typed-in");
  });

  test("no network: with a remembered member and a consent marker, the workspaces from the cache, offline", async () => {
    fake.native.load_refresh_token = () => "stored";
    fake.routes = [];
    const down = () => {
      throw new TypeError("Failed to fetch");
    };
    for (const m of ["GET", "POST"]) fake.route(m, "/", down);
    fake.store.set("kelvane_last_user", JSON.stringify({ id: "u-1", email: "a@x" }));
    fake.store.set("kelvane_device_id", "dev-1");
    fake.store.set("kelvane_consent_u-1_dev-1", "1.0");
    fake.store.set("kelvane_ws_u-1", JSON.stringify([{ id: "w1", name: "Design", role: "owner", seat: true }]));
    await tryAutoLogin();
    assert.equal(state.session.access_token, null);
    assert.equal(state.session.refresh_token, "stored");
    assert.equal(state.online, false);
    assert.deepEqual(screenOn(doc), ["s-workspaces"]);
    assert.equal(doc.getElementById("toast").textContent, OFFLINE_TOAST);
    assert.equal(doc.getElementById("connText").textContent, "Offline");
    assert.deepEqual(
      state.WS.map((w) => w.name),
      ["Design"],
    );
  });

  test("no network and no remembered member, or no consent marker: the sign-in screen", async () => {
    fake.native.load_refresh_token = () => "stored";
    fake.route("POST", "/auth/v1/token", () => {
      throw new TypeError("Failed to fetch");
    });
    await tryAutoLogin();
    assert.equal(state.session, null);
    assert.deepEqual(screenOn(doc), ["s-login"]);

    fake.store.set("kelvane_last_user", JSON.stringify({ id: "u-1", email: null }));
    await tryAutoLogin();
    assert.deepEqual(screenOn(doc), ["s-login"]);
  });
});

describe("sign-out", () => {
  let doc;
  beforeEach(() => {
    doc = pageDom();
  });
  afterEach(removeDom);

  async function answer(fakeClock, button) {
    await fakeClock.advance(0);
    doc.getElementById(button).click();
  }

  test("three waiting blocks while tracking: only the blocks question, then tracking stops", async () => {
    signedIn(fake);
    state.pendingBlocks = [{ synced: false }, { synced: false }, { synced: false }, { synced: true }];
    state.running = true;
    state.trackWs = { id: "w1", name: "A & B" };
    const out = signOut();
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "Sign out?");
    assert.equal(
      doc.getElementById("askText").innerHTML,
      "3 block(s) of your time haven’t uploaded yet. They stay safely on this computer and upload the next time you sign in here.",
    );
    assert.equal(doc.getElementById("askOk").textContent, "Sign out");
    doc.getElementById("askOk").click();
    await out;
    assert.equal(state.session, null);
    assert.equal(fake.callsOf("clear_refresh_token").length, 1);
    assert.deepEqual(screenOn(doc), ["s-login"]);
  });

  test("tracking without waiting blocks asks to stop, naming the workspace escaped; Cancel keeps everything", async () => {
    signedIn(fake);
    state.running = true;
    state.trackWs = { id: "w1", name: "<R&D>" };
    const out = signOut();
    await answer(fake, "askNo");
    await out;
    assert.equal(doc.getElementById("askText").innerHTML, "This stops tracking in <b>&lt;R&amp;D&gt;</b>.");
    assert.equal(doc.getElementById("askOk").textContent, "Stop and sign out");
    assert.ok(state.session, "cancel ends here");
    assert.equal(fake.callsOf("clear_refresh_token").length, 0);
  });

  test("nothing waiting: signs out at once, forgets the guide, hides the pill, empties the form's password", async () => {
    signedIn(fake);
    state.activeGuide = { id: "g" };
    state.linked = true;
    state.needsReauth = true;
    doc.getElementById("pw").value = "secret";
    doc.getElementById("loginErr").textContent = "old";
    fake.native.clear_refresh_token = () => {
      throw "keyring gone";
    };
    await signOut();
    assert.equal(state.session, null);
    assert.equal(state.activeGuide, null);
    assert.equal(state.linked, null);
    assert.equal(state.needsReauth, false);
    assert.equal(doc.getElementById("connPill").hidden, true);
    assert.equal(doc.getElementById("pw").value, "");
    assert.equal(doc.getElementById("loginErr").textContent, "");
    assert.equal(fake.store.get("kelvane_last_user"), undefined, "sign-out doesn't write the remembered member");
  });

  test("the next member sees the placeholder profile and an empty search box, even when theirs fails to load", async () => {
    signedIn(fake);
    fake.route("GET", "/rest/v1/profiles", () => [{ tag: "@ana", name: "Ana", family: "Lee", color: "#123456", photo_url: null }]);
    const { loadMe } = await import("../../page/account/workspaces.js");
    await loadMe();
    assert.equal(doc.getElementById("hello").textContent, "Hi Ana");
    doc.getElementById("wsSearch").value = "design";
    await signOut();
    assert.equal(doc.getElementById("hello").textContent, "Welcome");
    assert.equal(doc.getElementById("meAv").textContent, "?");
    assert.equal(doc.getElementById("menuMe").children.length, 0);
    assert.equal(doc.getElementById("wsSearch").value, "");
    signedIn(fake);
    fake.route("GET", "/rest/v1/profiles", () => json({ message: "down" }, 500));
    await loadMe();
    assert.equal(doc.getElementById("hello").textContent, "Welcome");
    assert.equal(doc.getElementById("meAv").textContent, "?");
  });

  test("after a dead token, signing out and in again brings the pill back and restarts refreshing", async () => {
    defaultBackend(fake);
    fake.route("POST", "/auth/v1/token", () => json({}, 400));
    signedIn(fake, { validSec: 60 });
    startWatchdog();
    await fake.advance(30000);
    assert.equal(state.needsReauth, true);
    await signOut();
    fake.route("POST", "/api/desktop/login", () => ({
      ok: true,
      access_token: "at",
      refresh_token: "rt",
      expires_at: Math.floor(fake.time / 1000) + 60,
      user: { id: "u-1" },
    }));
    const refreshes = tokenEndpoint(fake, { lifetimeSec: 3600 });
    doc.getElementById("tag").value = "ana";
    doc.getElementById("pw").value = "pw";
    await signIn();
    assert.equal(state.needsReauth, false);
    await fake.advance(30000);
    assert.equal(refreshes(), 1, "the watchdog works again");
  });
});
