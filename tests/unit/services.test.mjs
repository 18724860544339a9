import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { tokenEndpoint } from "./support/backend.mjs";
import { setEnv } from "../../src/js/env.js";
import { state } from "../../src/js/state.js";
import { gracefulClose, loadAppVersion, pingBackend } from "../../src/js/services.js";

let fake;
beforeEach(() => {
  fake = fakeEnv();
  fake.native.save_refresh_token = () => null;
});

describe("link ping", () => {
  test("without an access token the link is unknown and nothing is sent", async () => {
    state.linked = true;
    await pingBackend();
    assert.equal(state.linked, null);
    state.session = { access_token: null, refresh_token: "r", user: { id: "u-1" } };
    await pingBackend();
    assert.equal(state.linked, null);
    assert.equal(fake.requests.length, 0);
  });

  test("a 2xx answer means linked, and online again after an offline start", async () => {
    signedIn(fake);
    state.online = false;
    fake.route("GET", "/rest/v1/profiles?select=id&limit=1", () => [{ id: "u-1" }]);
    await pingBackend();
    assert.equal(state.linked, true);
    assert.equal(state.online, true);
    assert.equal(fake.requests[0].headers.Authorization, "Bearer at-1");
  });

  test("401 refreshes once and asks again with the new token; a dead token ends it", async () => {
    signedIn(fake);
    tokenEndpoint(fake);
    fake.route("GET", "/rest/v1/profiles?select=id", (req) =>
      req.headers.Authorization === "Bearer at-1" ? json({}, 401) : [{ id: "u-1" }],
    );
    await pingBackend();
    assert.equal(state.linked, true);
    assert.deepEqual(
      fake.requests.map((r) => r.path.split("?")[0]),
      ["/rest/v1/profiles", "/auth/v1/token", "/rest/v1/profiles"],
    );

    signedIn(fake);
    fake.route("POST", "/auth/v1/token", () => json({}, 401));
    await pingBackend();
    assert.equal(state.needsReauth, true);
    assert.equal(state.linked, false);
  });

  test("errors and network failures lose the link", async () => {
    signedIn(fake);
    fake.route("GET", "/rest/v1/profiles", () => json({}, 500));
    await pingBackend();
    assert.equal(state.linked, false);
    state.linked = true;
    fake.route("GET", "/rest/v1/profiles", () => {
      throw new TypeError("Failed to fetch");
    });
    await pingBackend();
    assert.equal(state.linked, false);
  });
});

test("the app version comes from the host; without it the build's stays", async () => {
  await loadAppVersion();
  assert.equal(state.appVersion, "0.4.3");
  setEnv({ host: () => ({ app: { getVersion: async () => "0.4.4" } }) });
  await loadAppVersion();
  assert.equal(state.appVersion, "0.4.4");
});

test("closing destroys the window once, and only once, after the upload pass", async () => {
  const ops = [];
  setEnv({
    host: () => ({
      window: {
        destroy: async () => ops.push("destroy"),
        close: async () => ops.push("close"),
      },
    }),
  });
  const first = gracefulClose();
  gracefulClose();
  await first;
  await fake.advance(10000);
  assert.deepEqual(ops, ["destroy"]);
});
