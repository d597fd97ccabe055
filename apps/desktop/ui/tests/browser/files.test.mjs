// The files panel in the real page against a running desktop: a chat session
// of the real Claude Code (against a fake model service) reads, edits and
// writes files of a real git repository and reads one outside it; the panel
// shows them with their git marks, searches them, creates, renames, deletes
// and uploads, shows the session's diff, saves with conflict detection
// against the agent's own writes, keeps CRLF and keeps a draft across a
// restart of the desktop. Leaves screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync} from "node:fs";
import {createServer} from "node:net";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, unansweredCalls, watchedPage} from "./support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const program = claudeCodeProgram();
const skip = program ? false : "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
const key = "sk-ant-test-0123456789abcdefghij";
const agentText = "export const util = 'rewritten by the agent';\n";

let folder, desktop, model, browser, page, problems, work, outside, port, env;

const git = (...args) => execFileSync("git", ["-C", work, ...args], {encoding: "utf8"});
const prompts = ["work", "rewrite"];

function turnOf(body) {
  const textOf = (m) =>
    typeof m.content === "string"
      ? m.content
      : (m.content ?? [])
          .filter((b) => b.type === "text" && !b.text.startsWith("<system-reminder>"))
          .map((b) => b.text)
          .join("\n");
  let prompt = "";
  for (const m of [...(body.messages ?? [])].reverse()) {
    if (m.role !== "user") continue;
    const text = textOf(m).trim();
    const found = prompts.map((p) => [text.lastIndexOf(p), p]).filter(([i]) => i >= 0);
    if (found.length) {
      prompt = found.sort((a, b) => b[0] - a[0])[0][1];
      break;
    }
  }
  const calls = [];
  for (const m of body.messages ?? [])
    if (m.role === "assistant" && Array.isArray(m.content))
      for (const b of m.content) if (b.type === "tool_use") calls.push(b.id);
  return {prompt, calls};
}

