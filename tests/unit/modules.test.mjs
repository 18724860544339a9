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
