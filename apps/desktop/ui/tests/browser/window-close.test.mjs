// A tab closed in the real window, with the window's own shortcut, leaves a
// second page (Chromium through the test bridge) with the host's tabs and no
// error: the window's keys act once, in the window. Run on a virtual display
// with a private session bus (scripts/with-display).
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile} from "node:child_process";
import {promisify} from "node:util";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, watchedPage} from "./support/browser.mjs";

const run = promisify(execFile);

let folder, desktop, browser, page, problems, window, shell;

const listed = async () => (await desktop.session("list")).sessions;
const tabs = () => page.getByRole("tab");

before(async () => {
  folder = testFolder();
  desktop = await startDesktop(folder);
  const search = ["search", "--onlyvisible", "--pid", String(desktop.pid), "--name", "Tallowreach"];
  const found = async () => (await run("xdotool", search).catch(() => ({stdout: ""}))).stdout.trim().split("\n")[0];
  window = await eventually(found, (id) => !!id, {ms: 30000, what: "the window"});
  // The window's page hears the keyboard once it shows the tab. While it is the
  // only page, the host's active tab is the one it reports: so the tab to close
  // with the window's key is made, and seen there, before the second page opens.
  shell = (await desktop.session("create_shell", {cwd: null})).session;
  await eventually(async () => (await desktop.session("list")).active, (id) => id === shell.id, {
    ms: 30000,
    what: "the window's page showing the tab",
  });
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
  await eventually(() => tabs().count(), (n) => n === 1, {what: "the tab in Chromium"});
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

async function windowKey(keys) {
  await run("xdotool", ["windowfocus", "--sync", window]);
  await run("xdotool", ["key", "--clearmodifiers", keys]);
}

test("a tab closed with the window's shortcut goes from the other page too, with no error", async () => {
  // The menu's "Close Session" shortcut, which the window's toolkit sends as a menu event.
  await windowKey("ctrl+shift+w");
  await eventually(listed, (all) => all.length === 0, {what: `${shell.id} closed`});
  await eventually(() => tabs().count(), (n) => n === 0, {what: "no tab left in Chromium"});
  // Whatever the window's key sent on has arrived by now.
  await page.waitForTimeout(1500);
  assert.equal(await page.getByRole("alert").count(), 0, await page.getByRole("alert").allTextContents().then(String));
  assert.deepEqual(problems, []);
});

test("a tab closed through the host goes from the page", async () => {
  const shell = (await desktop.session("create_shell", {cwd: null})).session;
  await eventually(() => tabs().count(), (n) => n === 1, {what: "the tab in Chromium"});
  await desktop.session("close", {id: shell.id});
  await eventually(() => tabs().count(), (n) => n === 0, {what: "no tab left in Chromium"});
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.deepEqual(problems, []);
});
