import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv, json, signedIn } from "./support/fake-env.mjs";
import { pageDom, screenOn } from "./support/page-dom.mjs";
import { removeDom } from "./support/fake-dom.mjs";
import { defaultBackend } from "./support/backend.mjs";
import { state } from "../../page/plumbing/state.js";
import {
  buildWorkspaceList,
  enterWs,
  filterWorkspaces,
  greeting,
  loadWorkspaces,
  resolveImageUrl,
  storagePath,
  wsClockStr,
  wsOffsetMinutes,
} from "../../page/account/workspaces.js";
import { loadProjects, loadTotals, projectPicker, totalsTexts } from "../../page/tracking/projects.js";
import { paintProjects } from "../../page/screens/projectpicker.js";

let fake;
beforeEach(() => {
  fake = fakeEnv();
});

const ws = (id, name, extra = {}) => ({ id, name, emoji: null, logo_url: null, timezone: null, ...extra });

describe("workspace clocks", () => {
  test("offsets in minutes from the zone's text", () => {
    for (const [tz, want] of [
      ["UTC+5:30", 330],
      ["UTC-3:30", -210],
      ["UTC+0530", 330],
      ["UTC-0:30", -30],
      ["utc+2", 120],
      ["UTC +3", 180],
      ["(UTC-08:00) Pacific", -480],
      ["Europe/Berlin", 0],
      ["UTC", 0],
      ["", 0],
      [null, 0],
    ]) {
      assert.equal(wsOffsetMinutes(tz), want, String(tz));
    }
  });

  test("the clock shows the shifted time, crossing midnight", () => {
    fake.time = Date.UTC(2026, 0, 15, 22, 45);
    assert.equal(wsClockStr("UTC"), "22:45");
    assert.equal(wsClockStr("UTC+5:30"), "04:15");
    assert.equal(wsClockStr("UTC-0:30"), "22:15");
    assert.equal(wsClockStr("Europe/Berlin"), "22:45");
  });
});

describe("signed image links", () => {
  test("stored paths are made relative to their bucket", () => {
    assert.equal(storagePath("workspace-logos", "workspace-logos/abc/logo.png"), "abc/logo.png");
    assert.equal(storagePath("workspace-logos", "/abc/logo.png"), "abc/logo.png");
    assert.equal(storagePath("workspace-logos", "//workspace-logos/abc/logo.png"), "abc/logo.png");
    assert.equal(storagePath("avatars", "workspace-logos/abc.png"), "workspace-logos/abc.png");
    assert.equal(storagePath("avatars", "u 1/me.png"), "u%201/me.png");
  });

  test("a path can't step out of its bucket's URL", () => {
    assert.equal(storagePath("avatars", "../../rest/v1/rpc/x"), null);
    assert.equal(storagePath("avatars", "a/%2e%2e/%2E%2E/b"), null);
    assert.equal(storagePath("avatars", "a/./b"), null);
    assert.equal(storagePath("avatars", "a?x=1#y"), "a%3Fx%3D1%23y");
    assert.equal(storagePath("avatars", ""), null);
  });

  test("signing asks for an hour and builds the link below /storage/v1", async () => {
    signedIn(fake);
    fake.route("POST", "/storage/v1/object/sign/", () => ({ signedURL: "/object/sign/workspace-logos/abc/logo.png?token=t" }));
    const link = await resolveImageUrl("workspace-logos", "workspace-logos/abc/logo.png");
    assert.equal(link, "http://backend.test/storage/v1/object/sign/workspace-logos/abc/logo.png?token=t");
    const [req] = fake.requests;
    assert.equal(req.path, "/storage/v1/object/sign/workspace-logos/abc/logo.png");
    assert.deepEqual(req.body, { expiresIn: 3600 });
    assert.equal(req.headers.Authorization, "Bearer at-1");
  });

  test("absolute links pass unchanged; no token, failures and answers without a link give null", async () => {
    assert.equal(await resolveImageUrl("avatars", "HTTPS://cdn.test/a.png"), "HTTPS://cdn.test/a.png");
    assert.equal(await resolveImageUrl("avatars", ""), null);
    assert.equal(await resolveImageUrl("avatars", "a.png"), null, "signed out");
    signedIn(fake);
    fake.route("POST", "/storage/v1/", () => json({ message: "not found" }, 404));
    assert.equal(await resolveImageUrl("avatars", "a.png"), null);
    fake.route("POST", "/storage/v1/", () => ({}));
    assert.equal(await resolveImageUrl("avatars", "a.png"), null);
    fake.route("POST", "/storage/v1/", () => {
      throw new TypeError("Failed to fetch");
    });
    assert.equal(await resolveImageUrl("avatars", "a.png"), null);
  });
});

