// Every request to the backend and the website has a deadline: a hung
// connection fails like a network error once its time is up, so the caller
// goes on, and a single-flight flag it held is released for the next run.
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, settle, signedIn } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { state } from "../../page/plumbing/state.js";
import { flushShots } from "../../page/shots/shots.js";
import { postActivityBlocks, sweepOrphanedSessions } from "../../page/tracking/sync.js";
import { loadTotals } from "../../page/tracking/projects.js";
import { pingBackend } from "../../page/services/services.js";
import { sendAwayCut } from "../../page/away/away.js";
import { refreshSession } from "../../page/account/token.js";
import { signIn } from "../../page/account/auth.js";

const BLOCK = "0d5f8c1e-7a42-4b9e-9c3d-12ab34cd0000";
const hang = () => new Promise(() => {});

let fake;
let doc;
beforeEach(() => {
  fake = fakeEnv();
  doc = pageDom();
  signedIn(fake);
  state.cur = { id: "ws-1", name: "Studio" };
  fake.native.shots_pending = () => [{ block_id: BLOCK, captured_at: new Date(fake.time).toISOString() }];
  fake.native.shot_read = () => "AAAA";
  fake.native.shot_remove = () => null;
  fake.native.save_refresh_token = () => null;
});
afterEach(() => removeDom());

describe("a request that never answers", () => {
  const cases = [
    // [what, method, path prefix, run, deadline ms, what holds afterwards]
    ["a screenshot upload", "POST", "/storage/v1/object/screenshots/", () => flushShots(), 30000, () => assert.equal(state.flushingShots, false)],
    ["the crash sweep's question", "GET", "/rest/v1/tracking_sessions", () => sweepOrphanedSessions(), 30000],
    ["the totals", "POST", "/rest/v1/rpc/my_workspace_totals", () => loadTotals(), 30000],
    ["the link ping", "GET", "/rest/v1/profiles", () => pingBackend(), 15000, () => assert.equal(state.linked, false)],
    ["a time-away cut", "POST", "/rest/v1/rpc/mark_away", () => sendAwayCut(BLOCK, [1]), 30000, (r) => assert.equal(r, "retry")],
    ["a live block push", "POST", "/rest/v1/activity_blocks", () => postActivityBlocks([{ id: BLOCK }]), 30000, (r) => assert.ok(r instanceof Error)],
    ["a token refresh", "POST", "/auth/v1/token", () => refreshSession(), 30000, (r) => assert.equal(r, "retry")],
    [
      "the website's sign-in",
      "POST",
      "/api/desktop/login",
      () => {
        doc.getElementById("tag").value = "ana";
        doc.getElementById("pw").value = "secret";
        return signIn();
      },
      30000,
      () => {
        assert.match(doc.getElementById("loginErr").textContent, /Can’t reach Kelvane/);
        assert.equal(doc.getElementById("loginBtn").disabled, false);
      },
    ],
  ];
  for (const [what, method, prefix, run, deadline, after] of cases) {
    test(`${what} gives up after ${deadline / 1000} s`, async () => {
      fake.route(method, prefix, hang);
      let settled = false;
      let result;
      Promise.resolve()
        .then(run)
        .then(
          (r) => (result = r),
          (e) => (result = e),
        )
        .finally(() => (settled = true));
      await fake.advance(deadline - 1000);
      assert.equal(settled, false, "still waiting just before the deadline");
      await fake.advance(1000);
      await settle();
      assert.equal(settled, true, "gave up at the deadline");
      const sent = fake.requests.filter((r) => r.method === method && r.path.startsWith(prefix));
      assert.ok(sent.length > 0 && sent.every((r) => r.signal), "the request could be aborted");
      if (after) after(result);
    });
  }
});

test("after a hung screenshot upload is abandoned, the next shot uploads", async () => {
  fake.route("POST", "/storage/v1/object/screenshots/", hang);
  const first = flushShots();
  await fake.advance(30000);
  await first;
  assert.equal(fake.callsOf("shot_remove").length, 0, "the shot stays spooled");
  fake.route("POST", "/storage/v1/object/screenshots/", () => json({ Key: "k" }));
  fake.route("GET", "/rest/v1/screenshots", () => []);
  fake.route("POST", "/rest/v1/screenshots", () => json(undefined, 201));
  await flushShots();
  assert.deepEqual(fake.callsOf("shot_remove").map((c) => c.args), [{ blockId: BLOCK }]);
});
