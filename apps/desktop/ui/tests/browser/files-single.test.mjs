// The files panel beside a shell tab in a window 1,280 px wide with the sidebar, where the
// open file takes the whole panel: a file of a git repository opens in its diff, Edit shows
// the editor at the first click, Save stands out only once the text was edited, and the
// status lines of saving and creating show under the open file.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {mkdirSync, readFileSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems, work;

const git = (...args) => execFileSync("git", ["-C", work, "-c", "user.name=T", "-c", "user.email=t@example.com", ...args]);

before(async () => {
  folder = testFolder("tr-page-files-single-");
  work = join(folder.dir, "work");
  mkdirSync(work);
  execFileSync("git", ["init", "-q", "-b", "main", work]);
  desktop = await startDesktop(folder, {env: {SHELL: "/bin/sh"}});
  const {session} = await desktop.session("create_shell", {cwd: work});
  // A file made through the panel is one the session touched; committed, then changed on disk.
  await desktop.session("file_create", {id: session.id, path: "notes.txt", dir: false});
  writeFileSync(join(work, "notes.txt"), "one\n");
  git("add", ".");
  git("commit", "-q", "-m", "start");
  writeFileSync(join(work, "notes.txt"), "one\ntwo\n");
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1280, height: 760}}));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

const panel = () => page.getByRole("region", {name: "Files panel"});
const status = () => panel().getByRole("status");

test("an open file filling the panel: Edit at the first click, Save plain until edited, and the status lines", async () => {
  await page.getByRole("button", {name: "Files", exact: true}).click();
  await panel().getByRole("treeitem", {name: "notes.txt", exact: true}).click();
  const view = panel().getByRole("region", {name: "File notes.txt"});
  await view.getByLabel("Diff").getByText("Uncommitted changes").waitFor();
  // Only the open file shows: the list is left behind "Back to files".
  await view.getByRole("button", {name: "Back to files"}).waitFor();
  assert.equal(await panel().getByRole("tree").count(), 0);
  const save = view.getByRole("button", {name: "Save", exact: true});
  const stands = () => save.evaluate((b) => b.classList.contains("primary"));
  assert.equal(await stands(), false, "Save stands out though nothing was edited");
  await page.screenshot({path: shotPath("files-single-diff.png")});

  await view.getByRole("tab", {name: "Edit"}).click();
  await view.locator(".cm-content").getByText("two").waitFor({timeout: 5000});
  assert.equal(await stands(), false);
  await save.click();
  await status().getByText("Saved notes.txt.", {exact: true}).waitFor({timeout: 5000});
  assert.ok(await status().isVisible());

  await view.locator(".cm-content").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type("three");
  assert.equal(await stands(), true, "Save stands out once the text was edited");
  await page.keyboard.press("Control+s");
  // The first save's line may still show: the file on disk tells when this one is done.
  await eventually(() => readFileSync(join(work, "notes.txt"), "utf8"), (t) => t === "one\ntwo\nthree", {what: "the edit saved"});
  await eventually(stands, (on) => on === false, {what: "Save plain again"});
  await status().getByText("Saved notes.txt.", {exact: true}).waitFor();

  await view.getByRole("button", {name: "Back to files"}).click();
  await panel().getByRole("button", {name: "New file"}).click();
  const dialog = page.getByRole("dialog", {name: "New file"});
  await dialog.getByRole("textbox", {name: "Name"}).fill("todo.txt");
  await dialog.getByRole("button", {name: "Create"}).click();
  await panel().getByRole("region", {name: "File todo.txt"}).waitFor();
  await status().getByText("Created todo.txt.", {exact: true}).waitFor({timeout: 5000});
  assert.ok(await status().isVisible());
  await page.screenshot({path: shotPath("files-single-created.png")});
  assert.deepEqual(problems, []);
});
