import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { fakeEnv } from "./support/fake-env.mjs";
import { fakeDom, removeDom } from "./support/fake-dom.mjs";
import { setEnv } from "../../page/plumbing/env.js";
import { state } from "../../page/plumbing/state.js";
import {
  ago,
  askChoice,
  askModal,
  connView,
  displayName,
  esc,
  fmt,
  hmMin,
  initials,
  nowBarView,
  openWeb,
  pad2,
  paintConn,
  show,
  showToast,
  stripView,
  webUrl,
} from "../../page/screens/ui.js";

describe("formatters", () => {
  test("fmt pads every part and lets hours grow past 99", () => {
    for (const [secs, want] of [
      [0, "00:00:00"],
      [59, "00:00:59"],
      [3661, "01:01:01"],
      [86399, "23:59:59"],
      [360000, "100:00:00"],
    ]) {
      assert.equal(fmt(secs), want, `fmt(${secs})`);
    }
  });

  test("ago rounds down into just now, sec, min, hr and days", () => {
    const fake = fakeEnv();
    for (const [secs, want] of [
      [4, "just now"],
      [5, "5 sec ago"],
      [59, "59 sec ago"],
      [60, "1 min ago"],
      [3599, "59 min ago"],
      [3600, "1 hr ago"],
      [86399, "23 hr ago"],
      [86400, "1 days ago"],
      [3 * 86400 + 5, "3 days ago"],
      [-30, "just now"],
    ]) {
      assert.equal(ago(fake.time - secs * 1000), want, `ago of ${secs}s`);
    }
  });

  test("hmMin, pad2", () => {
    assert.equal(hmMin(0), "0h 0m");
    assert.equal(hmMin(59), "0h 59m");
    assert.equal(hmMin(61), "1h 1m");
    assert.equal(hmMin(125), "2h 5m");
    assert.equal(pad2(7), "07");
    assert.equal(pad2(42), "42");
    assert.equal(pad2(123), "123");
  });

  test("esc escapes & first, keeps single quotes, and turns nothing into empty", () => {
    assert.equal(esc('<a href="x">&amp;</a>'), "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");
    assert.equal(esc("it's"), "it's");
    assert.equal(esc(null), "");
    assert.equal(esc(undefined), "");
    assert.equal(esc(0), "0");
  });

  test("initials", () => {
    for (const [p, want] of [
      [{ name: "ana" }, "AN"],
      [{ name: " ana ", family: " lee " }, "AL"],
      [{ name: "", family: "" }, "?"],
      [{}, "?"],
      [null, "?"],
      [{ name: "Éva", family: "kovács" }, "ÉK"],
      [{ name: "", family: "kovács" }, "K"],
      [{ name: "😀x" }, "😀X"],
    ]) {
      assert.equal(initials(p), want, JSON.stringify(p));
    }
  });

  test("displayName", () => {
    assert.equal(displayName({ name: "Ana", family: "Lee", tag: "ana" }), "Ana Lee");
    assert.equal(displayName({ name: " Ana ", family: "" }), "Ana");
    assert.equal(displayName({ tag: "joe" }), "joe");
    assert.equal(displayName({ name: " ", family: " ", tag: "" }), "user");
    assert.equal(displayName(null), "user");
  });
});

describe("connection pill", () => {
  const S = { session: {} };
  test("the first row that holds decides", () => {
    const rows = [
      [{ ...S, online: false, needsReauth: true, linked: false }, "bad", "Offline"],
      [{ ...S, online: false, needsReauth: false, linked: true }, "bad", "Offline"],
      [{ ...S, online: true, needsReauth: true, linked: false }, "bad", "Sign in again"],
      [{ ...S, online: true, needsReauth: true, linked: null }, "bad", "Sign in again"],
      [{ ...S, online: true, needsReauth: false, linked: false }, "bad", "Can’t reach Kelvane"],
      [{ ...S, online: true, needsReauth: false, linked: null }, "wait", "Connecting…"],
      [{ ...S, online: true, needsReauth: false, linked: true }, "", "Connected"],
    ];
    for (const [st, cls, text] of rows) {
      const v = connView(st);
      assert.equal(v.cls, cls, JSON.stringify(st));
      assert.equal(v.text, text, JSON.stringify(st));
      assert.equal(v.hidden, false);
    }
    assert.equal(
      connView({ ...S, online: true, needsReauth: true, linked: true }).tip,
      "Your sign-in expired. Time is still saved on this computer — sign out and in again to resume syncing.",
    );
  });

  test("the offline note shows for no network or a lost link, not for a dead sign-in alone", () => {
    assert.equal(connView({ ...S, online: false, needsReauth: false, linked: true }).offlineNote, true);
    assert.equal(connView({ ...S, online: true, needsReauth: false, linked: false }).offlineNote, true);
    assert.equal(connView({ ...S, online: true, needsReauth: true, linked: true }).offlineNote, false);
    // What a dead session leaves: it marks the link lost itself, and the
    // pings that follow meet 401 and mark it lost again.
    assert.equal(connView({ ...S, online: true, needsReauth: true, linked: false }).offlineNote, false);
    assert.equal(connView({ ...S, online: false, needsReauth: true, linked: false }).offlineNote, true);
    assert.equal(connView({ ...S, online: true, needsReauth: false, linked: null }).offlineNote, false);
  });

  test("painted: hidden without a session whatever the connection, classes replaced", () => {
    fakeEnv();
    const doc = fakeDom();
    try {
      const pill = doc.add("div", { id: "connPill", cls: "conn wait" });
      doc.add("span", { id: "connText", parent: "connPill" });
      const note = doc.add("div", { id: "offlineNote" });
      Object.assign(state, { session: null, online: false, linked: false });
      paintConn();
      assert.equal(pill.hidden, true);
      assert.equal(note.style.display, "flex");

      Object.assign(state, { session: { access_token: "x" }, online: true, linked: true });
      paintConn();
      assert.equal(pill.hidden, false);
      assert.equal(pill.className, "conn");
      assert.equal(doc.getElementById("connText").textContent, "Connected");
      assert.equal(pill.title, "Connected to Kelvane — your time syncs as you work.");
      assert.equal(note.style.display, "none");
    } finally {
      removeDom();
    }
  });
});

