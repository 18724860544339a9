import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv } from "./support/fake-env.mjs";
import { setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import { json } from "./support/fake-env.mjs";
import {
  ANSWER_MAX_BYTES,
  BadAnswer,
  DEVICE,
  DEV_SITE_BASE,
  JSON_MAX_DEPTH,
  SEND_TIMEOUT_MS,
  backendFetch,
  readAnswer,
  readJson,
  IS_PACKAGED,
  WEB_BASE,
  isPackagedOrigin,
  loadDeviceId,
  loadDeviceInfo,
  pageOrigin,
  websiteApiBase,
  withDeviceHeaders,
} from "../../page/plumbing/backend.js";

test("the page counts as packaged exactly when it comes from the host's asset origin", () => {
  assert.equal(isPackagedOrigin("kelvane://localhost"), true);
  assert.equal(isPackagedOrigin("kelvane://localhost/"), true);
  assert.equal(isPackagedOrigin("http://localhost:5173"), false);
  assert.equal(isPackagedOrigin("kelvane://"), false);
  assert.equal(isPackagedOrigin(""), false);
  // A custom scheme may report an opaque origin; scheme and host still tell.
  assert.equal(pageOrigin({ origin: "null", protocol: "kelvane:", host: "localhost" }), "kelvane://localhost");
  assert.equal(pageOrigin({ origin: "http://127.0.0.1:3000" }), "http://127.0.0.1:3000");
  assert.equal(IS_PACKAGED, false, "node is no packaged page");
});

test("the website endpoints go to production when packaged or forced, else to the local dev site", () => {
  assert.equal(websiteApiBase(true, false), WEB_BASE);
  assert.equal(websiteApiBase(false, true), WEB_BASE);
  assert.equal(websiteApiBase(false, false), DEV_SITE_BASE);
  assert.equal(DEV_SITE_BASE, "http://localhost:3000");
});

describe("device identity and the fetch wrapper", () => {
  let fake;
  let seen;
  // A fetch that records what it was given.
  const inner = (input, init) => {
    seen = { input, init, args: init === undefined ? 1 : 2 };
    return Promise.resolve(new Response("{}"));
  };
  beforeEach(() => {
    fake = fakeEnv();
    seen = null;
    DEVICE.id = "dev-1";
    DEVICE.name = "";
    DEVICE.os = "";
  });

  test("the device id is made once (a UUID, else time and random hex) and kept", () => {
    assert.equal(loadDeviceId(), "00000000-0000-4000-8000-000000000001");
    setEnv({ randomUUID: () => "another" });
    assert.equal(loadDeviceId(), "00000000-0000-4000-8000-000000000001");
    fake.store.clear();
    setEnv({ randomUUID: () => null });
    assert.match(loadDeviceId(), new RegExp(`^${fake.time}[0-9a-f]{16}$`));
  });

  test("device_info fills the name (80 characters at most) and OS; a failure leaves them empty", async () => {
    fake.native.device_info = () => ({ name: "n".repeat(100), os: "linux", arch: "x86_64" });
    await loadDeviceInfo((cmd) => fake.native[cmd]());
    assert.equal(DEVICE.name, "n".repeat(80));
    assert.equal(DEVICE.os, "linux x86_64");
    DEVICE.name = "";
    DEVICE.os = "";
    await loadDeviceInfo(() => Promise.reject("device_info failed"));
    assert.deepEqual([DEVICE.name, DEVICE.os], ["", ""]);
  });

  test("backend requests carry the device headers, set over the caller's", async () => {
    DEVICE.name = "Ana’s laptop";
    DEVICE.os = "linux x86_64";
    state.appVersion = "0.4.4";
    const wrapped = withDeviceHeaders(inner);
    await wrapped("http://backend.test/rest/v1/profiles", {
      method: "GET",
      headers: { apikey: "k", "X-Kelvane-Device": "forged" },
    });
    assert.deepEqual(seen.init, {
      method: "GET",
      headers: {
        apikey: "k",
        "x-kelvane-device": "dev-1",
        "x-kelvane-app": "tracker 0.4.4",
        "x-kelvane-device-name": "Ana%E2%80%99s%20laptop",
        "x-kelvane-os": "linux x86_64",
      },
    });

    // A request object keeps its own headers; the name and OS are left out while unknown.
    DEVICE.name = "";
    DEVICE.os = "";
    const req = new Request("http://backend.test/auth/v1/token?grant_type=refresh_token", {
      method: "POST",
      headers: { apikey: "k" },
    });
    await wrapped(req);
    const h = seen.init.headers;
    assert.ok(h instanceof Headers);
    assert.deepEqual(Object.fromEntries(h), { apikey: "k", "x-kelvane-app": "tracker 0.4.4", "x-kelvane-device": "dev-1" });
  });

  test("the website, fonts and other addresses pass exactly as the caller built them", async () => {
    const wrapped = withDeviceHeaders(inner);
    const init = { method: "POST", headers: { "Content-Type": "application/json" } };
    for (const url of [
      "https://kelvane.test/api/desktop/login",
      "https://kelvane.test/api/desktop/consent",
      "kelvane://localhost/fonts/inter-latin-400-normal.woff2",
      "https://fonts.gstatic.com/s/inter/v13/x.woff2",
      new URL("https://kelvane.test/api/desktop/login"),
    ]) {
      await wrapped(url, init);
      assert.equal(seen.input, url);
      assert.equal(seen.init, init, String(url));
    }
    await wrapped("kelvane://localhost/fonts.css");
    assert.equal(seen.args, 1);
  });

  test("when building the headers throws, the request still goes out as built", async () => {
    const wrapped = withDeviceHeaders(inner);
    const init = { headers: { apikey: "k" } };
    // A lone surrogate can't be URI-encoded.
    DEVICE.name = "bad \ud800 name";
    await wrapped("http://backend.test/rest/v1/rpc/report_error", init);
    assert.equal(seen.init, init);
    // A URL that can't even be read.
    const weird = { get url() { throw new Error("no url"); } };
    await wrapped(weird, init);
    assert.equal(seen.input, weird);
    assert.equal(seen.init, init);
  });
});

describe("answers are read through one cap", () => {
  let fake;
  beforeEach(() => {
    fake = fakeEnv();
  });

  // An endless answer made on demand, so the test never holds it whole;
  // `source` counts what was pulled from it and whether it was cancelled.
  function endlessAnswer(headers = {}) {
    const source = { pulled: 0, cancelled: false };
    const chunk = new TextEncoder().encode("[" + '{"id":"w","name":"x"},'.repeat(3000));
    const body = new ReadableStream({
      pull(c) {
        source.pulled += chunk.byteLength;
        c.enqueue(chunk);
      },
      cancel() {
        source.cancelled = true;
      },
    });
    return { source, response: () => new Response(body, { status: 200, headers }) };
  }

  test("an answer past the cap stops the download and is a BadAnswer to every reader", async () => {
    for (const read of [(res) => readAnswer(res), (res) => res.text(), (res) => res.json()]) {
      const { source, response } = endlessAnswer();
      fake.route("GET", "/rest/v1/big", response);
      const res = await backendFetch("/rest/v1/big");
      await assert.rejects(read(res));
      assert.equal(source.cancelled, true, "the source is cancelled");
      assert.ok(source.pulled <= ANSWER_MAX_BYTES + 200000, `stopped near the cap, pulled ${source.pulled}`);
      assert.equal(fake.requests.at(-1).signal.aborted, true, "the request is aborted");
    }
    const { response } = endlessAnswer();
    fake.route("GET", "/rest/v1/big", response);
    const err = await readAnswer(await backendFetch("/rest/v1/big")).catch((e) => e);
    assert.ok(err instanceof BadAnswer);
    assert.match(err.message, /larger than 4194304 bytes/);
    fake.route("GET", "/rest/v1/big", endlessAnswer().response);
    assert.equal(await readJson(await backendFetch("/rest/v1/big"), "fallback"), "fallback");
  });

  test("a declared length past the cap is refused before any byte is read", async () => {
    const { source, response } = endlessAnswer({ "Content-Length": String(50 * 1024 * 1024) });
    fake.route("GET", "/rest/v1/big", response);
    const err = await readAnswer(await backendFetch("/rest/v1/big")).catch((e) => e);
    assert.ok(err instanceof BadAnswer);
    // A stream fills its first chunk by itself; nothing more is asked for.
    assert.ok(source.pulled < 100000, `pulled ${source.pulled}`);
    assert.equal(source.cancelled, true);
  });

  test("a body that stalls after its headers fails once the deadline passes", async () => {
    fake.route("GET", "/rest/v1/slow", () => new Response(new ReadableStream({ pull() {} }), { status: 200 }));
    const res = await backendFetch("/rest/v1/slow");
    let outcome = null;
    readAnswer(res).then(
      () => (outcome = "read"),
      (e) => (outcome = e),
    );
    await fake.advance(SEND_TIMEOUT_MS - 1);
    assert.equal(outcome, null);
    await fake.advance(1);
    assert.ok(outcome instanceof BadAnswer, String(outcome));
    assert.match(outcome.message, /did not finish in time/);
  });

  test("JSON deeper than the limit, or not JSON at all, is a BadAnswer; strings don't count as depth", async () => {
    const nest = (n, inner = "1") => "[".repeat(n) + inner + "]".repeat(n);
    for (const [body, want] of [
      [nest(JSON_MAX_DEPTH), "ok"],
      [`{"a":${nest(JSON_MAX_DEPTH - 1)}}`, "ok"],
      [nest(JSON_MAX_DEPTH + 1), /nests deeper than 64/],
      [nest(200000), /nests deeper than 64/],
      [`{"s":"${"[{".repeat(1000)}\\"]"}`, "ok"],
      ["<html><body>Bad gateway</body></html>", /not JSON/],
      ['{"ok":true', /not JSON/],
      ["", undefined],
    ]) {
      fake.route("GET", "/rest/v1/x", () => new Response(body, { status: 200 }));
      const got = await readAnswer(await backendFetch("/rest/v1/x")).then(
        (v) => (v === undefined ? undefined : "ok"),
        (e) => e,
      );
      if (want instanceof RegExp) {
        assert.ok(got instanceof BadAnswer, `${body.slice(0, 40)}: ${got}`);
        assert.match(got.message, want);
      } else assert.equal(got, want, body.slice(0, 40));
    }
  });

  test("an answer within the cap reads whole; a status without a body passes as it is", async () => {
    const rows = Array.from({ length: 2000 }, (_, i) => ({ id: `w${i}`, name: "n".repeat(100) }));
    fake.route("GET", "/rest/v1/ok", () => json(rows));
    const res = await backendFetch("/rest/v1/ok");
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "application/json");
    assert.deepEqual(await readAnswer(res), rows);
    fake.route("DELETE", "/rest/v1/ok", () => new Response(null, { status: 204 }));
    const gone = await backendFetch("/rest/v1/ok", { method: "DELETE" });
    assert.equal(gone.status, 204);
    assert.equal(await readJson(gone, "none"), "none");
  });
});
