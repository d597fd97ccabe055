// The real page in headless Chromium, loaded from a running desktop's test
// bridge: the shell draws, its navigation entries answer, and the sessions it
// opens and closes are the host's. Run on a virtual display with a private
// session bus (xvfb-run -a dbus-run-session); leaves a screenshot in
// TR_SCREENSHOT_DIR.
import {spawn} from "node:child_process";
import {randomBytes} from "node:crypto";
import {mkdtempSync, mkdirSync, rmSync} from "node:fs";
import {tmpdir} from "node:os";
import {join} from "node:path";
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {chromium} from "playwright-core";

const binDir = process.env.TR_BIN_DIR;
const shots = process.env.TR_SCREENSHOT_DIR ?? tmpdir();
mkdirSync(shots, {recursive: true});
const chromiumPath = process.env.TR_CHROMIUM ?? "/usr/bin/chromium";

let dir, desktop, browser, page, port;
const token = randomBytes(16).toString("hex");
const problems = [];
let stderr = "";

async function invoke(command, args) {
  const res = await fetch(`http://127.0.0.1:${port}/invoke/${command}`, {
    method: "POST",
    headers: {"x-tr-token": token, "content-type": "application/json"},
    body: JSON.stringify(args),
  });
  return res.json();
}

const listed = async () => (await invoke("session", {name: "list", args: {}})).value.sessions;

