import { test } from "node:test";
import assert from "node:assert/strict";
import {
  DEV_SITE_BASE,
  IS_PACKAGED,
  WEB_BASE,
  isPackagedOrigin,
  pageOrigin,
  websiteApiBase,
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
