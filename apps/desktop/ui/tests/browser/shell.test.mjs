// The real page in headless Chromium, loaded from a running desktop's test
// bridge: the shell draws, its navigation entries answer, About names the
// package manager where no update source is set, and the sessions it opens
// and closes are the host's. Run on a virtual display with a private
// session bus (scripts/with-display); leaves a screenshot in
// TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems;

const listed = async () => (await desktop.session("list")).sessions;

before(async () => {
  folder = testFolder();
  desktop = await startDesktop(folder);
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

const settingsView = () => page.getByRole("region", {name: "Settings", exact: true}).getByRole("tab", {name: "General"});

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
  assert.match(await tab.first().getAttribute("title"), / · Shell · (Running|Exited) · Ctrl\+Shift\+1$/);
  await page.locator(".session-view:not([hidden]) .xterm-rows").waitFor();
});

test("navigation entries open their places and go back", async () => {
  const settings = page.getByRole("button", {name: "Settings", exact: true});
  await settings.click();
  await settingsView().waitFor();
  assert.equal(await settings.getAttribute("aria-pressed"), "true");
  await settings.click();
  await settingsView().waitFor({state: "detached"});

  await page.getByRole("button", {name: "Tools"}).click();
  await page.getByRole("menuitem", {name: /^Projects/}).click();
  await page.getByRole("region", {name: "Projects"}).getByRole("heading", {name: "Projects", exact: true}).waitFor();
  await page.getByRole("menu").waitFor({state: "detached"});

  await page.getByRole("button", {name: "Files", exact: true}).click();
  await page.getByRole("complementary", {name: "Files"}).waitFor();
  await page.getByRole("button", {name: "Files", exact: true}).click();
  await page.getByRole("complementary", {name: "Files"}).waitFor({state: "detached"});

  // The keyboard outside macOS: Ctrl+Shift+, shows Settings, Ctrl+Shift+B hides the sidebar.
  await page.keyboard.press("Control+Shift+Comma");
  await settingsView().waitFor();
  await page.keyboard.press("Control+Shift+KeyB");
  await page.getByRole("button", {name: "Show the sidebar"}).waitFor();
  await page.keyboard.press("Control+Shift+Digit1");
  await settingsView().waitFor({state: "detached"});
  await page.getByRole("button", {name: "Show the sidebar"}).click();
  await page.getByRole("complementary", {name: "Sidebar"}).waitFor();
  await page.screenshot({path: shotPath("page-shell.png")});
});

test("without an update source About says that the package manager updates the program", async () => {
  const settings = page.getByRole("button", {name: "Settings", exact: true});
  await settings.click();
  const view = page.getByRole("region", {name: "Settings", exact: true});
  await view.getByRole("tab", {name: "About"}).click();
  const card = view.getByRole("region", {name: "Software update"});
  await card.getByText("The package manager that installed Tallowreach updates it; no update source is set in config.toml.").waitFor();
  assert.equal(await card.getByRole("button", {name: "Check for updates"}).count(), 0);
  await settings.click();
  await settingsView().waitFor({state: "detached"});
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
  await page.screenshot({path: shotPath("page-new-menu.png")});
  await page.getByRole("combobox").selectOption("shell");
  assert.match(await page.getByRole("button", {name: "New", exact: true}).getAttribute("title"), /^New shell \(Ctrl\+Shift\+T\)$/);

  const missing = join(folder.dir, "no-such-folder");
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

test("an answer of the session list that comes after a newer one's leaves the newer tabs", async () => {
  const tabs = page.getByRole("tab");
  const before = await tabs.count();
  // The page's first list call from here on is answered only after the next one has been.
  let held = null;
  let release;
  const released = new Promise((r) => (release = r));
  const hold = async (route) => {
    if (route.request().postDataJSON()?.name !== "list" || held) return route.continue();
    held = route;
    const response = await route.fetch();
    await released;
    await route.fulfill({response});
    held = "answered";
  };
  await page.route("**/invoke/session", hold);
  const made = [];
  try {
    // Each session made outside the page has the page list the tabs again.
    made.push((await desktop.session("create_shell", {cwd: folder.home})).session.id);
    await eventually(() => held, (h) => h !== null, {what: "the first list call held"});
    made.push((await desktop.session("create_shell", {cwd: folder.home})).session.id);
    await tabs.nth(before + 1).waitFor();
    release();
    await eventually(() => held, (h) => h === "answered", {what: "the older answer given"});
    // The older answer lacks the second tab; it must not take it away.
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(await tabs.count(), before + 2);
    }
  } finally {
    release();
    await page.unroute("**/invoke/session", hold);
    for (const id of made) await desktop.session("close", {id}).catch(() => undefined);
  }
  assert.deepEqual(problems, []);
});

test("tabs made through the host all show when events come before the page draws", async () => {
  // A second page whose drawing waits 300 ms after each change (React schedules it through a
  // MessageChannel), so the host's events come in between an answer and its drawing.
  const slow = await browser.newPage({viewport: {width: 1200, height: 760}});
  await slow.addInitScript(() => {
    const Real = window.MessageChannel;
    window.MessageChannel = class {
      constructor() {
        const c = new Real();
        this.port1 = c.port1;
        this.port2 = {postMessage: (m) => setTimeout(() => c.port2.postMessage(m), 300)};
      }
    };
  });
  const errors = [];
  slow.on("pageerror", (e) => errors.push(String(e)));
  await slow.goto(desktop.pageUrl);
  await slow.getByRole("heading", {name: "Start a Claude session"}).waitFor();
  const made = [];
  try {
    for (let i = 0; i < 3; i++) {
      made.push((await desktop.session("create_shell", {cwd: folder.home})).session.id);
      await eventually(() => slow.getByRole("tab").count(), (n) => n === made.length, {what: `tab ${i + 1} on the page`});
    }
  } finally {
    for (const id of made) await desktop.session("close", {id}).catch(() => undefined);
    await slow.close();
  }
  assert.deepEqual(errors, []);
});
