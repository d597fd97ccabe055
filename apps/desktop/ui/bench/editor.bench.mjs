// Opening large files in the page's editor (CodeMirror with the language
// picked from the name) beside a plain text area as the baseline: the time to
// the first painted frame, and to a search that finds a word on the last line.
// Cases: a 5 MB plain-text log and a 50,000-line TypeScript file. Prints the
// median of five runs of each.
//   apps/desktop/ui/bench/run apps/desktop/ui/bench/editor.bench.mjs
import {mkdtempSync, readFileSync, rmSync} from "node:fs";
import {createServer} from "node:http";
import {tmpdir} from "node:os";
import {dirname, extname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {build} from "vite";
import react from "@vitejs/plugin-react";
import {launch, watchedPage} from "../tests/browser/support/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "tr-bench-editor-"));
await build({
  root: join(here, "editor"),
  base: "./",
  logLevel: "warn",
  plugins: [react()],
  build: {outDir: out, emptyOutDir: true, chunkSizeWarningLimit: 2048},
});

const types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"};
const server = createServer((req, res) => {
  const name = decodeURIComponent(new URL(req.url, "http://x").pathname);
  const path = join(out, name === "/" ? "index.html" : name);
  try {
    const body = readFileSync(path);
    res.writeHead(200, {"content-type": types[extname(path)] ?? "application/octet-stream"}).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

// A 5 MB log: 80-column lines; and a 50,000-line TypeScript module.
const logLines = [];
for (let i = 0; logLines.length * 81 < 5 * 1048576; i++)
  logLines.push(`2026-12-28T04:${String(i % 60).padStart(2, "0")}:00Z worker-${i % 16} request ${i} served in ${i % 997} ms ok`.padEnd(80, "."));
logLines.push("the last line holds the needle");
const tsLines = [];
for (let i = 0; i < 49999; i++)
  tsLines.push(i % 5 === 0 ? `export function f${i}(x: number): number {` : i % 5 === 4 ? "}" : `  return x * ${i}; // step ${i}`);
tsLines.push("export const needle = true;");
const cases = [
  ["5 MB log", logLines.join("\n") + "\n", "server.log"],
  ["50,000-line TypeScript", tsLines.join("\n") + "\n", "module.ts"],
];

const browser = await launch();
try {
  const {page, problems} = await watchedPage(browser, {viewport: {width: 1200, height: 800}});
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => typeof window.runCase === "function");
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  console.log("| file | size | view | first paint (ms) | search to the last line (ms) |");
  console.log("|---|---|---|---|---|");
  for (const [label, text, name] of cases) {
    for (const kind of ["textarea", "editor"]) {
      const runs = [];
      for (let i = 0; i < 5; i++) runs.push(await page.evaluate(([k, t, n]) => window.runCase(k, t, n, "needle"), [kind, text, name]));
      const size = `${(text.length / 1048576).toFixed(1)} MB, ${text.split("\n").length - 1} lines`;
      const view = kind === "editor" ? "editor (CodeMirror)" : "baseline (text area)";
      console.log(
        `| ${label} | ${size} | ${view} | ${median(runs.map((r) => r.paint)).toFixed(0)} | ${median(runs.map((r) => r.search)).toFixed(0)} |`,
      );
    }
  }
  if (problems.length) console.log("page problems:", problems);
} finally {
  await browser.close();
  server.close();
  rmSync(out, {recursive: true, force: true});
}
