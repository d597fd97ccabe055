// An agent tab started in the home folder asks first whether to start there;
// the page shows that question as a card above the terminal. "Open a project
// folder instead" opens a new tab in the folder typed, which takes the place of
// the tab that asked; "Start here this time" lets the agent start, and the card
// goes once the host has its answer.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {chmodSync, mkdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems, project;

const listed = async () => (await desktop.session("list")).sessions;
const card = () => page.locator(".session-view:not([hidden]) .terminal-prompt");

before(async () => {
  folder = testFolder("tr-page-home-");
  project = join(folder.dir, "app");
  mkdirSync(project);
  // The agent program: a stand-in that stays up, so nothing leaves the machine.
  const agent = join(folder.dir, "agent");
  writeFileSync(agent, "#!/bin/sh\necho agent-started\nexec sleep 600\n");
  chmodSync(agent, 0o755);
  desktop = await startDesktop(folder);
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...settings, claude_path: agent}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

test("the home-folder question is a card above the terminal, and its folder choice moves the tab there", async () => {
  const {session} = await desktop.session("create_agent", {cwd: folder.home, agent: null});
  await card().getByText("Start in your home folder?").waitFor();
  assert.equal(await page.locator(".session-view:not([hidden]) .xterm").count(), 1);
  const first = card().getByRole("button").first();
  assert.equal(await first.innerText(), "Open a project folder instead");

  await first.click();
  const field = card().getByRole("textbox", {name: "Project folder"});
  await field.waitFor();
  assert.equal(await card().getByRole("button", {name: "Open in a new tab"}).isDisabled(), true);
  await field.fill(`  ${project}  `);
  await card().getByRole("button", {name: "Open in a new tab"}).click();
  const opened = await eventually(
    async () => (await listed()).filter((s) => s.id !== session.id),
    (l) => l.length === 1,
    {what: "a new tab in the project folder"},
  );
  assert.equal(opened[0].cwd, project);
  // The tab that asked is closed, not left waiting for an answer.
  await eventually(listed, (l) => l.length === 1 && l[0].id === opened[0].id, {what: "only the tab in the project folder"});
  await eventually(() => page.getByRole("tab").count(), (n) => n === 1, {what: "one tab on the page"});
  assert.equal(await card().getByText("Start in your home folder?").count(), 0);
  assert.deepEqual(problems, []);
});

test("starting here answers the host and the card goes", async () => {
  const {session} = await desktop.session("create_agent", {cwd: folder.home, agent: null});
  await page.getByRole("tab").nth(1).waitFor();
  await page.getByRole("tab").nth(1).click();
  await card().getByRole("button", {name: "Start here this time"}).click();
  await card().waitFor({state: "detached"});
  await eventually(
    async () => (await listed()).find((s) => s.id === session.id),
    (s) => !s.prompt,
    {what: "the host without the question"},
  );
  await eventually(
    async () => (await desktop.session("pty_screen", {id: session.id})).text,
    (t) => t.includes("agent-started"),
    {what: "the agent started in its terminal"},
  );
  assert.deepEqual(problems, []);
});
