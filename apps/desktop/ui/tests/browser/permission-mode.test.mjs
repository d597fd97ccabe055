// Claude's permission mode saved in Settings reaches the agent tab already open:
// the real Claude Code, against a fake model service, runs in the tab; after
// "Accept file edits" is saved it writes a file without asking. Leaves
// screenshots of the settings and of the tab after saving in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {existsSync, mkdirSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const program = claudeCodeProgram();
const skip = program ? false : "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
const key = "sk-ant-test-0123456789abcdefghij";
const note = "written without asking\n";

let folder, desktop, model, browser, page, problems, work;

// Asked to write the note, the model writes it with the Write tool and then says so. Side requests
// (titles and the like) carry no tools and get a plain answer.
async function answer(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Note"}]};
  const called = (body.messages ?? []).some(
    (m) => m.role === "assistant" && Array.isArray(m.content) && m.content.some((b) => b.type === "tool_use" && b.id === "toolu_note"),
  );
  if (called) return {blocks: [{type: "text", text: "Wrote the note."}]};
  return {
    blocks: [{type: "tool_use", id: "toolu_note", name: "Write", input: {file_path: join(work, "note.txt"), content: note}}],
    stop_reason: "tool_use",
  };
}

const settings = () => page.getByRole("region", {name: "Settings", exact: true});
const tab = async () => (await desktop.session("list")).sessions[0];

before(async () => {
  if (skip) return;
  model = await fakeModel(answer);
  folder = testFolder();
  work = join(folder.dir, "work");
  mkdirSync(work);
  claudeUser(folder.home, key, work);
  desktop = await startDesktop(folder, {
    env: {ANTHROPIC_BASE_URL: model.baseUrl, ANTHROPIC_API_KEY: key, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1"},
  });
  const {settings: s} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...s, mode: "chat", claude_path: program, permissions: "shadow"}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1280, height: 860}}));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await model?.close();
  await folder?.remove();
});

test("saving Accept file edits restarts the open Claude tab in that mode, and it writes without asking", {skip}, async () => {
  await page.getByRole("textbox", {name: "Start in folder"}).fill(work);
  await page.getByRole("textbox", {name: "Start in folder"}).press("Enter");
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000});
  const first = await tab();

  await page.getByRole("button", {name: "Settings", exact: true}).click();
  await settings().getByRole("tab", {name: "Claude"}).click();
  await settings().getByRole("combobox", {name: "Permissions"}).selectOption({label: "Accept file edits"});
  await page.screenshot({path: shotPath("permission-mode-settings.png")});
  await settings().getByRole("region", {name: "Unsaved settings"}).getByRole("button", {name: "Save"}).click();
  await settings().waitFor({state: "detached"});
  assert.equal((await desktop.session("list")).settings.permission_mode, "acceptEdits");

  // The same tab, started again: ready for a message.
  await eventually(tab, (t) => t.id === first.id && t.status === "ready", {ms: 60000, what: "the tab ready again"});
  const box = page.getByRole("textbox", {name: "Message"});
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000});
  await box.fill("write the note");
  await box.press("Enter");
  // Either the reply, or a card asking for the write: only the reply may come.
  const outcome = page.getByText(/^Wrote the note\.$|wants to write/).first();
  await outcome.waitFor({timeout: 60000});
  if ((await outcome.innerText()) === "Wrote the note.") await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000});
  await page.screenshot({path: shotPath("permission-mode-tab.png")});
  assert.equal(await outcome.innerText(), "Wrote the note.");
  assert.ok(existsSync(join(work, "note.txt")), "the note is written");
  assert.equal(readFileSync(join(work, "note.txt"), "utf8"), note);
  assert.deepEqual(problems, []);
});
