// Backend lists the page shows, when the backend is hostile or broken:
// huge lists, huge names, entries without ids, colours that are not
// colours, totals past any real figure.
import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { pageDom } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { defaultBackend } from "./support/backend.mjs";
import { state } from "../../page/plumbing/state.js";
import { loadMe, loadWorkspaces, renderWs, tickClocks } from "../../page/account/workspaces.js";
import { WS_ROWS_MAX } from "../../page/screens/wslist.js";
import { loadProjects, PROJECT_ROWS_MAX, totalsTexts } from "../../page/tracking/projects.js";
import { paintProjects } from "../../page/screens/projectpicker.js";
import { NAME_MAX } from "../../page/plumbing/text.js";

const ws = (id, name, extra = {}) => ({ id, name, emoji: null, logo_url: null, timezone: null, ...extra });
const BIDI = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

let fake;
let doc;
beforeEach(() => {
  fake = fakeEnv();
  doc = pageDom();
  signedIn(fake);
});
afterEach(removeDom);

const rows = () => doc.getElementById("wsList").children.filter((r) => r.className === "wsrow");
const note = (el) => el.children.find((c) => c.className === "list-note") || null;

describe("workspace list", () => {
  test("a huge list renders a bounded number of rows with a note; search reaches the rest", async () => {
    const owned = Array.from({ length: 1000 }, (_, i) =>
      ws(`w${i}`, `Team ${i}`, { logo_url: `workspace-logos/w${i}.png` }),
    );
    owned[0].name = "\u202E" + "A".repeat(1_000_000);
    defaultBackend(fake, { owned });
    fake.route("POST", "/storage/v1/object/sign/", () => ({ signedURL: "/object/sign/x.png?t=1" }));
    await loadWorkspaces();
    await fake.advance(0);

    assert.equal(state.WS.length, 1000, "every workspace is held for the search");
    assert.equal(rows().length, WS_ROWS_MAX);
    const list = doc.getElementById("wsList");
    assert.equal(note(list).textContent, "Showing the first 200 of 1,000 workspaces. Search to find the others.");
    assert.equal(fake.requestsTo("/storage/v1/object/sign/").length, WS_ROWS_MAX, "logos signed for rendered rows only");

    const big = rows()[0].querySelector(".nm").textContent;
    assert.equal(Array.from(big).length, NAME_MAX);
    assert.ok(big.startsWith("AAA") && big.endsWith("…"));
    assert.doesNotMatch(big, BIDI);

    const search = doc.getElementById("wsSearch");
    for (const [query, shown, text] of [
      ["team", WS_ROWS_MAX, "Showing the first 200 of 999 matches. Type more to narrow them down."],
      ["team 99", 11, null],
      ["aaa", 1, null],
    ]) {
      search.value = query;
      renderWs();
      assert.equal(rows().length, shown, query);
      assert.equal(note(list)?.textContent ?? null, text, query);
    }
  });

  test("entries without a usable id are dropped, fresh and cached; cached names are cleaned too", async () => {
    defaultBackend(fake, {
      owned: [null, { name: "No id" }, ws(null, "Null"), ws("", "Empty"), ws(7, "Number"), ws({}, "Object"), ws("w1", "Design")],
      members: [null, { has_seat: true, workspaces: null }, { has_seat: true, workspaces: ws(["w2"], "Array") }, { has_seat: true, workspaces: ws("w3", "Ops") }],
    });
    await loadWorkspaces();
    assert.deepEqual(
      state.WS.map((w) => w.id),
      ["w1", "w3"],
    );
    assert.equal(rows().length, 2);

    fake.route("GET", "/rest/v1/", () => {
      throw new TypeError("Failed to fetch");
    });
    fake.store.set(
      "kelvane_ws_u-1",
      JSON.stringify([null, 7, { id: "" }, { name: "No id" }, { id: "w9", name: "\u202Egpj.exe", role: "member", seat: true, icon: "🗂️", timezone: "UTC+2" + "x".repeat(10_000) }]),
    );
    await loadWorkspaces();
    assert.deepEqual(
      state.WS.map((w) => [w.id, w.name]),
      [["w9", "gpj.exe"]],
    );
    assert.ok(state.WS[0].timezone.length <= 64);
    assert.equal(rows()[0].querySelector(".nm").textContent, "gpj.exe");
  });

  describe("clock tick", () => {
    // Stands in for the browser's observer: the test says which clocks are in view.
    let observers;
    beforeEach(() => {
      observers = [];
      globalThis.IntersectionObserver = class {
        constructor(cb) {
          this.cb = cb;
          this.watched = [];
          this.disconnected = false;
          observers.push(this);
        }
        observe(el) {
          this.watched.push(el);
        }
        disconnect() {
          this.disconnected = true;
        }
        report(inView, outOfView = []) {
          this.cb([
            ...inView.map((target) => ({ target, isIntersecting: true })),
            ...outOfView.map((target) => ({ target, isIntersecting: false })),
          ]);
        }
      };
    });
    afterEach(() => delete globalThis.IntersectionObserver);

    test("touches only the row clocks in view; a row scrolled into view is updated at once", async () => {
      fake.time = Date.UTC(2026, 0, 15, 9, 0);
      defaultBackend(fake, { owned: Array.from({ length: 10 }, (_, i) => ws(`w${i}`, `W${i}`)) });
      await loadWorkspaces();
      const clocks = () => rows().map((r) => r.querySelector(".wsRowClock").textContent);
      const io = observers.at(-1);
      assert.equal(io.watched.length, 10);
      const els = rows().map((r) => r.querySelector(".wsRowClock"));

      io.report(els.slice(0, 3));
      fake.time += 3600_000;
      tickClocks();
      assert.deepEqual(clocks(), [...Array(3).fill("10:00"), ...Array(7).fill("09:00")]);

      io.report([els[5]], [els[0]]);
      assert.equal(clocks()[5], "10:00", "updated as it comes into view");
      fake.time += 3600_000;
      tickClocks();
      assert.deepEqual(clocks().slice(0, 6), ["10:00", "11:00", "11:00", "09:00", "09:00", "11:00"]);

      renderWs();
      assert.equal(io.disconnected, true, "the old rows are no longer watched");
      assert.equal(observers.at(-1).watched.length, 10);
    });
  });
});