// "work": read two files and one outside, edit one, write a new one; "rewrite": write util.ts again.
async function answer(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Files"}]};
  const {prompt, calls} = turnOf(body);
  const tool = (id, name, input) => ({type: "tool_use", id, name, input});
  if (prompt === "work") {
    if (!calls.includes("toolu_read_app"))
      return {
        blocks: [
          tool("toolu_read_app", "Read", {file_path: join(work, "src", "app.ts")}),
          tool("toolu_read_util", "Read", {file_path: join(work, "src", "util.ts")}),
          tool("toolu_read_out", "Read", {file_path: join(outside, "ref.txt")}),
          tool("toolu_read_crlf", "Read", {file_path: join(work, "windows.txt")}),
          tool("toolu_read_notes", "Read", {file_path: join(work, "notes.md")}),
        ],
        stop_reason: "tool_use",
      };
    if (!calls.includes("toolu_edit"))
      return {
        blocks: [
          tool("toolu_edit", "Edit", {
            file_path: join(work, "src", "util.ts"),
            old_string: "export const util = 1;",
            new_string: "export const util = 2;",
          }),
          tool("toolu_write", "Write", {file_path: join(work, "src", "fresh.ts"), content: "export const fresh = true;\n"}),
        ],
        stop_reason: "tool_use",
      };
    return {blocks: [{type: "text", text: "Done with the files."}]};
  }
  if (prompt === "rewrite") {
    if (!calls.includes("toolu_rewrite"))
      return {
        blocks: [tool("toolu_rewrite", "Write", {file_path: join(work, "src", "util.ts"), content: agentText})],
        stop_reason: "tool_use",
      };
    return {blocks: [{type: "text", text: "Rewritten."}]};
  }
  return {blocks: [{type: "text", text: "ok"}]};
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

// One desktop on a fixed bridge port, so the page's origin (and its local storage) stays across a restart.
async function start() {
  desktop = await startDesktop(folder, {env: {...env, TR_TEST_BRIDGE: String(port)}});
  await page.goto(desktop.pageUrl);
}

const panel = () => page.getByRole("region", {name: "Files panel"});
const tree = () => panel().getByRole("tree", {name: "Touched files"});
const treeRow = (name) => tree().getByRole("treeitem", {name, exact: true});
const fileView = (name) => panel().getByRole("region", {name: `File ${name}`});
const editor = () => panel().locator(".cm-content");
const status = () => panel().getByRole("status");
// Waits for the status to say `text`; a failure tells what it said meanwhile and what the host had not answered.
async function statusSays(text, options) {
  try {
    await status().getByText(text).waitFor(options);
  } catch (e) {
    const said = await page.evaluate(() => window.__statuses ?? []).catch(() => []);
    throw new Error(
      `the status did not say "${text}"; it said ${JSON.stringify(said.slice(-6))}; ` +
        `host calls without an answer: ${unansweredCalls(page)}`,
      {cause: e},
    );
  }
}
const banner = () => panel().locator(".banner.conflict");
// The open file's check of the disk, asked for now and answered, and the page's next frames drawn after it.
async function diskChecked() {
  const answered = page.waitForResponse((r) => r.url().includes("/invoke/") && (r.request().postData() ?? "").includes('"file_version"'));
  await panel().getByRole("button", {name: "Refresh files"}).click();
  await answered;
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}
const disk = (rel) => readFileSync(join(work, rel), "utf8");

// Opens a file from the tree in its editor (the view picked may be another one).
async function openFile(name) {
  await treeRow(name).click();
  await editFile(name);
}

async function editFile(name) {
  const edit = fileView(name).getByRole("tab", {name: "Edit"});
  const cm = fileView(name).locator(".cm-content");
  await eventually(async () => (await edit.count()) + (await cm.count()), (n) => n > 0, {what: `${name} loaded`});
  if (await edit.count()) await edit.click();
  await cm.waitFor();
}

async function typeAtEnd(text) {
  await editor().click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}

before(async () => {
  if (skip) return;
  model = await fakeModel(answer);
  folder = testFolder();
  work = join(folder.dir, "work");
  outside = join(folder.dir, "outside");
  mkdirSync(join(work, "src"), {recursive: true});
  mkdirSync(outside);
  writeFileSync(join(outside, "ref.txt"), "reference outside the project\n");
  writeFileSync(join(work, "src", "app.ts"), "import {util} from './util';\n// the needle is here\nconsole.log(util);\n");
  writeFileSync(join(work, "src", "util.ts"), "export const util = 1;\n");
  writeFileSync(join(work, "windows.txt"), "first line\r\nsecond line\r\n");
  writeFileSync(join(work, "notes.md"), "# Notes\n\nSome *notes*.\n");
  execFileSync("git", ["init", "-q", "-b", "main", work]);
  git("-c", "user.name=T", "-c", "user.email=t@example.com", "add", ".");
  git("-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "start");
  claudeUser(folder.home, key, work);
  env = {ANTHROPIC_BASE_URL: model.baseUrl, ANTHROPIC_API_KEY: key, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1"};
  port = await freePort();
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1600, height: 860}}));
  // What the files panel's status said, for the failures of statusSays.
  await page.addInitScript(() => {
    window.__statuses = [];
    new MutationObserver(() => {
      const text = document.querySelector('[aria-label="Files panel"] [role="status"]')?.textContent ?? "";
      const last = window.__statuses.at(-1);
      if (text !== (last?.text ?? "")) window.__statuses.push({at: Math.round(performance.now()), text});
    }).observe(document, {subtree: true, childList: true, characterData: true});
  });
  await start();
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {
    settings: {...settings, mode: "chat", claude_path: program, permissions: "shadow", permission_mode: "acceptEdits"},
  });
  await page.reload();
});

