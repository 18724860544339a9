// Hostile answers in the real app: devstack's fault rules stand in for a
// compromised backend and website, answering with a 10 MB sign-in error
// text, a 40 MB guide, a guide dressed to mislead, a 20 MB workspace list, a
// 50 MB workspace name and outside image addresses in member data. The page
// must refuse or cut each one honestly, fetch nothing from outside, keep its
// memory near normal and keep answering clicks while a tracking session goes
// on crediting time.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { WORLD, agreeToConsent, enterWorkspace, page, scenario, seedWorld, signInThroughForm } from "./lib/page.mjs";

const MiB = 1024 * 1024;
const UNEXPECTED = "Kelvane sent an unexpected answer. Please try again later.";
const NO_GUIDE = "Couldn't load the agreement. Check your connection, then close and reopen this screen.";
const NO_LIST = "Couldn't load your workspaces. Check your connection and try again.";

// A server on another port, standing for any outside address: it records
// every request it gets.
async function outsideServer() {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png" }).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, hits, stop: () => new Promise((r) => server.close(r)) };
}

// Resident memory of the tracker's web process, in MiB: where a page that
// takes too much grows. The newest one counts (by start time: process ids
// wrap around); a launch before may still be letting go of its own.
function webMemoryMiB(app) {
  const want = `XDG_DATA_HOME=${join(app.dataHome, "data")}`;
  let newest = null;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(want)) continue;
      const kib = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const started = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
      if (!newest || started > newest.started) newest = { started, kib };
    } catch {
      /* gone meanwhile */
    }
  }
  return newest ? Math.round(newest.kib / 1024) : 0;
}

const guideRow = (content) => [{ id: "g-hostile", version: "3.0", content, content_hash: "h3" }];
const answer = (method, path, body, count = 1) => ({
  method,
  path,
  status: 200,
  count,
  body: typeof body === "string" ? body : JSON.stringify(body),
  content_type: "application/json",
});
const wsRow = (id, name, extra = {}) => ({
  id,
  name,
  emoji: null,
  logo_url: null,
  workspace_code: "CODE",
  timezone: "UTC",
  week_start_day: 1,
  ...extra,
});

const elapsed = (p) => p.run("return document.getElementById('elapsed').textContent");
const seconds = (text) => text.split(":").reduce((sum, part) => sum * 60 + Number(part), 0);

