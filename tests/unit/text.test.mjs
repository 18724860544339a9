// Names, ids, links and colours from backend data, as the page keeps them.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { cleanLink, cleanText, cssColor, NAME_MAX, usableId } from "../../page/plumbing/text.js";

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

describe("names from data", () => {
  test("kept, emptied or cut", () => {
    const emoji = "😀";
    for (const [label, input, want] of [
      ["plain", "Design Studio", "Design Studio"],
      ["number", 42, "42"],
      ["null", null, ""],
      ["object", { toString: () => "x" }, ""],
      ["array", ["a", "b"], ""],
      ["exactly the limit", "a".repeat(NAME_MAX), "a".repeat(NAME_MAX)],
      ["one past the limit", "a".repeat(NAME_MAX + 1), "a".repeat(NAME_MAX - 1) + "…"],
      ["pairs counted as one character", emoji.repeat(NAME_MAX), emoji.repeat(NAME_MAX)],
      ["pairs never split", "a" + emoji.repeat(NAME_MAX), "a" + emoji.repeat(NAME_MAX - 2) + "…"],
      // A huge text is looked at only in part; the part's end splits a pair.
      ["mostly controls, then a cut pair", "\u202E".repeat(795) + emoji.repeat(10), emoji.repeat(2) + "…"],
      ["megabytes", "x".repeat(5_000_000), "x".repeat(NAME_MAX - 1) + "…"],
    ]) {
      const got = cleanText(input);
      assert.equal(got, want, label);
      assert.ok(Array.from(got).length <= NAME_MAX, label);
      assert.doesNotMatch(got, LONE_SURROGATE, label);
    }
    assert.equal(cleanText("abcdef", 4), "abc…");
  });

  test("bidirectional controls are removed, other text stays", () => {
    for (const c of ["\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069", "\u200E", "\u200F", "\u061C"]) {
      assert.equal(cleanText(`Pay\u0020${c}gpj.exe`), "Pay gpj.exe", `U+${c.codePointAt(0).toString(16)}`);
    }
    assert.equal(cleanText("שלום Ana ‍👩‍💻"), "שלום Ana ‍👩‍💻");
  });
});

test("usable ids: non-empty strings of sane length", () => {
  for (const [id, want] of [
    ["0b9e5f4e-3c1f-4f7a-9a55-2f1d7f8e9c10", true],
    ["w1", true],
    ["", false],
    [null, false],
    [undefined, false],
    [7, false],
    [{}, false],
    [["w1"], false],
    ["x".repeat(129), false],
  ]) {
    assert.equal(usableId(id), want, JSON.stringify(id));
  }
});

test("links: texts of at most 2 048 characters", () => {
  assert.equal(cleanLink("avatars/u1/me.png"), "avatars/u1/me.png");
  assert.equal(cleanLink("https://x.test/" + "a".repeat(3000)), null);
  assert.equal(cleanLink(""), null);
  assert.equal(cleanLink({ href: "x" }), null);
});

test("colours: only colour syntax passes, everything else gives the fallback", () => {
  const FALLBACK = "#FFD208";
  for (const ok of ["#fff", "#FFD208", "#ffd20880", "#abcd", " #7C5CFF ", "rgb(1, 2, 3)", "rgba(1,2,3,.5)", "RGB(10 20 30)", "hsl(120deg 50% 50% / 0.5)", "hsla(120, 50%, 50%, 1)"]) {
    assert.equal(cssColor(ok, FALLBACK), ok.trim(), ok);
  }
  for (const bad of [
    "url(http://evil.test/x.png)",
    "#fff url(http://evil.test/x.png)",
    "red; background-image: url(http://evil.test/x.png)",
    "image-set(url(http://evil.test/x.png) 1x)",
    "var(--accent)",
    "rgb(1, 2, calc(3))",
    "rgb(1, 2)",
    "rgb(1,2,3,4,5)",
    "#ggg",
    "#12345",
    "",
    null,
    42,
    { color: "#fff" },
    "#" + "f".repeat(70),
  ]) {
    assert.equal(cssColor(bad, FALLBACK), FALLBACK, String(bad));
  }
});