describe("project picker", () => {
  const menuItems = () =>
    doc
      .getElementById("projMenu")
      .children.filter((c) => c.className.startsWith("pj-it"))
      .map((c) => [c.dataset.id, c.querySelector("b").textContent, c.querySelector(".pj-dot").style.background]);

  test("a null entry while tracking elsewhere: the picker shows only the workspace it was opened for", async () => {
    state.running = true;
    state.trackWs = { id: "w1" };
    state.project = "p1";
    state.cur = { id: "w1" };
    fake.route("GET", "/rest/v1/projects?", () => [{ id: "p1", name: "Brand", client: "Acme", color: "#f00" }]);
    await loadProjects(state.cur);
    assert.deepEqual(menuItems().map((i) => i[1]), ["No project", "Brand"]);

    let release;
    const gate = new Promise((r) => (release = r));
    fake.route("GET", "/rest/v1/projects?", async () => {
      await gate;
      return [null, { id: "p9", name: "Other", color: "url(http://evil.test/x.png)" }, { id: 7, name: "Seven" }, { name: "No id" }];
    });
    fake.store.set("kelvane_proj_w2", "p1");
    state.cur = { id: "w2" };
    const pending = loadProjects(state.cur);
    assert.equal(doc.getElementById("projBox").hidden, true);
    assert.deepEqual(menuItems(), [], "nothing of the last workspace is left to pick");
    assert.equal(doc.getElementById("projName").textContent, "");
    release();
    await pending;

    assert.deepEqual(menuItems(), [
      ["", "No project", undefined],
      ["p9", "Other", "#FFD208"],
    ]);
    assert.equal(doc.getElementById("projName").textContent, "No project");
    assert.deepEqual(JSON.parse(fake.store.get("kelvane_projects_w2")), [{ id: "p9", name: "Other", client: null, color: null }]);
  });

  test("the cached list is cleaned the same way", async () => {
    fake.store.set(
      "kelvane_projects_w1",
      JSON.stringify([null, { id: "" }, { id: "p3", name: "\u202Eevil", client: "x".repeat(10_000), color: "url(http://evil.test/x.png)" }]),
    );
    fake.store.set("kelvane_proj_w1", "p3");
    fake.route("GET", "/rest/v1/projects?", () => json({}, 500));
    state.cur = { id: "w1" };
    await loadProjects(state.cur);
    assert.deepEqual(
      state.PROJECTS.map((p) => [p.id, p.name, p.color, Array.from(p.client).length]),
      [["p3", "evil", null, NAME_MAX]],
    );
    assert.equal(doc.getElementById("projDot").style.background, "#FFD208");
    assert.equal(doc.getElementById("projName").textContent, "evil");
  });

  test("a huge list fills the menu up to its limit, with a note", () => {
    state.cur = { id: "w1" };
    state.PROJECTS = Array.from({ length: 600 }, (_, i) => ({ id: `p${i}`, name: `P${i}`, client: null, color: "#00BBF9" }));
    paintProjects();
    assert.equal(menuItems().length, PROJECT_ROWS_MAX + 1);
    assert.equal(note(doc.getElementById("projMenu")).textContent, "Showing the first 500 of 600 projects.");
    assert.equal(menuItems()[1][2], "#00BBF9");
  });
});

test("the profile: names without bidi controls, a colour that is only a colour", async () => {
  fake.route("GET", "/rest/v1/profiles?id=", () => [
    { tag: "@ana", name: "\u202EAna", family: "Lee" + "e".repeat(1_000_000), color: "url(http://evil.test/x.png)" },
  ]);
  await loadMe();
  const av = doc.getElementById("meAv");
  assert.equal(av.style.background, "#FFD208");
  assert.equal(av.dataset.initials, "AL");
  const who = doc.getElementById("menuMe").children[1].innerHTML;
  assert.doesNotMatch(who, BIDI);
  assert.ok(who.length < 1000);
  assert.equal(doc.getElementById("hello").textContent, "Hi Ana");
});

test("totals: negative, broken and impossible figures are clamped", () => {
  for (const [label, minutes, want] of [
    ["real", 61, "1h 1m"],
    ["just under a month", 31 * 24 * 60 - 1, "743h 59m"],
    ["huge", 1.67e306, "744h 0m"],
    ["past a month", 31 * 24 * 60 + 1, "744h 0m"],
    ["negative", -125, "0h 0m"],
    ["infinite", Infinity, "0h 0m"],
    ["not a number", "lots", "0h 0m"],
    ["an object", { valueOf: () => 5 }, "0h 5m"],
  ]) {
    assert.equal(totalsTexts({ today_minutes: minutes })[0], want, label);
  }
});
