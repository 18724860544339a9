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
const LOGIC = ["blocks.js", "engine.js", "sync.js", "away.js", "awaycuts.js", "rewind.js", "shots.js", "state.js", "repaint.js", "totals.js"];
const PAINTER_MODULES = ["paint.js", "shotview.js", "wslist.js", "avatars.js", "trackerscreen.js", "profile.js"];
const PAINTER_NAME = /^(paint|render)[A-Z]\w*$|^\$\$?$|^setText$/;
const DOM_USE = /\bdocument\b|\$\$?\(|\.innerHTML\b|\.textContent\b|\.classList\b|getElementById|querySelector/;

test("logic modules touch no DOM and import no painters", () => {
  const found = [];
  for (const file of LOGIC) {
    const src = readFileSync(join(DIR, file), "utf8");
    const code = src.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");
    for (const m of code.matchAll(/^import\s*\{([^}]*)\}\s*from\s*"\.\/([\w.-]+)"/gm)) {
      if (PAINTER_MODULES.includes(m[2])) found.push(`${file} imports ${m[2]}`);
      for (const name of m[1].split(",").map((s) => s.trim().split(/\s+as\s+/)[0]).filter(Boolean)) {
        if (PAINTER_NAME.test(name)) found.push(`${file} imports the painter ${name}`);
      }
    }
    code.split("\n").forEach((line, i) => {
      if (!line.trim().startsWith("import") && DOM_USE.test(line)) found.push(`${file}:${i + 1} ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});