describe("now-tracking bar", () => {
  const ws = { id: "w1", name: "Design" };
  test("shows while tracking except on sign-in and on the tracked workspace's own screen", () => {
    const base = { running: true, trackWs: ws, secs: 3661 };
    assert.deepEqual(nowBarView({ ...base, cur: ws }, "s-workspaces"), { show: true, name: "Design", time: "01:01:01" });
    assert.equal(nowBarView({ ...base, cur: ws }, "s-tracker").show, false);
    assert.equal(nowBarView({ ...base, cur: { id: "w2" } }, "s-tracker").show, true);
    assert.equal(nowBarView({ ...base, cur: ws }, "s-login").show, false);
    assert.equal(nowBarView({ running: false, trackWs: null, secs: 0, cur: null }, "s-workspaces").show, false);
  });
});

describe("block strip", () => {
  const start = Date.UTC(2026, 0, 1, 8, 2);
  const minute = (m, k, q = [0, 0, 0, 0], extra = {}) => ({ m, k, q, ...extra });
  test("without a block: plain cells and the idle text", () => {
    assert.deepEqual(stripView(false, null, start), {
      cells: Array(10).fill(""),
      info: "Fills minute by minute while tracking",
    });
    assert.equal(stripView(true, null, start).info, "Starting…");
  });

  test("minutes before now are act or idle, cut wins, now marks the current minute", () => {
    const block = {
      block_start_ms: start,
      gap_ms: 60000,
      shot_taken: false,
      minutes: [
        minute(3, 0),
        minute(0, 0, [0, 0, 1, 0]),
        minute(0, 0),
        minute(0, 0, [0, 0, 0, 0], { x: true, a: true }),
        minute(0, 0),
      ],
    };
    // 5 minutes and 30 s in, less one minute rewound: minute index 4.
    const v = stripView(true, block, start + 5.5 * 60000);
    assert.deepEqual(v.cells, ["act", "act", "idle", "cut", "now", "", "", "", "", ""]);
    assert.equal(v.info, "Minute 5 of 10 · screenshot coming");
    const late = stripView(true, { ...block, gap_ms: 0, shot_taken: true }, start + 25 * 60000);
    assert.equal(late.cells[9], "now");
    assert.equal(late.info, "Minute 10 of 10 · screenshot taken");
  });
});

