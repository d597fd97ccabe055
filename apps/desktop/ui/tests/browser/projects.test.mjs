// The projects panel of the desktop in headless Chromium, loaded from the test
// bridge: every change made on the page is read back from the store through
// the host's `api` command.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems;

async function api(name, args = {}) {
  const reply = await desktop.invoke("api", {name, args});
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}
const stored = async () => (await api("goals", {include_done: true, include_archived: true})).goals;
const storedProject = async (title) => (await stored()).find((p) => p.goal.title === title);
const storedTask = async (project, title) => (await storedProject(project))?.tasks.find((t) => t.title === title);

before(async () => {
  folder = testFolder("tr-projects-");
  desktop = await startDesktop(folder);
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], {origin: desktop.base});
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

const panel = () => page.getByRole("region", {name: "Projects"});
const row = (title) => panel().locator(".task-row").filter({has: page.getByRole("button", {name: title, exact: true})});

test("Tools › Projects opens the panel, empty at first", async () => {
  await page.getByRole("button", {name: "Tools"}).click();
  await page.getByRole("menuitem", {name: /^Projects/}).click();
  await panel().getByRole("heading", {name: "Projects", exact: true}).waitFor();
  await panel().getByText("Track each project's tasks. Agents can pick them up and mark them done too.").waitFor();
  await panel().getByText("No projects yet").waitFor();
  assert.deepEqual(problems, []);
});

test("a new project with a description is stored and opens", async () => {
  await panel().getByRole("button", {name: "New project"}).click();
  const name = panel().getByRole("textbox", {name: "Project name"});
  assert.equal(await name.evaluate((e) => e === document.activeElement), true);
  const create = panel().getByRole("button", {name: "Create project"});
  assert.equal(await create.isDisabled(), true);
  await name.fill("  Launch the website ");
  await panel().getByRole("textbox", {name: "Description"}).fill(" Live on the domain, with a contact form ");
  await create.click();
  await panel().getByRole("heading", {name: "Launch the website"}).waitFor();
  await panel().getByText("Live on the domain, with a contact form").waitFor();
  await panel().getByText("No tasks yet").waitFor();
  await panel().getByRole("button", {name: "Plan the tasks with the agent"}).waitFor();

  const p = await storedProject("Launch the website");
  assert.equal(p.goal.description, "Live on the domain, with a contact form");
  assert.equal(p.goal.status, "open");
  assert.deepEqual(problems, []);
});

test("tasks added, one set In progress, are stored and grouped", async () => {
  const field = panel().getByRole("textbox", {name: "Add a task"});
  await field.fill("Write the copy");
  await field.press("Enter");
  await row("Write the copy").waitFor();
  assert.equal(await field.inputValue(), "");
  await field.fill("Pick the domain");
  await panel().getByRole("button", {name: "Add", exact: true}).click();
  await row("Pick the domain").waitFor();
  await field.fill("Set up hosting");
  await field.press("Enter");
  await row("Set up hosting").waitFor();
  await panel().getByText("0 of 3 done").waitFor();
  assert.equal(await panel().getByRole("button", {name: "Plan the tasks with the agent"}).count(), 0);
  assert.deepEqual((await storedProject("Launch the website")).tasks.map((t) => t.title).sort(),
    ["Pick the domain", "Set up hosting", "Write the copy"]);

  await panel().getByRole("combobox", {name: "Status of Pick the domain"}).selectOption("in_progress");
  const inProgress = panel().getByRole("region", {name: "In progress"});
  await inProgress.getByRole("heading", {name: "In progress · 1"}).waitFor();
  await inProgress.getByRole("button", {name: "Pick the domain", exact: true}).waitFor();
  await panel().getByRole("heading", {name: "To do · 2"}).waitFor();
  assert.equal((await storedTask("Launch the website", "Pick the domain")).status, "in_progress");
  assert.deepEqual(problems, []);
});

