// Debian's Chromium through playwright-core, with the page's problems (script
// errors, console errors, failed requests of its own) collected for asserting.
import {mkdirSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";
import {chromium} from "playwright-core";

export const screenshots = process.env.TR_SCREENSHOT_DIR ?? tmpdir();
mkdirSync(screenshots, {recursive: true});

export function shotPath(name) {
  return join(screenshots, name);
}

export async function launch() {
  return chromium.launch({executablePath: process.env.TR_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"]});
}

// A new page of `browser` whose problems land in the returned array.
export async function watchedPage(browser, {viewport = {width: 1200, height: 760}} = {}) {
  const page = await browser.newPage({viewport});
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  // Failed loads of the page's own requests; the browser's own favicon request is not one.
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(`${r.status()} ${r.url()}`);
  });
  return {page, problems};
}