describe("screens, toasts and dialogs", () => {
  let fake;
  let doc;
  beforeEach(() => {
    fake = fakeEnv();
    doc = fakeDom();
  });
  afterEach(removeDom);

  test("show switches exactly one screen on and closes the menu", () => {
    for (const id of ["s-login", "s-consent", "s-workspaces", "s-tracker"]) doc.add("section", { id, cls: "screen" });
    doc.getElementById("s-login").classList.add("on");
    const menu = doc.add("div", { id: "menu" });
    show("s-workspaces");
    const on = doc.querySelectorAll(".screen").filter((s) => s.classList.contains("on"));
    assert.deepEqual(
      on.map((s) => s.id),
      ["s-workspaces"],
    );
    assert.equal(menu.hidden, true);
  });

  test("a second toast within 3.2 s replaces the first and stays a full 3.2 s", async () => {
    const toast = doc.add("div", { id: "toast", cls: "toast" });
    showToast("first");
    await fake.advance(2000);
    showToast("second");
    assert.equal(toast.textContent, "second");
    await fake.advance(3000);
    assert.equal(toast.classList.contains("on"), true, "still showing 3.0 s after the second");
    await fake.advance(250);
    assert.equal(toast.classList.contains("on"), false);
  });

  function dialog() {
    doc.add("div", { id: "ask", hidden: true });
    doc.add("h3", { id: "askTitle", parent: "ask" });
    doc.add("div", { id: "askText", parent: "ask" });
    doc.add("div", { cls: "ask-foot", parent: "ask" });
    const foot = doc.querySelectorAll(".ask-foot")[0];
    const no = doc.createElement("button");
    no.id = "askNo";
    no.textContent = "Cancel";
    const ok = doc.createElement("button");
    ok.id = "askOk";
    ok.textContent = "OK";
    foot.append(no, ok);
    return foot;
  }

  test("askModal answers true for the main button, false for Cancel, and sets danger exactly", async () => {
    dialog();
    const first = askModal("Sign out?", "<b>x</b>", "Stop and sign out", true);
    await fake.advance(0);
    assert.equal(doc.getElementById("ask").hidden, false);
    assert.equal(doc.getElementById("askOk").textContent, "Stop and sign out");
    assert.equal(doc.getElementById("askOk").classList.contains("danger"), true);
    doc.getElementById("askOk").click();
    assert.equal(await first, true);
    assert.equal(doc.getElementById("ask").hidden, true);

    const second = askModal("Again?", "text");
    await fake.advance(0);
    assert.equal(doc.getElementById("askOk").textContent, "OK");
    assert.equal(doc.getElementById("askOk").classList.contains("danger"), false);
    doc.getElementById("askNo").click();
    assert.equal(await second, false);
  });

  test("after an askChoice question the next askModal has its Cancel and its own label back", async () => {
    const foot = dialog();
    const choice = askChoice("Away?", "text", [
      { label: "Keep it", value: "keep", cls: "dark" },
      { label: "Remove it", value: "remove" },
    ]);
    await fake.advance(0);
    assert.equal(foot.classList.contains("stack"), true);
    assert.deepEqual(
      foot.children.map((b) => [b.textContent, b.className]),
      [
        ["Keep it", "btn dark"],
        ["Remove it", "btn ghost"],
      ],
    );
    foot.children[1].click();
    assert.equal(await choice, "remove");
    assert.equal(foot.classList.contains("stack"), false);

    const next = askModal("Sign out?", "text", "Sign out");
    await fake.advance(0);
    assert.deepEqual(
      foot.children.map((b) => b.textContent),
      ["Cancel", "Sign out"],
    );
    doc.getElementById("askNo").click();
    assert.equal(await next, false);
  });

  test("Escape answers a question as Cancel does, and leaves a choice unanswered", async () => {
    const foot = dialog();
    const box = doc.getElementById("ask");
    const question = askModal("Delete this screenshot?", "text", "Delete and rewind", true);
    await fake.advance(0);
    box.dispatch("keydown", { key: "Escape" });
    assert.equal(await question, false);
    assert.equal(box.hidden, true);

    const choice = askChoice("Welcome back — were you working?", "text", [
      { label: "Keep it — I was working", value: "keep", cls: "dark" },
      { label: "Remove 12 min", value: "all" },
    ]);
    await fake.advance(0);
    box.dispatch("keydown", { key: "Escape" });
    assert.equal(await choice, null);
    assert.deepEqual(
      foot.children.map((b) => b.id),
      ["askNo", "askOk"],
      "the foot is back for the next question",
    );
    // Keys other than Escape and Tab answer nothing.
    const next = askModal("Sign out?", "text", "Sign out");
    await fake.advance(0);
    box.dispatch("keydown", { key: "Enter" });
    assert.equal(box.hidden, false);
    doc.getElementById("askOk").click();
    assert.equal(await next, true);
  });

  test("a question asked while another is open waits for its turn; each gets its own answer", async () => {
    dialog();
    const a = askModal("A", "a", "Yes A");
    const b = askModal("B", "b", "Yes B");
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "A");
    doc.getElementById("askNo").click();
    await fake.advance(0);
    assert.equal(doc.getElementById("askTitle").textContent, "B");
    doc.getElementById("askOk").click();
    assert.deepEqual(await Promise.all([a, b]), [false, true]);
  });
});

describe("website pages", () => {
  test("paths go below the website; absolute links stay as they are", () => {
    assert.equal(webUrl("/help"), "https://kelvane.test/help");
    assert.equal(webUrl("https://elsewhere.test/x"), "https://elsewhere.test/x");
    assert.equal(webUrl("HTTP://elsewhere.test/x"), "HTTP://elsewhere.test/x");
  });

  test("the host's opener is used; without it the page opens the URL itself", async () => {
    const fake = fakeEnv();
    const opened = [];
    setEnv({ host: () => ({ opener: { openUrl: async (url) => opened.push(url) } }) });
    openWeb("https://kelvane.test/signup");
    await fake.advance(0);
    assert.deepEqual(opened, ["https://kelvane.test/signup"]);
    assert.deepEqual(fake.opened, []);

    setEnv({ host: () => null });
    openWeb("/forgot-password");
    await fake.advance(0);
    assert.deepEqual(fake.opened, ["https://kelvane.test/forgot-password"]);

    setEnv({
      host: () => ({
        opener: {
          openUrl: () => {
            throw new Error("broken");
          },
        },
      }),
    });
    openWeb("/help");
    await fake.advance(0);
    assert.deepEqual(fake.opened.at(-1), "https://kelvane.test/help");
  });
});
