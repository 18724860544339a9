// The page's modules import downward only: painting never imports the
// start-up or services layer. An import loop makes module start-up order
// depend on which module happens to load first, and a function used before
// its module has run is undefined.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const DIR = new URL("../../src/js/", import.meta.url).pathname;

test("the page's modules have no import loops", () => {
  const graph = {};
  for (const file of readdirSync(DIR).filter((f) => f.endsWith(".js"))) {
    const src = readFileSync(join(DIR, file), "utf8");
    graph[file] = [...src.matchAll(/^(?:import|export)[^;]*?from "\.\/([\w.-]+)"/gms)].map((m) => m[1]);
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
  assert.ok(graph["main.js"].includes("services.js"), "the scan reads the imports");
});

// Logic changes state and asks for a repaint; it never reaches into the
// document or calls a painter, so it runs (and is tested) without a page.
// It speaks to the member through requests.js and imports only modules
// that are DOM-free themselves, never ui.js or a painter's module.
const LOGIC = [
  "blocks.js",
  "engine.js",
  "sync.js",
  "away.js",
  "awaycuts.js",
  "rewind.js",
  "shots.js",
  "tally.js",
  "state.js",
  "repaint.js",
  "requests.js",
  "totals.js",
];
// What logic may build on besides itself: the outside world, the backend,
// the sign-in token, the pure formatters and the cleaning of outside text.
const DOM_FREE = [
  ...LOGIC,
  "env.js",
  "test-control.js",
  "native.js",
  "backend.js",
  "answers.js",
  "token.js",
  "format.js",
  "text.js",
  "imagelinks.js",
];
// The workspace list's loader: it changes the list and asks for a repaint.
const LOADERS = ["workspaces.js"];
const PAINTER_NAME = /^(paint|render)[A-Z]\w*$|^\$\$?$|^setText$/;
const DOM_USE = /\bdocument\b|\$\$?\(|\.innerHTML\b|\.textContent\b|\.classList\b|getElementById|querySelector/;

// Offences of one module: DOM use, painter imports and, for logic, imports
// of anything but DOM-free modules.
function offences(file, { domFreeImports }) {
  const found = [];
  const src = readFileSync(join(DIR, file), "utf8");
  const code = src.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
  for (const m of code.matchAll(/^import\s*\{([^}]*)\}\s*from\s*"\.\/([\w.-]+)"/gm)) {
    if (m[2] === "ui.js") found.push(`${file} imports ui.js`);
    else if (domFreeImports && !DOM_FREE.includes(m[2])) found.push(`${file} imports ${m[2]}, which is not DOM-free`);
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
  const found = offences("paint.js", { domFreeImports: true });
  assert.ok(found.includes("paint.js imports ui.js"), found.join("\n"));
  assert.ok(found.includes("paint.js imports wslist.js, which is not DOM-free"), found.join("\n"));
  assert.ok(found.includes("paint.js imports the painter renderWs"), found.join("\n"));
  assert.ok(found.some((f) => f.startsWith("paint.js:") && f.includes("$(")), found.join("\n"));
});

// Painters only read state: the shot on screen, the list's loading state and
// the rest are chosen by logic before it asks for a repaint.
test("painters write no state", () => {
  const found = [];
  for (const file of ["paint.js", "ui.js", "shotview.js", "wslist.js", "avatars.js"]) {
    const src = readFileSync(join(DIR, file), "utf8").replace(/^\s*\/\/.*$/gm, "");
    src.split("\n").forEach((line, i) => {
      if (/\bstate\.\w+(\.\w+)*\s*(=(?!=)|\+=|-=|\+\+|--)/.test(line)) found.push(`${file}:${i + 1} ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});
