// Backend lists in the real page: a member with a thousand workspaces, a
// name with a right-to-left override and a project colour that names an
// outside picture. The list renders a bounded number of rows with its note,
// the clock tick leaves rows out of view alone, names lose their bidi
// controls and the colour falls back to the default.
import assert from "node:assert/strict";
import { test } from "node:test";
import { WORLD, agreeToConsent, page, scenario, seedWorld, shot, signInThroughForm } from "./lib/page.mjs";

const COUNT = 1000;
const ROWS_SHOWN = 200;

test("a thousand workspaces, a spoofing name and a url() colour", async () => {
  await scenario(async ({ session, launch, backend }) => {
    const devstack = await backend();
    await seedWorld(devstack.admin);
    await devstack.admin.seed({
      workspaces: Array.from({ length: COUNT }, (_, i) => ({
        name: i === 0 ? "Invoice \u202Efdp.exe" : `Team ${String(i).padStart(4, "0")}`,
        owner: "alice",
        timezone: "UTC",
      })),
      projects: [{ workspace_id: WORLD.studio, name: "Outside", color: "url(http://127.0.0.2:9/x.png)" }],
    });
    const app = await launch();
    const p = page(app);
    await p.waitScreen("s-login");
    await signInThroughForm(p, "alice", WORLD.password);
    await p.waitScreen("s-consent");
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");

    const rows = "[...document.querySelectorAll('#wsList .wsrow')]";
    await p.waitFor(`return ${rows}.length === ${ROWS_SHOWN}`, `${ROWS_SHOWN} rows`);
    assert.equal(
      await p.run("return document.querySelector('#wsList .list-note').textContent"),
      `Showing the first ${ROWS_SHOWN} of 1,002 workspaces. Search to find the others.`,
    );
    await shot(app, session, "lists-01-cut");

    // Blank every row clock; the next ticks fill in only the rows in view,
    // and a row scrolled into view at once.
    await p.run(`for (const r of ${rows}) r.querySelector('.wsRowClock').textContent = '--:--';`);
    const filled = `return ${rows}.filter((r) => r.querySelector('.wsRowClock').textContent !== '--:--').length`;
    await p.waitFor(`${filled} > 0`, "the tick to fill the rows in view");
    await new Promise((r) => setTimeout(r, 2500));
    const inView = await p.run(filled);
    assert.ok(inView > 0 && inView < 20, `rows in view ticked: ${inView}`);
    await p.run(`${rows}.at(-1).scrollIntoView()`);
    await p.waitFor(
      `return ${rows}.at(-1).querySelector('.wsRowClock').textContent !== '--:--'`,
      "the last row's clock once in view",
    );

    // Search reaches the rows past the first 200.
    await p.type("wsSearch", "team 0999");
    await p.waitFor(`return ${rows}.length === 1`, "one match");
    assert.equal(await p.run("return document.querySelector('#wsList .list-note')"), null);
    await p.type("wsSearch", "invoice");
    await p.waitFor(`return ${rows}.length === 1`, "the spoofing name");
    assert.equal(await p.run(`return ${rows}[0].querySelector('.nm').textContent`), "Invoice fdp.exe");

    // The project's colour is not a colour: the dot takes the default.
    await p.type("wsSearch", "alice studio");
    await p.waitFor(`return ${rows}.length === 1`, "Alice Studio");
    await p.run(`${rows}[0].click()`);
    await p.waitTracker();
    await p.waitFor("return !document.getElementById('projBox').hidden", "the project picker");
    await p.click("projBtn");
    const dots = await p.run(
      "return [...document.querySelectorAll('#projMenu .pj-it')].map((e) => [e.textContent.trim(), getComputedStyle(e.querySelector('.pj-dot')).backgroundImage, getComputedStyle(e.querySelector('.pj-dot')).backgroundColor])",
    );
    assert.deepEqual(
      dots.find((d) => d[0] === "Outside"),
      ["Outside", "none", "rgb(255, 210, 8)"],
    );
    await shot(app, session, "lists-02-picker");
    assert.deepEqual(app.pageErrors(), [], "the page reported errors");
  });
});
