// Smoke test of the real binary: the window's page has the injected API, the
// app version comes through it and the bridge answers a command.
import assert from "node:assert/strict";
import { test } from "node:test";
import { withApp } from "./lib/app.mjs";

test("the page reads the app version and polls input through the bridge", async (t) => {
  await withApp(t, async (app) => {
    assert.deepEqual(await app.call("app.getVersion"), { ok: "0.4.3" });

    const reply = await app.invoke("poll_input");
    assert.ok("ok" in reply, `poll_input rejected: ${reply.error}`);
    assert.deepEqual(Object.keys(reply.ok).sort(), ["any", "key", "mouse"]);
    // The page sees the fields in their declared order (WebDriver's own
    // transport does not keep it, so the page reports it as text).
    const order = await app.driver.executeAsyncScript(`const done = arguments[0];
      window.__KELVANE__.invoke("poll_input").then((r) => done(Object.keys(r).join(",")), done);`);
    assert.equal(order, "mouse,key,any");
    for (const key of ["mouse", "key", "any"]) {
      assert.ok(Number.isInteger(reply.ok[key]) && reply.ok[key] >= 0, `${key} in ${JSON.stringify(reply.ok)}`);
    }

    // A rejection reaches the page as the bare text, not an Error object.
    assert.deepEqual(await app.invoke("Poll_Input"), { error: "command Poll_Input not found", errorType: "string" });

    assert.deepEqual(app.pageErrors(), []);
  });
});