before(async () => {
  assert.ok(binDir, "TR_BIN_DIR names the folder of the built executable");
  dir = mkdtempSync(join(tmpdir(), "tr-page-"));
  const home = join(dir, "home");
  mkdirSync(join(dir, "run"), {mode: 0o700});
  desktop = spawn(join(binDir, "tallowreach"), [], {
    env: {
      ...process.env,
      HOME: home,
      TALLOWREACH_HOME: home,
      TR_MEMORY_HOME: join(home, "memory"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_RUNTIME_DIR: join(dir, "run"),
      TR_TEST_BRIDGE: "0",
      TR_TEST_BRIDGE_TOKEN: token,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no bridge within 30 s:\n" + stderr)), 30000);
    desktop.stderr.on("data", (d) => {
      stderr += d;
      const m = /test bridge on http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    desktop.on("exit", (code) => reject(new Error(`the desktop ended with ${code}:\n${stderr}`)));
  });
  browser = await chromium.launch({executablePath: chromiumPath, args: ["--no-sandbox"]});
  page = await browser.newPage({viewport: {width: 1200, height: 760}});
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  // Failed loads of the page's own requests; the browser's own favicon request is not one.
  page.on("response", (r) => {
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico")) problems.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(`http://127.0.0.1:${port}/page/index.html?token=${token}`);
});

after(async () => {
  await browser?.close();
  if (desktop && desktop.exitCode === null) {
    const ended = new Promise((r) => desktop.once("exit", r));
    desktop.kill("SIGTERM");
    const timer = setTimeout(() => desktop.kill("SIGKILL"), 10000);
    await ended;
    clearTimeout(timer);
  }
  if (dir) rmSync(dir, {recursive: true, force: true});
});

test("the shell draws the start page with its toolbar, and the policy lets its scripts run", async () => {
  await page.getByRole("heading", {name: "Start a Claude session"}).waitFor();
  await page.getByRole("button", {name: "Show the sidebar"}).or(page.getByRole("button", {name: "Hide the sidebar"}).first()).first().waitFor();
  assert.equal(await page.getAttribute("html", "data-theme"), "light");
  for (const name of ["Tools", "Files", "Settings", "More ways to start a session"])
    assert.equal(await page.getByRole("button", {name, exact: true}).count(), 1, name);
  assert.match(await page.getByRole("button", {name: "New", exact: true}).getAttribute("title"), /Ctrl\+Shift\+T/);
  assert.deepEqual(problems, []);
});

test("a shell opened from the New menu is the host's session, shown as the active tab", async () => {
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menuitem", {name: /New shell/}).click();
  const tab = page.getByRole("tab");
  await tab.first().waitFor();
  assert.equal(await tab.count(), 1);
  assert.equal(await tab.first().getAttribute("aria-selected"), "true");
  const sessions = await listed();
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].shell, true);
  assert.match(await tab.first().getAttribute("title"), / · Shell · (Running|Exited) · Ctrl\+1$/);
  await page.getByText(/is not part of this build yet/).first().waitFor();
});

test("navigation entries open their places and go back", async () => {
  const settings = page.getByRole("button", {name: "Settings", exact: true});
  await settings.click();
  await page.getByText("Settings is not part of this build yet.").waitFor();
  assert.equal(await settings.getAttribute("aria-pressed"), "true");
  await settings.click();
  await page.getByText("Settings is not part of this build yet.").waitFor({state: "detached"});

  await page.getByRole("button", {name: "Tools"}).click();
  await page.getByRole("menuitem", {name: /^Projects/}).click();
  await page.getByText("Projects is not part of this build yet.").waitFor();
  await page.getByRole("menu").waitFor({state: "detached"});

  await page.getByRole("button", {name: "Files", exact: true}).click();
  await page.getByRole("complementary", {name: "Files"}).waitFor();
  await page.getByRole("button", {name: "Files", exact: true}).click();
  await page.getByRole("complementary", {name: "Files"}).waitFor({state: "detached"});

  // The keyboard outside macOS: Ctrl+, shows Settings, Ctrl+Shift+B hides the sidebar.
  await page.keyboard.press("Control+Comma");
  await page.getByText("Settings is not part of this build yet.").waitFor();
  await page.keyboard.press("Control+Shift+KeyB");
  await page.getByRole("button", {name: "Show the sidebar"}).waitFor();
  await page.keyboard.press("Control+1");
  await page.getByText("Settings is not part of this build yet.").waitFor({state: "detached"});
  await page.getByRole("button", {name: "Show the sidebar"}).click();
  await page.getByRole("complementary", {name: "Sidebar"}).waitFor();
  await page.screenshot({path: join(shots, "page-shell.png")});
});

test("a renamed and closed tab is renamed and closed in the host", async () => {
  const tab = page.getByRole("tab").first();
  await tab.locator(".session-title").dblclick();
  const field = page.getByRole("textbox", {name: "Session title"});
  await field.fill("  build logs  ");
  await field.press("Enter");
  await page.getByRole("tab", {name: /build logs/}).waitFor();
  for (let i = 0; i < 50 && (await listed())[0].title !== "build logs"; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await listed())[0].title, "build logs");

  await page.getByRole("button", {name: "Close build logs"}).click();
  await page.getByRole("heading", {name: "Start a Claude session"}).waitFor();
  for (let i = 0; i < 50 && (await listed()).length; i++) await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await listed(), []);
  assert.deepEqual(problems, []);
});

test("a session that cannot start shows the host's error in the banner until dismissed", async () => {
  // New opens a shell from now on.
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menu", {name: "Start a session"}).getByText("Other agents").waitFor();
  await page.screenshot({path: join(shots, "page-new-menu.png")});
  await page.getByRole("combobox").selectOption("shell");
  assert.match(await page.getByRole("button", {name: "New", exact: true}).getAttribute("title"), /^New shell \(Ctrl\+Shift\+T\)$/);

  const missing = join(dir, "no-such-folder");
  await page.getByRole("textbox", {name: "Start in folder"}).fill(`  ${missing}  `);
  await page.getByRole("textbox", {name: "Start in folder"}).press("Enter");
  const banner = page.getByRole("alert");
  await banner.waitFor();
  assert.match(await banner.innerText(), new RegExp(`folder does not exist: ${missing}`));
  assert.equal(await page.getByRole("tab").count(), 0);
  assert.deepEqual(await listed(), []);
  await banner.getByRole("button", {name: "Dismiss"}).click();
  await page.getByRole("alert").waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});
