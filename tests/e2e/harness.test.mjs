// The end-to-end harness itself: a backend port that another program keeps
// fails the test run at once, saying who holds it, instead of after minutes
// of waiting.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { test } from "node:test";
import { BACKEND_PORT, startBackend } from "./lib/page.mjs";

test("a backend port held by another program fails within seconds and names the holder", async () => {
  const squatter = createServer();
  await new Promise((resolveListen, reject) => {
    squatter.once("error", reject);
    squatter.listen(BACKEND_PORT, "127.0.0.1", resolveListen);
  });
  try {
    // The harness used to wait two minutes here; a generous bound well below
    // that tells the two apart on a busy machine.
    const outcome = await Promise.race([
      startBackend().then(
        async (b) => {
          await b.stop();
          return { started: true };
        },
        (error) => ({ error }),
      ),
      new Promise((r) => setTimeout(() => r({ waited: true }), 30000).unref()),
    ]);
    assert.ok(!outcome.started, "devstack started on a port that was taken");
    assert.ok(!outcome.waited, "the harness was still waiting for the port after 30 s");
    assert.match(outcome.error.message, new RegExp(`127\\.0\\.0\\.1:${BACKEND_PORT} is taken by node \\(pid ${process.pid}\\)`));
    assert.match(outcome.error.message, /unshare -n/);
  } finally {
    await new Promise((r) => squatter.close(r));
  }
});
