import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv } from "./support/fake-env.mjs";
import { setEnv } from "../../src/js/env.js";
import { state } from "../../src/js/state.js";
import {
  DEVICE,
  DEV_SITE_BASE,
  IS_PACKAGED,
  WEB_BASE,
  isPackagedOrigin,
  loadDeviceId,
  loadDeviceInfo,
  pageOrigin,
  websiteApiBase,
  withDeviceHeaders,
} from "../../src/js/backend.js";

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