describe("workspace list", () => {
  test("owned first, then memberships not already listed; owner and member of one shows once as owner", () => {
    const list = buildWorkspaceList(
      [ws("w1", "Design", { emoji: "🎨", timezone: "UTC+2", week_start_day: 1 }), ws("w2", "Ops")],
      [
        { has_seat: false, workspaces: ws("w1", "Design") },
        { has_seat: true, workspaces: ws("w3", "Acme") },
        { has_seat: false, workspaces: ws("w4", "Beta") },
        { has_seat: true, workspaces: null },
      ],
    );
    assert.deepEqual(
      list.map((w) => [w.id, w.role, w.seat]),
      [
        ["w1", "owner", true],
        ["w2", "owner", true],
        ["w3", "member", true],
        ["w4", "member", false],
      ],
    );
    assert.deepEqual(list[0], {
      id: "w1",
      name: "Design",
      icon: "🎨",
      logo_url: null,
      role: "owner",
      seat: true,
      timezone: "UTC+2",
      week_start_day: 1,
    });
    assert.equal(list[1].icon, "🗂️");
  });

  test("searching keeps names that contain the text in any case", () => {
    const list = ["Design", "Product design", "Ops", "Sales", "Support", "Legal"].map((n, i) => ws(`w${i}`, n));
    assert.deepEqual(
      filterWorkspaces(list, "des").map((w) => w.name),
      ["Design", "Product design"],
    );
    assert.equal(filterWorkspaces(list, "").length, 6);
  });

  describe("loading", () => {
    let doc;
    beforeEach(() => {
      doc = pageDom();
      signedIn(fake);
    });
    afterEach(removeDom);

    const rows = () => doc.getElementById("wsList").children.filter((r) => r.className === "wsrow");

    test("free mode gives every workspace a seat; the list is cached without signed links", async () => {
      defaultBackend(fake, {
        owned: [ws("w1", "Design", { logo_url: "workspace-logos/w1.png" })],
        members: [{ has_seat: false, workspaces: ws("w2", "Acme") }],
        freeMode: true,
      });
      fake.route("POST", "/storage/v1/object/sign/", () => ({ signedURL: "/object/sign/workspace-logos/w1.png?t=1" }));
      await loadWorkspaces();
      await fake.advance(0);
      assert.deepEqual(
        state.WS.map((w) => w.seat),
        [true, true],
      );
      assert.equal(state.WS[0].logo_resolved, "http://backend.test/storage/v1/object/sign/workspace-logos/w1.png?t=1");
      const cached = JSON.parse(fake.store.get("kelvane_ws_u-1"));
      assert.equal(cached.length, 2);
      assert.equal("logo_resolved" in cached[0], false);
      assert.equal(rows()[0].querySelector(".av").children[0].src, state.WS[0].logo_resolved);
    });

    test("a member without a seat can't enter and is told whom to ask", async () => {
      defaultBackend(fake, { members: [{ has_seat: false, workspaces: ws("w2", "Acme") }] });
      await loadWorkspaces();
      rows()[0].click();
      assert.equal(doc.getElementById("toast").textContent, "Ask the owner of Acme to give you a seat first.");
      assert.deepEqual(screenOn(doc), ["s-login"]);
      assert.equal(state.cur, null);
    });

    test("the search box shows above five workspaces, not at five", async () => {
      const five = [1, 2, 3, 4, 5].map((i) => ws(`w${i}`, `W${i}`));
      defaultBackend(fake, { owned: five });
      await loadWorkspaces();
      assert.equal(doc.getElementById("wsSearchWrap").hidden, true);
      defaultBackend(fake, { owned: [...five, ws("w6", "W6")] });
      await loadWorkspaces();
      assert.equal(doc.getElementById("wsSearchWrap").hidden, false);
      assert.equal(rows().length, 6);
      doc.getElementById("wsSearch").value = "w6";
      const { renderWs } = await import("../../page/account/workspaces.js");
      renderWs();
      assert.equal(rows().length, 1);
      // Back to five: the hidden box's text filters nothing.
      defaultBackend(fake, { owned: five });
      await loadWorkspaces();
      assert.equal(doc.getElementById("wsSearchWrap").hidden, true);
      assert.equal(rows().length, 5);
    });

    const CACHED = [{ id: "w1", name: "Cached", role: "owner", seat: true, icon: "🗂️" }];
    const cachedIds = () => JSON.parse(fake.store.get("kelvane_ws_u-1")).map((w) => w.id);

    test("one failed query is not a failure: the other's rows are shown, the full cached list kept", async () => {
      fake.store.set("kelvane_ws_u-1", JSON.stringify(CACHED));
      defaultBackend(fake, { members: [{ has_seat: true, workspaces: ws("w3", "Acme") }] });
      fake.route("GET", "/rest/v1/workspaces?", () => json({ message: "x" }, 500));
      await loadWorkspaces();
      assert.deepEqual(
        state.WS.map((w) => w.id),
        ["w3"],
      );
      assert.deepEqual(cachedIds(), ["w1"]);
      // Both answered: the list replaces the cache.
      defaultBackend(fake, { members: [{ has_seat: true, workspaces: ws("w3", "Acme") }] });
      await loadWorkspaces();
      assert.deepEqual(cachedIds(), ["w3"]);
    });

    // Answers that arrive with 200 but can't be taken fail their query; beside
    // an empty answer from the other query that is a failed load, so the
    // member sees the cached list, not "No workspaces yet", and keeps it.
    const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);
    for (const [what, answer] of [
      ["nested 200,000 deep", () => new Response(nested(200000), { status: 200 })],
      ["nested 65 deep", () => new Response(`[{"id":"w9","name":"Deep","x":${nested(63)}}]`, { status: 200 })],
      ["larger than the cap", () => new Response(`[{"id":"w9","name":"${"n".repeat(5 * 1024 * 1024)}"}]`, { status: 200 })],
      ["an HTML page", () => new Response("<!doctype html><h1>Welcome</h1>", { status: 200 })],
      ["an object, not rows", () => json({ id: "w9", name: "Odd" })],
    ]) {
      test(`an owned answer ${what} keeps the cache and shows it`, async () => {
        fake.store.set("kelvane_ws_u-1", JSON.stringify(CACHED));
        defaultBackend(fake);
        fake.route("GET", "/rest/v1/workspaces?", answer);
        await loadWorkspaces();
        assert.deepEqual(
          state.WS.map((w) => w.name),
          ["Cached"],
        );
        assert.deepEqual(cachedIds(), ["w1"]);
        assert.doesNotMatch(doc.getElementById("wsList").innerHTML, /No workspaces yet/);
        assert.ok(fake.logs.some((l) => l.startsWith("[ws] unexpected answer:")), fake.logs.join("\n"));
        fake.store.delete("kelvane_ws_u-1");
        await loadWorkspaces();
        assert.match(doc.getElementById("wsList").innerHTML, /Couldn't load your workspaces\./);
      });
    }

    test("both queries failing falls back to the cache, else to the failure text", async () => {
      fake.route("GET", "/rest/v1/", () => {
        throw new TypeError("Failed to fetch");
      });
      await loadWorkspaces();
      assert.match(doc.getElementById("wsList").innerHTML, /Couldn't load your workspaces\. Check your connection and try again\./);
      assert.ok(fake.logs.some((l) => l.startsWith("[ws] load failed:")));

      fake.store.set("kelvane_ws_u-1", JSON.stringify([{ id: "w1", name: "Cached", role: "member", seat: true, icon: "🗂️" }]));
      await loadWorkspaces();
      assert.deepEqual(
        state.WS.map((w) => w.name),
        ["Cached"],
      );
      assert.equal(rows().length, 1);
    });

    test("no workspaces at all shows the empty state with a way to the website", async () => {
      defaultBackend(fake);
      await loadWorkspaces();
      const empty = doc.getElementById("wsList").children[0];
      assert.equal(empty.className, "empty");
      assert.match(empty.innerHTML, /No workspaces yet/);
      assert.equal(empty.children.at(-1).textContent, "Open kelvane.test");
    });
  });
});

describe("profile greeting", () => {
  test("the trimmed first name, or there", () => {
    assert.equal(greeting({ name: " Ana " }), "Hi Ana");
    assert.equal(greeting({ name: "" }), "Hi there");
    assert.equal(greeting(null), "Hi there");
  });
});

describe("projects", () => {
  const P = [
    { id: "p1", name: "Brand", client: "Acme", color: "#f00" },
    { id: "p2", name: "Site", client: null, color: null },
  ];

  test("the picker: a stored id that is no longer listed shows No project", () => {
    assert.equal(projectPicker(P, "p2").picked.name, "Site");
    const gone = projectPicker(P, "p9");
    assert.equal(gone.picked, null);
    assert.deepEqual(
      gone.items.map((i) => [i.name, i.on]),
      [
        ["No project", true],
        ["Brand", false],
        ["Site", false],
      ],
    );
  });

  describe("painted", () => {
    let doc;
    beforeEach(() => {
      doc = pageDom();
      signedIn(fake);
    });
    afterEach(removeDom);

    test("no projects hide the picker even when a project is stored for the workspace", () => {
      state.cur = { id: "w1" };
      fake.store.set("kelvane_proj_w1", "p1");
      state.PROJECTS = [];
      paintProjects();
      assert.equal(doc.getElementById("projBox").hidden, true);
      state.PROJECTS = P;
      paintProjects();
      assert.equal(doc.getElementById("projBox").hidden, false);
      assert.equal(doc.getElementById("projName").textContent, "Brand");
      assert.equal(doc.getElementById("projClient").textContent, "Acme");
      assert.equal(doc.getElementById("projBox").classList.contains("set"), true);
      assert.equal(doc.getElementById("projDot").style.background, "#f00");
    });

    test("a failed load uses the cached list; an answer for a workspace left meanwhile is dropped", async () => {
      fake.store.set("kelvane_projects_w1", JSON.stringify(P));
      fake.route("GET", "/rest/v1/projects?", () => json({}, 500));
      state.cur = { id: "w1" };
      await loadProjects(state.cur);
      assert.deepEqual(
        state.PROJECTS.map((p) => p.id),
        ["p1", "p2"],
      );

      let release;
      const gate = new Promise((r) => (release = r));
      fake.route("GET", "/rest/v1/projects?", async () => {
        await gate;
        return [{ id: "late", name: "Late" }];
      });
      const pending = loadProjects({ id: "w1" });
      state.cur = { id: "w2" };
      release();
      await pending;
      assert.deepEqual(state.PROJECTS, []);
      assert.equal(JSON.parse(fake.store.get("kelvane_projects_w1")).length, 2, "cache untouched");
    });

    test("a deeply nested or oversized project answer is a failed load and keeps the cache", async () => {
      for (const body of ["[".repeat(100000) + "]".repeat(100000), JSON.stringify([P[0], "x".repeat(5 * 1024 * 1024)])]) {
        fake.store.set("kelvane_projects_w1", JSON.stringify(P));
        fake.route("GET", "/rest/v1/projects?", () => new Response(body, { status: 200 }));
        state.cur = { id: "w1" };
        await loadProjects(state.cur);
        assert.deepEqual(
          state.PROJECTS.map((p) => p.id),
          ["p1", "p2"],
        );
        assert.deepEqual(JSON.parse(fake.store.get("kelvane_projects_w1")), P);
      }
    });

    test("the tracking card is busy while its workspace's projects are on their way", async () => {
      const busy = () => doc.getElementById("tcard").getAttribute("aria-busy");
      const gates = [];
      fake.route("GET", "/rest/v1/projects?", () => new Promise((r) => gates.push(() => r(P))));
      const asked = async (n) => {
        while (gates.length < n) await new Promise((r) => setImmediate(r));
      };
      state.cur = { id: "w1" };
      const first = loadProjects(state.cur);
      assert.equal(busy(), "true");
      // Left for w2 before w1's answer: w1's late answer does not settle w2's card.
      state.cur = { id: "w2" };
      const second = loadProjects(state.cur);
      await asked(2);
      gates[0]();
      await first;
      paintProjects(); // any repaint meanwhile
      assert.equal(busy(), "true");
      gates[1]();
      await second;
      assert.equal(busy(), "false");
      assert.equal(doc.getElementById("projBox").hidden, false);

      fake.route("GET", "/rest/v1/projects?", () => json({}, 500));
      await loadProjects(state.cur);
      assert.equal(busy(), "false", "a failed load settles too");
      state.session = null;
      await loadProjects(state.cur);
      assert.equal(busy(), "false", "nothing to load signed out");
    });

    test("the projects query", async () => {
      fake.route("GET", "/rest/v1/projects?", () => P);
      state.cur = { id: "w 1" };
      await loadProjects(state.cur);
      assert.equal(
        fake.requests[0].path,
        "/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.w%201&order=name.asc",
      );
      assert.deepEqual(JSON.parse(fake.store.get("kelvane_projects_w 1")), P);
    });
  });
});

describe("totals", () => {
  test("whole minutes as hours and minutes, from a row or a list holding it", () => {
    assert.deepEqual(totalsTexts({ today_minutes: 0, week_minutes: 59, month_minutes: 61 }), ["0h 0m", "0h 59m", "1h 1m"]);
    assert.deepEqual(totalsTexts([{ today_minutes: 61.9, week_minutes: null }]), ["1h 1m", "0h 0m", "0h 0m"]);
    assert.equal(totalsTexts([]), null);
    assert.equal(totalsTexts(null), null);
  });

  describe("painted", () => {
    let doc;
    beforeEach(() => {
      doc = pageDom();
    });
    afterEach(removeDom);
    const tiles = () => ["tToday", "tWeek", "tMonth"].map((id) => doc.getElementById(id).textContent);

    test("entering shows … until the answer; a failed answer leaves them; signed out shows zeros", async () => {
      signedIn(fake);
      defaultBackend(fake);
      fake.route("POST", "/rest/v1/rpc/my_workspace_totals", (req) => {
        assert.deepEqual(req.body, { p_workspace: "w1" });
        return [{ today_minutes: 125, week_minutes: 600, month_minutes: 6000 }];
      });
      enterWs({ id: "w1", name: "Design", role: "owner", seat: true, timezone: "UTC+5:30" });
      assert.deepEqual(tiles(), ["…", "…", "…"]);
      assert.deepEqual(screenOn(doc), ["s-tracker"]);
      assert.equal(doc.getElementById("tkRole").textContent, "Owner");
      await fake.advance(0);
      assert.deepEqual(tiles(), ["2h 5m", "10h 0m", "100h 0m"]);

      fake.route("POST", "/rest/v1/rpc/my_workspace_totals", () => json({}, 500));
      await loadTotals();
      assert.deepEqual(tiles(), ["2h 5m", "10h 0m", "100h 0m"]);

      state.session = null;
      await loadTotals();
      assert.deepEqual(tiles(), ["0h 0m", "0h 0m", "0h 0m"]);
    });
  });
});
