// The page's modules import downward only: painting never imports the
// start-up or services layer. An import loop makes module start-up order
// depend on which module happens to load first, and a function used before
// its module has run is undefined.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join, normalize } from "node:path";

const DIR = new URL("../../page/", import.meta.url).pathname;
// Every module of the page by its path under page/ ("tracking/engine.js").
const MODULES = readdirSync(DIR, { recursive: true }).filter((f) => f.endsWith(".js")).sort();
const IMPORT = /^(?:import|export)[^;]*?from "(\.\.?\/[\w./-]+)"/gms;
// The module an import names, by its path under page/.
const resolveFrom = (file, spec) => normalize(join(dirname(file), spec));

test("the page's modules have no import loops", () => {
  const graph = {};
  for (const file of MODULES) {
    const src = readFileSync(join(DIR, file), "utf8");
    graph[file] = [...src.matchAll(IMPORT)].map((m) => resolveFrom(file, m[1]));
  }
  const loops = [];
  const done = new Set();
  const visit = (file, path) => {
    if (path.includes(file)) {
      loops.push([...path.slice(path.indexOf(file)), file].join(" → "));
      return;
    }
    if (done.has(file)) return;
    for (const next of graph[file] || []) visit(next, [...path, file]);
    done.add(file);
  };
  for (const file of Object.keys(graph)) visit(file, []);
  assert.deepEqual(loops, []);
  assert.ok(graph["main.js"].includes("services/services.js"), "the scan reads the imports");
  const missing = Object.entries(graph).flatMap(([file, deps]) => deps.filter((d) => !graph[d]).map((d) => `${file} → ${d}`));
  assert.deepEqual(missing, [], "every import names a module of the page");
});

// Logic changes state and asks for a repaint; it never reaches into the
// document or calls a painter, so it runs (and is tested) without a page.
// It speaks to the member through requests.js and imports only modules
// that are DOM-free themselves, never ui.js or a painter's module.
const LOGIC = [
  "tracking/blocks.js",
  "tracking/engine.js",
  "tracking/sync.js",
  "away/away.js",
  "away/awaycuts.js",
  "shots/rewind.js",
  "shots/shots.js",
  "tracking/tally.js",
  "plumbing/state.js",
  "plumbing/repaint.js",
  "plumbing/requests.js",
  "tracking/totals.js",
  "tracking/projects.js",
  "account/profile.js",
];
// What logic may build on besides itself: the outside world, the backend,
// the sign-in token, the pure formatters and the cleaning of outside text.
const DOM_FREE = [
  ...LOGIC,
  "plumbing/env.js",
  "plumbing/test-control.js",
  "plumbing/native.js",
  "plumbing/backend.js",
  "plumbing/answers.js",
  "account/token.js",
  "plumbing/format.js",
  "plumbing/text.js",
  "plumbing/imagelinks.js",
];
// The workspace list's loader: it changes the list and asks for a repaint.
const LOADERS = ["account/workspaces.js"];
const PAINTER_NAME = /^(paint|render)[A-Z]\w*$|^\$\$?$|^setText$/;
const DOM_USE = /\bdocument\b|\$\$?\(|\.innerHTML\b|\.textContent\b|\.classList\b|getElementById|querySelector/;

// Offences of one module: DOM use, painter imports and, for logic, imports
// of anything but DOM-free modules.
function offences(file, { domFreeImports }) {
  const found = [];
  const src = readFileSync(join(DIR, file), "utf8");
  const code = src.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  for (const m of code.matchAll(/^import\s*\{([^}]*)\}\s*from\s*"(\.\.?\/[\w./-]+)"/gm)) {
    const target = resolveFrom(file, m[2]);
    if (target === "screens/ui.js") found.push(`${file} imports screens/ui.js`);
    else if (domFreeImports && !DOM_FREE.includes(target)) found.push(`${file} imports ${target}, which is not DOM-free`);
    for (const name of m[1].split(",").map((s) => s.trim().split(/\s+as\s+/)[0]).filter(Boolean)) {
      if (PAINTER_NAME.test(name)) found.push(`${file} imports the painter ${name}`);
    }
  }
  code.split("\n").forEach((line, i) => {
    if (!line.trim().startsWith("import") && DOM_USE.test(line)) found.push(`${file}:${i + 1} ${line.trim()}`);
  });
  return found;
}

test("logic touches no DOM and imports only DOM-free modules; the loader paints through repaint", () => {
  const found = [
    ...DOM_FREE.flatMap((file) => offences(file, { domFreeImports: true })),
    ...LOADERS.flatMap((file) => offences(file, { domFreeImports: false })),
  ];
  assert.deepEqual(found, []);
});

test("the rule finds a painter's imports and DOM use", () => {
  // paint.js is the wiring of painters: everything the rule forbids logic.
  const found = offences("screens/paint.js", { domFreeImports: true });
  assert.ok(found.includes("screens/paint.js imports screens/ui.js"), found.join("\n"));
  assert.ok(found.includes("screens/paint.js imports screens/wslist.js, which is not DOM-free"), found.join("\n"));
  assert.ok(found.includes("screens/paint.js imports the painter renderWs"), found.join("\n"));
  assert.ok(found.some((f) => f.startsWith("screens/paint.js:") && f.includes("$(")), found.join("\n"));
});

// Painters only read state: the shot on screen, the list's loading state and
// the rest are chosen by logic before it asks for a repaint.
// Every module in screens/ paints, and the entry to the tracker screen also
// records which workspace is on screen.
const SCREEN_ENTRIES = ["screens/trackerscreen.js"];
test("painters write no state", () => {
  const found = [];
  for (const file of MODULES.filter((f) => f.startsWith("screens/") && !SCREEN_ENTRIES.includes(f))) {
    const src = readFileSync(join(DIR, file), "utf8").replace(/^\s*\/\/.*$/gm, "");
    src.split("\n").forEach((line, i) => {
      if (/\bstate\.\w+(\.\w+)*\s*(=(?!=)|\+=|-=|\+\+|--)/.test(line)) found.push(`${file}:${i + 1} ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});