test("hostile answers are refused or cut, fetch nothing outside and leave the tracker responsive", async () => {
  await scenario(
    async ({ launch, backend }) => {
      const outside = await outsideServer();
      try {
        const devstack = await backend();
        await seedWorld(devstack.admin);
        // A large rule can meet a kept-alive connection the server is just
        // closing (EPIPE before any of it arrived): send it again then.
        const admin = {
          async fault(spec) {
            for (let attempt = 1; ; attempt++) {
              try {
                return await devstack.admin.fault(spec);
              } catch (e) {
                if (attempt >= 3 || !/fetch failed/.test(e.message)) throw e;
              }
            }
          },
        };
        const memory = [];
        const note = (app, what) => memory.push([what, webMemoryMiB(app)]);

        // ---- sign-in: a 10 MB error text
        let app = await launch();
        let p = page(app);
        await p.waitScreen("s-login");
        note(app, "sign-in screen");
        await admin.fault(answer("POST", "/api/desktop/login", { ok: false, error: "x".repeat(10 * MiB) }));
        await signInThroughForm(p, "alice", "wrong");
        await p.waitText("loginErr", UNEXPECTED);
        await p.type("tag", "still-typing");
        assert.equal(await p.value("tag"), "still-typing");
        note(app, "after a 10 MB sign-in error");

        // ---- consent: a 40 MB guide is no guide
        const huge = "<p>Guide.</p>".repeat(Math.ceil((40 * MiB) / 13));
        await admin.fault(answer("GET", "/rest/v1/consent_documents", guideRow(huge), 2));
        await p.waitFor(
          "const b = document.getElementById('loginBtn'); return !b.disabled && b.textContent.trim() === 'Sign in'",
          "the sign-in button to be ready again",
        );
        await signInThroughForm(p, "alice", WORLD.password);
        await p.waitScreen("s-consent", 60000);
        await p.waitFor("return document.querySelector('#policy .load-err')?.textContent", "the guide's load error");
        assert.equal(await p.run("return document.querySelector('#policy .load-err').textContent"), NO_GUIDE);
        assert.equal(await p.run("return document.getElementById('agreeBtn').disabled"), true);
        note(app, "after a 40 MB guide");
        await app.stop();

        // ---- consent again: a guide under the cap, long and dressed to mislead
        const bait =
          `<h3>Guide</h3><p><a class="btn dark block" href="mailto:help@kelvane.test?attach=/etc/passwd">` +
          `Agree &amp; continue</a> <a href="mailto:help@kelvane.test">Write to us</a> ` +
          `<img src="${outside.base}/guide.png" alt="diagram"></p>` +
          // A link that covers the whole guide, invisible; one with no text;
          // one as large as a heading.
          `<p><a href="https://evil.example/cover"><img width="100000" height="100000" alt="" ` +
          `src="data:image/gif;base64,R0lGODlhAQABAAAAACw="></a><a href="https://evil.example/blank"> </a>` +
          `<a href="https://evil.example/big"><h1>Huge</h1></a></p>`;
        const longGuide = bait + "<p>Point.</p>".repeat(250000);
        await admin.fault(answer("GET", "/rest/v1/consent_documents", guideRow(longGuide), 2));
        // ---- the workspace list: 20 MB of rows, and a 50 MB name
        const uuid = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`;
        const rows = Array.from({ length: 131000 }, (_, i) => wsRow(uuid(i), `Workspace ${i}`));
        const list = JSON.stringify(rows);
        assert.ok(list.length > 19 * MiB, `the list is ${list.length} bytes`);
        await admin.fault(answer("GET", "/rest/v1/workspaces", list));
        const longName = [{ has_seat: true, workspaces: wsRow(WORLD.team, "n".repeat(50 * MiB)) }];
        await admin.fault(answer("GET", "/rest/v1/workspace_members", longName));
        app = await launch();
        p = page(app);
        await p.waitScreen("s-consent", 60000);
        await p.waitFor("return document.querySelector('#policy a')", "the guide");
        // The sanitizer keeps no ids: the two links in their order.
        const guide = await p.run(`const box = document.getElementById('policy');
          const [bait, mail] = box.querySelectorAll('a');
          return { elements: box.querySelectorAll('*').length, last: box.lastElementChild.textContent,
                   baitClass: bait.getAttribute('class'), baitHref: bait.getAttribute('href'),
                   mailHref: mail.getAttribute('href') }`);
        assert.ok(guide.elements <= 4001, `the guide kept ${guide.elements} elements`);
        assert.equal(guide.last, "The rest of this guide is too long to show here.");
        assert.equal(guide.baitClass, null, "no class to look like the agree button");
        assert.equal(guide.baitHref, null, "no mail link with parameters");
        assert.equal(guide.mailHref, "mailto:help@kelvane.test");
        // Every link is visible text no larger than the text it belongs to
        // (two lines of its parent's type at most; the heading's link is
        // the heading's text, as the parser puts it there).
        const links = await p.run(`const box = document.getElementById('policy');
          return { width: box.clientWidth,
                   links: [...box.querySelectorAll('a')].map((a) => ({ href: a.getAttribute('href'),
                     text: a.textContent.trim(), inner: a.querySelectorAll('img, h1').length,
                     line: parseFloat(getComputedStyle(a.parentElement).fontSize) * 2,
                     height: a.getBoundingClientRect().height })),
                   widest: Math.max(0, ...[...box.querySelectorAll('img')].map((i) => i.getBoundingClientRect().width)) }`);
        assert.deepEqual(links.links.map((l) => l.href), [null, "mailto:help@kelvane.test", "https://evil.example/big"],
          "the covering and the empty link are gone");
        for (const l of links.links) {
          assert.ok(l.text && l.inner === 0 && l.height <= l.line, `link ${l.href}: ${JSON.stringify(l)}`);
        }
        assert.ok(links.widest <= links.width, `an image ${links.widest}px wide in a guide ${links.width}px wide`);
        await agreeToConsent(p);
        await p.waitScreen("s-workspaces", 60000);
        const listSays = "return document.getElementById('wsList').textContent.includes(arguments[0])";
        await p.waitFor(listSays, "the list's load error", 30000, NO_LIST);
        note(app, "after the guide, a 20 MB list and a 50 MB name");
        await app.stop();

        // ---- outside images in member data; then track while answers stay hostile
        await admin.fault(
          answer("GET", "/rest/v1/profiles", [
            {
              tag: "alice",
              name: "Alice",
              family: "Able",
              color: `url(${outside.base}/colour.png)`,
              photo_url: `${outside.base}/photo.png`,
            },
          ]),
        );
        await admin.fault(
          answer("GET", "/rest/v1/workspaces", [wsRow(WORLD.studio, "Alice Studio", { logo_url: `${outside.base}/logo.png` })]),
        );
        app = await launch();
        p = page(app);
        await p.waitScreen("s-workspaces", 60000);
        await enterWorkspace(app, "Alice Studio");
        await p.waitTracker();
        await p.click("startBtn");
        await p.waitFor("return document.getElementById('tcard').classList.contains('on')", "the tracking state");
        note(app, "tracking");

        // A 20 MB project list and a 50 MB totals answer while tracking.
        const project = (i) => ({ id: `p${i}`, name: `Project ${i}`, client: null, color: null });
        const projects = Array.from({ length: 131000 }, (_, i) => project(i));
        await admin.fault(answer("GET", "/rest/v1/projects", projects));
        const totals = [{ today_minutes: 1, pad: "t".repeat(50 * MiB) }];
        await admin.fault(answer("POST", "/rest/v1/rpc/my_workspace_totals", totals));
        await p.click("backBtn");
        await p.waitScreen("s-workspaces");
        await enterWorkspace(app, "Alice Studio");
        await p.waitScreen("s-tracker");
        // The tracker screen still answers a click, and the session still credits time.
        const before = seconds(await elapsed(p));
        const clicked = Date.now();
        await p.click("backBtn");
        await p.waitScreen("s-workspaces");
        const answeredMs = Date.now() - clicked;
        await enterWorkspace(app, "Alice Studio");
        await p.waitScreen("s-tracker");
        await new Promise((r) => setTimeout(r, 3000));
        const after = seconds(await elapsed(p));
        assert.ok(after >= before + 3, `tracked ${before}s, then ${after}s`);
        note(app, "after hostile projects and totals while tracking");

        // Nothing from the member data or the guide was fetched from outside.
        assert.deepEqual(outside.hits, [], "requests to an outside address");
        assert.deepEqual(app.pageErrors().filter((l) => !/Content Security Policy|Refused to load/.test(l)), []);
        const base = Math.min(...memory.map(([, m]) => m));
        const peak = Math.max(...memory.map(([, m]) => m));
        console.log(`# web process memory (MiB): ${memory.map(([w, m]) => `${w}: ${m}`).join("; ")}`);
        console.log(`# tracker screen answered a click in ${answeredMs} ms`);
        assert.ok(peak - base < 200, `web process grew from ${base} to ${peak} MiB`);
      } finally {
        await outside.stop();
      }
    },
    { sharedHome: true },
  );
});
