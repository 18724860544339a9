// Accessibility checks of the real page in the real engine: axe-core run
// inside the tracker's WebKitGTK through WebDriver, and keyboard-only driving
// through WebDriver key actions (never a pointer action).
//
// API
//   audit(app)             runs axe-core on the whole document as it is now and
//                          answers { blocking, other, incomplete }: the violations
//                          of impact serious or critical, the milder ones, and
//                          what axe could not decide (as lines of text)
//   describe(violations)   the violations as readable lines: rule, impact, the
//                          elements and axe's summary of what is wrong
//   keys(app)              a keyboard for the page: press(...keys) sends key
//                          actions, tab(n), shiftTab(), focused() describes the
//                          focused element, tabUntil(js, what) presses Tab until a
//                          script about document.activeElement holds
//   watchPointer(app)      counts pointer, mouse and touch events that reach the
//                          page from now on; answers a function giving the count
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Key } from "selenium-webdriver";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const BLOCKING = new Set(["serious", "critical"]);

// axe's own source goes into the page once; the page never reloads.
async function ensureAxe(app) {
  const have = await app.driver.executeScript("return typeof window.axe === 'object'");
  if (!have) await app.driver.executeScript(`${AXE_SOURCE}\n;window.axe = axe; return true;`);
}

function line(v) {
  const nodes = v.nodes.map((n) => {
    const why = (n.any.concat(n.all, n.none).map((c) => c.message).filter(Boolean)[0] || "").slice(0, 160);
    return `    ${n.target.join(" ")}${why ? ` — ${why}` : ""}`;
  });
  return [`${v.id} (${v.impact}): ${v.help}`, ...nodes].join("\n");
}

export function describe(violations) {
  return violations.map(line).join("\n");
}

export async function audit(app) {
  await ensureAxe(app);
  const result = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe.run(document, { resultTypes: ["violations", "incomplete"] }).then(
      (r) => done({
        violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
          nodes: v.nodes.map((n) => ({ target: n.target.map(String), any: n.any, all: n.all, none: n.none })) })),
        incomplete: r.incomplete.map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ")).join(", ")),
      }),
      (e) => done({ error: String(e && e.message || e) }));`);
  if (result.error) throw new Error(`axe-core failed in the page: ${result.error}`);
  return {
    blocking: result.violations.filter((v) => BLOCKING.has(v.impact)),
    other: result.violations.filter((v) => !BLOCKING.has(v.impact)),
    incomplete: result.incomplete,
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the focused element is, in words a failure message can show.
const FOCUSED = `
  const e = document.activeElement;
  if (!e || e === document.body) return "(nothing)";
  const name = e.getAttribute("aria-label") || e.getAttribute("title") || e.textContent.trim().replace(/\\s+/g, " ").slice(0, 40) || e.placeholder || "";
  return (e.id ? "#" + e.id : e.tagName.toLowerCase() + (e.className ? "." + String(e.className).split(" ")[0] : "")) + (name ? " “" + name + "”" : "");`;

export function keys(app) {
  const k = {
    // Each key goes down and up as one action sequence: a keyboard, nothing else.
    async press(...list) {
      const actions = app.driver.actions({ async: true });
      for (const key of list) actions.keyDown(key).keyUp(key);
      await actions.perform();
      await sleep(60);
    },
    async chord(modifier, key) {
      await app.driver.actions({ async: true }).keyDown(modifier).keyDown(key).keyUp(key).keyUp(modifier).perform();
      await sleep(60);
    },
    async type(text) {
      await app.driver.actions({ async: true }).sendKeys(text).perform();
      await sleep(60);
    },
    tab: async (n = 1) => {
      for (let i = 0; i < n; i++) await k.press(Key.TAB);
    },
    shiftTab: () => k.chord(Key.SHIFT, Key.TAB),
    focused: () => app.driver.executeScript(FOCUSED),
    is: (js) => app.driver.executeScript(`const e = document.activeElement; return !!(${js});`),
    // Presses Tab (at most `limit` times) until `js`, an expression about the
    // focused element `e`, holds; answers the elements passed on the way.
    async tabUntil(js, what, limit = 40) {
      const passed = [];
      for (let i = 0; i < limit; i++) {
        if (await k.is(js)) return passed;
        passed.push(await k.focused());
        await k.press(Key.TAB);
      }
      if (await k.is(js)) return passed;
      throw new Error(`Tab never reached ${what}; it passed ${passed.join(", ")}`);
    },
  };
  return k;
}

export async function watchPointer(app) {
  await app.driver.executeScript(`
    if (!window.__pointerSeen) {
      window.__pointerSeen = [];
      for (const type of ["pointerdown", "pointerup", "mousedown", "mouseup", "touchstart", "wheel"]) {
        document.addEventListener(type, (e) => window.__pointerSeen.push(type + " on " + (e.target.id || e.target.tagName)), true);
      }
    }`);
  return () => app.driver.executeScript("return window.__pointerSeen.slice()");
}
