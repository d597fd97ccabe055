// Debian's Chromium through playwright-core, with the page's problems (script
// errors, console errors, failed requests of its own) collected for asserting.
// When a test fails, each open page's text, problems and unanswered host calls
// go to the log, beside a screenshot.
import {mkdirSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";
import {afterEach} from "node:test";
import {chromium} from "playwright-core";

export const screenshots = process.env.TR_SCREENSHOT_DIR ?? tmpdir();
mkdirSync(screenshots, {recursive: true});

export function shotPath(name) {
  return join(screenshots, name);
}

export async function launch() {
  return chromium.launch({executablePath: process.env.TR_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"]});
}

// The pages open now, with what is known of each.
const watched = new Set();
let failures = 0;

// A new page of `browser`, in a context of its own made with `options`, whose problems land in the returned array.
export async function watchedPage(browser, {viewport = {width: 1200, height: 760}, ...options} = {}) {
  const page = await browser.newPage({viewport, ...options});
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  // Failed loads of the page's own requests; the browser's own favicon request is not one.
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(`${r.status()} ${r.url()}`);
  });
  // The host calls on their way: name (or path) and when each was sent.
  const calls = new Map();
  page.on("request", (r) => {
    if (!r.url().includes("/invoke/")) return;
    let name = new URL(r.url()).pathname;
    try {
      const command = JSON.parse(r.postData() ?? "{}").name;
      if (command) name += ` ${command}`;
    } catch {}
    calls.set(r, {name, at: Date.now()});
  });
  page.on("requestfinished", (r) => calls.delete(r));
  page.on("requestfailed", (r) => calls.delete(r));
  watched.add({page, problems, calls});
  page.on("close", () => {
    for (const w of watched) if (w.page === page) watched.delete(w);
  });
  return {page, problems};
}

// The host calls of `page` sent and not answered yet, each with its age.
export function unansweredCalls(page) {
  const now = Date.now();
  const calls = [...watched].find((w) => w.page === page)?.calls ?? new Map();
  const waiting = [...calls.values()].map((c) => `${c.name} (${Math.round((now - c.at) / 1000)} s)`);
  return waiting.length ? waiting.join(", ") : "none";
}

// Only under the test runner: the benchmarks load this module too.
if (process.env.NODE_TEST_CONTEXT) afterEach(async (t) => {
  if (t.passed) return;
  for (const {page, problems} of watched) {
    const n = ++failures;
    const shot = shotPath(`failed-${process.pid}-${n}.png`);
    // A page that hangs does not hold the run up.
    const text = await Promise.race([
      page.evaluate(() => document.body.innerText),
      new Promise((resolve) => setTimeout(() => resolve("(no answer within 5 s)"), 5000).unref()),
    ]).catch((e) => `(unreadable: ${e.message})`);
    await page.screenshot({path: shot, timeout: 5000}).catch(() => undefined);
    console.error(
      [
        `--- page ${new URL(page.url()).pathname} after "${t.name}" failed (screenshot ${shot})`,
        `problems: ${JSON.stringify(problems)}`,
        `host calls without an answer: ${unansweredCalls(page)}`,
        "text:",
        text.slice(-3000),
        "---",
      ].join("\n"),
    );
  }
});
