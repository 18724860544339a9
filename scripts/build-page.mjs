// Stages the page for embedding: bundles src/js/ into one main.js, copies
// index.html, styles.css and the files under src/static/ and the web fonts
// into OUT. The native build then compresses OUT into the asset table.
//
//   node scripts/build-page.mjs --out DIR --config build/generated/page/config.js
import { build } from "esbuild";
import { cpSync, existsSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { values } = parseArgs({
  options: { out: { type: "string" }, config: { type: "string" }, minify: { type: "boolean", default: true } },
});
if (!values.out || !values.config) {
  console.error("usage: build-page.mjs --out DIR --config CONFIG.js");
  process.exit(2);
}
const out = resolve(values.out);
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });

await build({
  entryPoints: [join(root, "src/js/main.js")],
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: values.minify,
  legalComments: "none",
  outfile: join(out, "main.js"),
  alias: { "kelvane:config": resolve(values.config) },
  logLevel: "warning",
});

for (const file of ["index.html", "styles.css"]) cpSync(join(root, "src", file), join(out, file));
if (existsSync(join(root, "src/static"))) cpSync(join(root, "src/static"), out, { recursive: true });

// Web fonts, bundled so the look holds offline (latin subsets of the weights used).
const fonts = [
  ["@fontsource/bricolage-grotesque/files", /^bricolage-grotesque-latin-(600|700|800)-normal\.woff2$/],
  ["@fontsource/inter/files", /^inter-latin-(400|500|600|700)-normal\.woff2$/],
];
import { readdirSync } from "node:fs";
for (const [dir, pattern] of fonts) {
  const from = join(root, "node_modules", dir);
  if (!existsSync(from)) continue;
  mkdirSync(join(out, "fonts"), { recursive: true });
  for (const f of readdirSync(from)) if (pattern.test(f)) cpSync(join(from, f), join(out, "fonts", f));
}