test("saved context is stored, and Copy to continue copies the prompt with it", async () => {
  await panel().getByRole("button", {name: "Write the copy", exact: true}).click();
  await panel().getByText("No context yet. Add where it stands and what's next, so it can be picked up later.").waitFor();
  await panel().getByText("No attempts yet.").waitFor();
  await panel().getByRole("button", {name: "Add context"}).click();
  const editor = panel().getByRole("textbox", {name: "Context"});
  assert.equal(await editor.getAttribute("rows"), "6");
  await editor.fill("Home and About are drafted.\nNext: the pricing page.");
  await panel().getByRole("button", {name: "Save"}).click();
  await editor.waitFor({state: "detached"});
  await panel().getByRole("button", {name: "Edit context"}).waitFor();
  const task = await storedTask("Launch the website", "Write the copy");
  assert.equal(task.description, "Home and About are drafted.\nNext: the pricing page.");

  await panel().getByRole("button", {name: "Copy to continue"}).click();
  await panel().getByRole("button", {name: "Copied"}).waitFor();
  assert.equal(
    await page.evaluate(() => navigator.clipboard.readText()),
    [
      "Continue this task: Write the copy",
      "Status: To do",
      "",
      "Context:",
      "Home and About are drafted.\nNext: the pricing page.",
      "",
      `When you finish or stop, update the task's context (task id ${task.id}) so it can be resumed.`,
    ].join("\n"),
  );
  await panel().getByRole("button", {name: "Copy to continue"}).waitFor({timeout: 4000});
  assert.deepEqual(problems, []);
});

test("a task marked done is stored done, and its history shows the attempt", async () => {
  await panel().getByRole("checkbox", {name: "Mark Write the copy done"}).click();
  const done = panel().getByRole("checkbox", {name: "Write the copy is done"});
  await done.waitFor();
  assert.equal(await done.isChecked(), true);
  assert.equal(await done.isDisabled(), true);
  await panel().getByRole("heading", {name: "Done · 1"}).waitFor();
  await panel().getByText("1 of 3 done").waitFor();
  // The open details read the history again once the task changed.
  await row("Write the copy").getByText("Passed").waitFor();
  await row("Write the copy").getByText("No notes").waitFor();
  assert.equal((await storedTask("Launch the website", "Write the copy")).status, "done");
  await page.screenshot({path: shotPath("page-projects.png")});
  assert.deepEqual(problems, []);
});

test("a project marked done leaves the list and is found under the finished ones", async () => {
  await panel().getByRole("button", {name: "Mark project done"}).click();
  await panel().getByRole("button", {name: "New project"}).waitFor();
  assert.equal((await storedProject("Launch the website")).goal.status, "done");
  assert.equal(await panel().getByRole("button", {name: /Launch the website/}).count(), 0);
  await panel().getByText("No projects yet").waitFor();
  // What the last read without finished projects was is kept for the next start.
  assert.equal(await page.evaluate(() => localStorage.getItem("tr.projects.last:local")), "[]");

  await panel().getByRole("checkbox", {name: "Show finished and archived projects"}).check();
  const card = panel().getByRole("button", {name: /Launch the website/});
  await card.waitFor();
  assert.match(await card.innerText(), /Done[\s\S]*1 of 3 done/);
  await card.click();
  await panel().getByRole("button", {name: "Reopen"}).click();
  await eventually(async () => (await storedProject("Launch the website")).goal.status, (s) => s === "open", {
    what: "the project to be open again",
  });
  await panel().getByRole("button", {name: "Mark project done"}).waitFor();
  assert.deepEqual(problems, []);
});

test("a project added elsewhere shows up at the next read", async () => {
  await panel().getByRole("button", {name: "All projects"}).click();
  await panel().getByRole("checkbox", {name: "Show finished and archived projects"}).uncheck();
  await api("add_goal", {text: "Move the blog"});
  await panel().getByRole("button", {name: /Move the blog/}).waitFor({timeout: 25000});
  const cached = JSON.parse(await page.evaluate(() => localStorage.getItem("tr.projects.last:local")));
  assert.deepEqual(cached.map((p) => p.goal.title).sort(), ["Launch the website", "Move the blog"]);
  assert.deepEqual(problems, []);
});