// Processes whose working folder lies in the test's folder: the agents the desktop started.
function agentsIn(dir) {
  const out = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/cwd`).startsWith(dir)) out.push(pid);
    } catch {
      // gone, or not ours
    }
  }
  return out;
}

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await model?.close();
  // Claude Code still writes its files while it ends after the desktop.
  if (folder) await eventually(() => agentsIn(folder.dir), (p) => p.length === 0, {what: "the agents ended"});
  await folder?.remove();
});

// Sends a prompt in the chat and allows every permission request until the reply shows.
async function sendPrompt(text, reply) {
  const box = page.getByRole("textbox", {name: "Message"});
  await box.fill(text);
  await box.press("Enter");
  const until = Date.now() + 60000;
  const card = page.getByRole("region", {name: "Permission request"});
  while (!(await page.getByText(reply).isVisible())) {
    if (Date.now() > until) {
      await page.screenshot({path: shotPath("files-stuck.png")});
      throw new Error(`no reply "${reply}" within 60 s`);
    }
    // An answered card keeps its Allow button disabled until it goes: only an enabled one is clicked, and a click
    // that finds the card gone is left to the next turn of the loop.
    const allow = card.getByRole("button", {name: "Allow", exact: true});
    if ((await card.isVisible()) && (await allow.isEnabled({timeout: 1000}).catch(() => false))) {
      await allow.click({timeout: 2000}).catch((e) => {
        if (e.name !== "TimeoutError") throw e;
      });
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

test("the tree shows what the agent read, edited and wrote, with git marks and the outside group", {skip}, async () => {
  await page.getByRole("textbox", {name: "Start in folder"}).fill(work);
  await page.getByRole("textbox", {name: "Start in folder"}).press("Enter");
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000});
  await sendPrompt("work", "Done with the files.");
  assert.equal(disk("src/util.ts"), "export const util = 2;\n");

  await page.getByRole("button", {name: "Files", exact: true}).click();
  await eventually(() => tree().getByRole("treeitem").count(), (n) => n >= 6, {ms: 15000, what: "the tree"});
  assert.match(await panel().innerText(), /6 files touched in this session/);
  const labels = await tree().getByRole("treeitem").evaluateAll((rows) => rows.map((r) => r.getAttribute("aria-label")));
  assert.deepEqual(labels.slice(0, 6), ["src", "app.ts", "fresh.ts", "util.ts", "notes.md", "windows.txt"]);
  assert.equal(await treeRow("util.ts").locator(".git-mark").innerText(), "M");
  assert.equal(await treeRow("util.ts").locator(".git-mark").getAttribute("title"), "Modified");
  assert.equal(await treeRow("fresh.ts").locator(".git-mark").innerText(), "U");
  assert.equal(await treeRow("app.ts").locator(".git-mark").count(), 0);
  assert.match(await treeRow("util.ts").getAttribute("title"), /\/src\/util\.ts · edited, read\b/);
  assert.match(await treeRow("fresh.ts").getAttribute("title"), /\/src\/fresh\.ts · written\b/);
  assert.equal(await treeRow("src").locator(".folder-dot").count(), 1);
  // Outside the session folder: read only.
  await tree().getByText("Outside the session folder").waitFor();
  const ref = tree().getByRole("treeitem", {name: /ref\.txt$/});
  await ref.click();
  const view = panel().getByRole("region", {name: "File ref.txt"});
  await view.waitFor();
  await view.getByText("outside this session's folder", {exact: false}).waitFor();
  assert.equal(await view.getByRole("button", {name: "Save", exact: true}).count(), 0);
  assert.equal(await view.locator(".cm-content").getAttribute("contenteditable"), "false");
  await page.screenshot({path: shotPath("files-tree.png")});
  assert.deepEqual(problems, []);
});

test("search by name and by content, with a jump into the editor at the match", {skip}, async () => {
  const field = panel().getByRole("searchbox", {name: "Search files"});
  await field.fill("uti");
  await panel().getByText("1 file · only this session's files are searched").waitFor();
  await panel().getByRole("tab", {name: "Contents"}).click();
  await field.fill("needle");
  await panel().getByText("1 match in 1 file · only this session's files are searched").waitFor();
  const hit = panel().locator(".hit");
  assert.match(await hit.innerText(), /^2\s*\/\/ the needle is here$/);
  assert.equal(await hit.locator("mark").innerText(), "needle");
  await hit.click();
  await fileView("app.ts").waitFor();
  await eventually(() => page.evaluate(() => getSelection()?.toString()), (t) => t === "needle", {what: "the selected match"});
  await page.screenshot({path: shotPath("files-search.png")});
  await field.press("Escape");
  assert.equal(await field.inputValue(), "");
  assert.equal(await page.evaluate(() => localStorage.getItem("tr.files.contents")), "true");
});

test("the diff view shows what was committed during the session, then the uncommitted changes", {skip}, async () => {
  git("-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-am", "agent edit");
  writeFileSync(join(work, "src", "util.ts"), "export const util = 3;\n");
  await panel().getByRole("button", {name: "Refresh files"}).click();
  await treeRow("util.ts").click();
  const view = fileView("util.ts");
  await view.getByRole("tab", {name: "Diff"}).click();
  const diff = view.getByLabel("Diff");
  await diff.getByText("Committed during this session, then uncommitted changes").waitFor();
  assert.deepEqual(await diff.locator(".diff-add").allInnerTexts(), ["+export const util = 2;", "+export const util = 3;"]);
  assert.deepEqual(await diff.locator(".diff-del").allInnerTexts(), ["-export const util = 1;", "-export const util = 2;"]);
  assert.ok((await diff.locator(".diff-section").count()) >= 2);
  await page.screenshot({path: shotPath("files-diff.png")});
});

test("a save writes the text, CRLF stays CRLF, and typing back to the file's text drops the draft", {skip}, async () => {
  await openFile("app.ts");
  await typeAtEnd("// mine\n");
  const draftKey = `tr.fileDraft:${join(work, "src", "app.ts")}`;
  assert.match(JSON.parse(await page.evaluate((k) => localStorage.getItem(k), draftKey)).text, /\/\/ mine\n$/);
  await treeRow("app.ts").locator(".draft-dot").waitFor();
  await page.keyboard.press("Control+s");
  await statusSays("Saved app.ts.");
  assert.match(disk("src/app.ts"), /console\.log\(util\);\n\/\/ mine\n$/);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), draftKey), null);

  await typeAtEnd("x");
  await treeRow("app.ts").locator(".draft-dot").waitFor();
  await page.keyboard.press("Backspace");
  await eventually(() => treeRow("app.ts").locator(".draft-dot").count(), (n) => n === 0, {what: "no draft dot"});

  // "Discard unsaved edits" drops the draft and shows the file's text again.
  await typeAtEnd("// thrown away");
  // The menu offers the discard only once the draft is kept.
  await treeRow("app.ts").locator(".draft-dot").waitFor();
  await treeRow("app.ts").click({button: "right"});
  await page.getByRole("menuitem", {name: "Discard unsaved edits"}).click();
  await eventually(() => treeRow("app.ts").locator(".draft-dot").count(), (n) => n === 0, {what: "the draft discarded"});
  await editFile("app.ts");
  assert.equal(await editor().getByText("// thrown away").count(), 0);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), draftKey), null);

  await openFile("windows.txt");
  await typeAtEnd("third line");
  await page.keyboard.press("Enter");
  await fileView("windows.txt").getByRole("button", {name: "Save", exact: true}).click();
  await statusSays("Saved windows.txt.");
  assert.equal(disk("windows.txt"), "first line\r\nsecond line\r\nthird line\r\n");
  assert.deepEqual(problems, []);
});

test("a draft of a file outside the session folder is dropped, never saved", {skip}, async () => {
  const ref = join(outside, "ref.txt");
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({text: "changed outside", base: null, at: 1})), `tr.fileDraft:${ref}`);
  await panel().getByRole("button", {name: "Refresh files"}).click();
  await tree().getByRole("treeitem", {name: /ref\.txt$/}).click();
  const view = panel().getByRole("region", {name: "File ref.txt"});
  await view.locator(".cm-content").getByText("reference outside the project").waitFor();
  assert.equal(await view.getByRole("button", {name: "Save", exact: true}).count(), 0);
  await page.keyboard.press("Control+s");
  assert.equal(readFileSync(ref, "utf8"), "reference outside the project\n");
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), `tr.fileDraft:${ref}`), null);
});

test("new files, rename and move with their drafts, and refused names", {skip}, async () => {
  await panel().getByRole("button", {name: "New file"}).click();
  const dialog = page.getByRole("dialog", {name: "New file"});
  await dialog.getByText("In the session folder. Use / to make folders too.").waitFor();
  for (const [name, problem] of [
    ["", "Type a name."],
    ["a//b", "That name isn't usable."],
    ["../x", "That name isn't usable."],
    ["src/.git/config", "Files inside .git can't be changed here."],
    ["/etc/x", "Give a name inside this folder, not a full path."],
  ]) {
    await dialog.getByRole("textbox", {name: "Name"}).fill(name);
    await dialog.getByRole("button", {name: "Create"}).click();
    await dialog.getByRole("alert").getByText(problem, {exact: true}).waitFor();
  }
  await dialog.getByRole("textbox", {name: "Name"}).fill("docs/todo.txt");
  await dialog.getByRole("button", {name: "Create"}).click();
  await statusSays("Created todo.txt.");
  assert.equal(disk("docs/todo.txt"), "");
  await editFile("todo.txt");
  await typeAtEnd("a draft");

  // Rename the file through its menu: the current name is offered, the same name refused.
  await treeRow("todo.txt").click({button: "right"});
  await page.getByRole("menuitem", {name: "Rename or move"}).click();
  const rename = page.getByRole("dialog", {name: "Rename or move"});
  const field = rename.getByRole("textbox", {name: "Name"});
  assert.equal(await field.inputValue(), "todo.txt");
  assert.equal(await field.evaluate((e) => e.value.slice(e.selectionStart, e.selectionEnd)), "todo");
  await rename.getByRole("button", {name: "Rename"}).click();
  await rename.getByText("That's its name already.").waitFor();
  await field.fill("plan.txt");
  await rename.getByRole("button", {name: "Rename"}).click();
  await statusSays("Renamed to plan.txt.");
  assert.ok(existsSync(join(work, "docs", "plan.txt")) && !existsSync(join(work, "docs", "todo.txt")));

  // The folder renamed with F2 takes the draft of the file inside along.
  await treeRow("docs").click();
  await page.keyboard.press("F2");
  await page.getByRole("dialog", {name: "Rename or move"}).getByRole("textbox", {name: "Name"}).fill("lib");
  await page.getByRole("dialog", {name: "Rename or move"}).getByRole("button", {name: "Rename"}).click();
  await statusSays("Renamed to lib.");
  const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("tr.fileDraft:")));
  assert.deepEqual(keys, [`tr.fileDraft:${join(work, "lib", "plan.txt")}`]);
  await treeRow("plan.txt").locator(".draft-dot").waitFor();
  await page.screenshot({path: shotPath("files-rename.png")});
});

test("delete to the Trash, and for good when the Trash can't take it", {skip}, async () => {
  await treeRow("plan.txt").click({button: "right"});
  await page.getByRole("menuitem", {name: "Delete"}).click();
  const dialog = page.getByRole("alertdialog", {name: "Delete plan.txt?"});
  await dialog
    .getByText("It goes to the Trash, so you can put it back from there. Its unsaved edits are thrown away.")
    .waitFor();
  await page.screenshot({path: shotPath("files-delete.png")});
  await dialog.getByRole("button", {name: "Move to Trash"}).click();
  await statusSays("Moved plan.txt to the Trash.");
  assert.ok(!existsSync(join(work, "lib", "plan.txt")));
  assert.ok(existsSync(join(folder.home, "data", "Trash", "files", "plan.txt")));
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("tr.fileDraft:"))), []);

  // A Trash that is a file: moving fails and the dialog offers deleting for good.
  rmSync(join(folder.home, "data", "Trash"), {recursive: true});
  writeFileSync(join(folder.home, "data", "Trash"), "");
  await treeRow("fresh.ts").click();
  await page.keyboard.press("Delete");
  await page.getByRole("alertdialog", {name: "Delete fresh.ts?"}).getByRole("button", {name: "Move to Trash"}).click();
  const failed = page.getByRole("alertdialog", {name: "Couldn't move it to the Trash"});
  await failed.getByText("Delete it for good instead? That can't be undone.").waitFor();
  await failed.getByRole("button", {name: "Delete for good"}).click();
  await statusSays("Deleted fresh.ts.");
  assert.ok(!existsSync(join(work, "src", "fresh.ts")));
  rmSync(join(folder.home, "data", "Trash"));
  // Gone from the disk, the file stays listed with the deleted mark.
  await eventually(() => treeRow("fresh.ts").locator(".git-mark").innerText(), (t) => t === "D", {what: "the deleted mark"});
});

test("uploads leave out files over 10 MB and ask before replacing", {skip}, async () => {
  const input = panel().locator('input[type="file"]');
  const big = {name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(11 * 1048576, 1)};
  const small = {name: "small.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(1048576, 2)};
  await treeRow("src").click();
  await treeRow("src").click();
  await input.setInputFiles([big]);
  await statusSays("Too large to upload (10 MB at most): big.bin");
  await input.setInputFiles([big, small]);
  await statusSays("Uploaded small.bin to src.");
  assert.equal(readFileSync(join(work, "src", "small.bin")).length, 1048576);
  assert.ok(!existsSync(join(work, "src", "big.bin")));

  await input.setInputFiles([{...small, buffer: Buffer.alloc(10, 3)}]);
  const ask = page.getByRole("alertdialog", {name: "small.bin is already there"});
  await ask.getByText("In src: small.bin. Replace it, or keep both (the new one gets a number)?").waitFor();
  await page.screenshot({path: shotPath("files-upload-conflict.png")});
  await ask.getByRole("button", {name: "Keep both"}).click();
  const names = () => execFileSync("ls", [join(work, "src")], {encoding: "utf8"}).split("\n");
  await eventually(names, (n) => n.some((x) => /^small \d+\.bin$/.test(x)), {what: "the second small.bin"});
  assert.equal(readFileSync(join(work, "src", "small.bin")).length, 1048576);

  await input.setInputFiles([{...small, buffer: Buffer.alloc(10, 3)}]);
  await page.getByRole("alertdialog", {name: "small.bin is already there"}).getByRole("button", {name: "Replace"}).click();
  await statusSays("Replaced small.bin to src.");
  assert.equal(readFileSync(join(work, "src", "small.bin")).length, 10);
  assert.equal(names().filter((x) => x.startsWith("small")).length, 2);
});

test("a save racing the agent's write ends in the conflict banner, never over the agent's text", {skip}, async () => {
  await openFile("util.ts");
  await typeAtEnd("// my edit\n");
  // The agent writes the file between the load and the save.
  await sendPrompt("rewrite", "Rewritten.");
  assert.equal(disk("src/util.ts"), agentText);
  await fileView("util.ts").getByRole("button", {name: "Save", exact: true}).click();
  await banner().getByText("The file changed on disk while you were editing (Claude may have edited it).").waitFor();
  assert.equal(disk("src/util.ts"), agentText);
  await page.screenshot({path: shotPath("files-conflict-changed.png")});
  await banner().getByRole("button", {name: "Save mine over it"}).click();
  await statusSays("Saved util.ts.");
  assert.match(disk("src/util.ts"), /\/\/ my edit\n$/);

  // "Keep editing" hides the banner, and the same version on disk raises none again.
  await typeAtEnd("// more\n");
  writeFileSync(join(work, "src", "util.ts"), "outside change\n");
  await banner().waitFor({timeout: 10000});
  await banner().getByRole("button", {name: "Keep editing"}).click();
  await banner().waitFor({state: "hidden"});
  await new Promise((r) => setTimeout(r, 5000));
  assert.equal(await banner().count(), 0);

  // Deleted while edited: the banner says so and saving puts it back.
  rmSync(join(work, "src", "util.ts"));
  await banner().getByText("This file was deleted on disk. Saving puts it back.").waitFor({timeout: 10000});
  await banner().getByRole("button", {name: "Save anyway"}).click();
  await statusSays("Saved util.ts.");
  assert.match(disk("src/util.ts"), /\/\/ more\n$/);

  // Not edited: a change on disk reloads the view with a note.
  await openFile("app.ts");
  await editor().getByText("console.log(util);").waitFor();
  writeFileSync(join(work, "src", "app.ts"), "changed quietly\n");
  await statusSays("Updated: the file changed on disk.", {timeout: 10000});
  await editor().getByText("changed quietly").waitFor();
  assert.equal(await banner().count(), 0);
});

test("a draft survives a restart of the desktop and opens with the stale-draft banner; a draft without a base meets a new file", {skip}, async () => {
  await openFile("notes.md");
  await typeAtEnd("Kept across the restart.");
  await treeRow("notes.md").locator(".draft-dot").waitFor();
  // The page goes with its desktop, as the window does: its timers would otherwise call the next desktop with the
  // token of this one.
  await page.goto("about:blank");
  await desktop.stop();
  writeFileSync(join(work, "notes.md"), "# Notes\n\nChanged while the desktop was off.\n");
  await start();
  await page.getByRole("button", {name: "Files", exact: true}).click();
  await treeRow("notes.md").locator(".draft-dot").waitFor({timeout: 30000});
  await openFile("notes.md");
  await editor().getByText("Kept across the restart.").waitFor();
  await banner().getByText("You have unsaved edits from before, and the file has changed on disk since.").waitFor();
  // The disk has not changed since it was read: the next check leaves the banner as it is.
  await diskChecked();
  assert.equal(await banner().getAttribute("data-conflict"), "stale-draft");
  await page.screenshot({path: shotPath("files-stale-draft.png")});
  await banner().getByRole("button", {name: "Use the file on disk"}).click();
  await editor().getByText("Changed while the desktop was off.").waitFor();
  assert.equal(await banner().count(), 0);

  // A draft made while the file wasn't there (no base), saved after it appeared.
  const path = join(work, "src", "app.ts");
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify({text: "draft without a base\n", base: null, at: 1})), `tr.fileDraft:${path}`);
  await openFile("app.ts");
  await banner().waitFor();
  await fileView("app.ts").getByRole("button", {name: "Save", exact: true}).click();
  await banner().getByText("A file with this name was created meanwhile.").waitFor();
  await diskChecked();
  assert.equal(await banner().getAttribute("data-conflict"), "exists");
  assert.equal(disk("src/app.ts"), "changed quietly\n");
  await banner().getByRole("button", {name: "Use the file on disk"}).click();
  await editor().getByText("changed quietly").waitFor();
  assert.deepEqual(problems, []);
});
