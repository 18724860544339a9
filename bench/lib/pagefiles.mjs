// The product page's files of this build (build/page), served over local
// HTTP below /page/ the way the benches show them to other browsers, with one
// added line in index.html that reports the page's DOMContentLoaded (epoch
// ms) to /dcl on the same server, as the tracker's start-up trace does.
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";

export const PAGE_PORT = 54399;
export const PAGE_URL = `http://127.0.0.1:${PAGE_PORT}/page/index.html`;

const REPORT_DCL =
  "<script>document.addEventListener('DOMContentLoaded', () => { const n = performance.getEntriesByType('navigation')[0];" +
  " const img = new Image(); img.onerror = () => {};" +
  ` img.src = 'http://127.0.0.1:${PAGE_PORT}/dcl?t=' + (performance.timeOrigin + n.domContentLoadedEventStart); });</script>`;
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// Serves `pageDir` and hands every reported DOMContentLoaded to `onDcl(t)`.
// Answers { close() }.
export async function servePageFiles(pageDir, onDcl) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname.startsWith("/page/")) {
      const file = join(pageDir, normalize(url.pathname.slice("/page/".length)));
      if (!file.startsWith(pageDir) || !existsSync(file)) return res.writeHead(404).end();
      let body = readFileSync(file);
      if (file.endsWith("index.html")) body = body.toString("utf8").replace("<head>", `<head>${REPORT_DCL}`);
      return res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream" }).end(body);
    }
    const t = Number(url.searchParams.get("t"));
    res.writeHead(204).end();
    if (t) onDcl(t);
  });
  await new Promise((r) => server.listen(PAGE_PORT, "127.0.0.1", r));
  return { close: () => new Promise((r) => server.close(r)) };
}
