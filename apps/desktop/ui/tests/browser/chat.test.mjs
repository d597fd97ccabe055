// A chat session of the real Claude Code against a fake model service, driven
// from the real page: a markdown reply with a highlighted code block, and a
// command that asks for permission, is allowed from the card and shows its
// result in a tool row. Leaves a screenshot in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {mkdirSync, readFileSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const program = claudeCodeProgram();
const skip = program ? false : "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
const key = "sk-ant-test-0123456789abcdefghij";
const command = "echo allowed-by-the-card > out.txt && cat out.txt";

const reply = [
  "# Build report",
  "",
  "- first step",
  "- second step",
  "",
  "| file | lines |",
  "| --- | --- |",
  "| a.ts | 12 |",
  "",
  "```ts",
  "const answer: number = 42;",
  "```",
  "",
  "See [the docs](https://example.com/docs), not [this](javascript:alert(1)); <b>raw</b> stays out.",
  "",
  "![a remote picture](https://example.com/x.png)",
  "",
  "```mermaid",
  "graph TD; A-->B",
  "```",
  "",
  "Math stays as typed: $x^2$.",
].join("\n");

const prompts = ["show", "run it", "read many", "slow", "after the stop"];

// The user's latest prompt and the ids of the tool calls made so far. Claude
// Code joins a turn's replies into one assistant message, adds reminders of its
// own and joins consecutive user messages, so the prompt is the last one named
// in the last user message that names one.
function turnOf(body) {
  const messages = body.messages ?? [];
  const textOf = (m) =>
    typeof m.content === "string"
      ? m.content
      : (m.content ?? [])
          .filter((b) => b.type === "text" && !b.text.startsWith("<system-reminder>"))
          .map((b) => b.text)
          .join("\n");
  let found = [];
  for (const m of [...messages].reverse()) {
    if (m.role !== "user") continue;
    const text = textOf(m);
    found = prompts.map((p) => [text.lastIndexOf(p), p]).filter(([i]) => i >= 0).sort((a, b) => b[0] - a[0]);
    if (found.length) break;
  }
  const calls = [];
  for (const m of messages)
    if (m.role === "assistant" && Array.isArray(m.content))
      for (const b of m.content) if (b.type === "tool_use") calls.push(b.id);
  return {prompt: found.length ? found[0][1] : "", calls};
}

const rounds = 9;
const reads = 9;

// The main loop's requests carry tools; side requests (titles and the like) get a plain answer.
async function answer(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Chat"}]};
  const turn = turnOf(body);
  if (turn.prompt === "run it") {
    if (turn.calls.includes("toolu_card")) return {blocks: [{type: "text", text: "The command ran."}]};
    return {
      blocks: [{type: "tool_use", id: "toolu_card", name: "Bash", input: {command, description: "Write a file"}}],
      stop_reason: "tool_use",
    };
  }
  if (turn.prompt === "read many") {
    const done = turn.calls.filter((id) => id.startsWith("toolu_r")).length;
    if (done >= rounds * reads) return {blocks: [{type: "text", text: "Read them all."}]};
    const round = Math.floor(done / reads);
    const blocks = [{type: "text", text: `Round ${round}.`}];
    for (let i = 0; i < reads; i++)
      blocks.push({type: "tool_use", id: `toolu_r${round}_${i}`, name: "Read", input: {file_path: join(work, `f${i}.txt`)}});
    return {blocks, stop_reason: "tool_use"};
  }
  if (turn.prompt === "slow") {
    await new Promise((r) => setTimeout(r, 20000));
    return {blocks: [{type: "text", text: "Too late."}]};
  }
  if (turn.prompt === "after the stop") return {blocks: [{type: "text", text: "Picked up the new message."}]};
  if (turn.prompt === "show") return {blocks: [{type: "text", text: reply}]};
  return {blocks: [{type: "text", text: "ok"}]};
}

let folder, desktop, model, browser, page, problems, work;

before(async () => {
  if (skip) return;
  model = await fakeModel(answer);
  folder = testFolder();
  work = join(folder.dir, "work");
  mkdirSync(work);
  for (let i = 0; i < reads; i++) writeFileSync(join(work, `f${i}.txt`), `line of file ${i}\n`);
  claudeUser(folder.home, key, work);
  desktop = await startDesktop(folder, {
    env: {ANTHROPIC_BASE_URL: model.baseUrl, ANTHROPIC_API_KEY: key, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1"},
  });
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...settings, mode: "chat", claude_path: program, permissions: "shadow"}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await model?.close();
  await folder?.remove();
});

test("a message sent from the chat comes back as rendered markdown with highlighted code", {skip}, async () => {
  await page.getByRole("textbox", {name: "Start in folder"}).fill(work);
  await page.getByRole("textbox", {name: "Start in folder"}).press("Enter");
  const box = page.getByRole("textbox", {name: "Message"});
  await box.waitFor();
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000});
  await page.getByRole("heading", {name: "What should Claude work on?"}).waitFor();

  // Shift+Enter breaks the line; Enter sends.
  await box.pressSequentially("show");
  await box.press("Shift+Enter");
  await box.pressSequentially("me");
  assert.equal(await box.inputValue(), "show\nme");
  await box.press("Enter");
  assert.equal(await box.inputValue(), "");

  const md = page.locator(".md");
  await md.getByRole("heading", {name: "Build report"}).waitFor({timeout: 60000});
  assert.equal(await page.locator(".chat-user .bubble").innerText(), "show\nme");
  assert.deepEqual(await md.getByRole("listitem").allInnerTexts(), ["first step", "second step"]);
  assert.deepEqual(await md.getByRole("cell").allInnerTexts(), ["a.ts", "12"]);
  // Shiki's spans with the light theme's colours, the text unchanged.
  const code = page.locator(".md-code-body .shiki");
  await code.waitFor();
  assert.equal(await code.innerText(), "const answer: number = 42;");
  // The highlighter loads its grammar after the first paint: wait for its coloured spans.
  await code.locator("span[style*='color']").nth(2).waitFor();

  // Hardened: one web link, no script link, no raw HTML, no remote image; diagrams and math stay plain.
  assert.deepEqual(await md.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")])), [
    ["the docs", "https://example.com/docs"],
    ["[image: a remote picture]", "https://example.com/x.png"],
  ]);
  assert.equal(await md.getByText("this", {exact: true}).evaluate((e) => e.tagName), "SPAN");
  assert.equal(await md.locator("b, img, script").count(), 0);
  const mermaid = page.locator(".md-code[data-lang=mermaid]");
  assert.equal(await mermaid.locator("pre.plain").innerText(), "graph TD; A-->B");
  assert.equal(await mermaid.locator(".shiki").count(), 0);
  await md.getByText("Math stays as typed: $x^2$.").waitFor();

  // The dark theme colours the same spans from shiki's dark palette.
  const keyword = code.locator("span", {hasText: /^const$/});
  const light = await keyword.evaluate((e) => getComputedStyle(e).color);
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
  const dark = await keyword.evaluate((e) => getComputedStyle(e).color);
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  assert.notEqual(light, dark);

  // The code's copy button copies the code as written.
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], {origin: desktop.base});
  await page.locator(".md-code", {has: code}).getByRole("button", {name: "Copy code"}).click();
  await eventually(
    () => page.evaluate(() => navigator.clipboard.readText()),
    (text) => text === "const answer: number = 42;",
    {what: "the copied code"},
  );
  await page.locator(".chat-done").waitFor();
  assert.match(await page.locator(".chat-done").innerText(), /^\d+\.\ds · \d+ in · \d+ out tokens$/);
  assert.deepEqual(problems, []);
});

test("a reply's table widens a dragged column, restores it on a double click, copies and opens full screen", {skip}, async () => {
  const table = page.locator(".md table");
  const head = table.locator("th").first();
  const handle = head.locator(".md-col-handle");
  const before = (await head.boundingBox()).width;
  const box = await handle.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 80, box.y + box.height / 2, {steps: 4});
  await page.mouse.up();
  const wider = (await head.boundingBox()).width;
  assert.ok(wider > before + 60, `${before} -> ${wider}`);
  assert.equal(await table.evaluate((t) => t.style.tableLayout), "fixed");

  // Narrower than 48 px it does not go.
  const now = await handle.boundingBox();
  await page.mouse.move(now.x + now.width / 2, now.y + now.height / 2);
  await page.mouse.down();
  await page.mouse.move(now.x - 400, now.y + now.height / 2, {steps: 4});
  await page.mouse.up();
  assert.equal(Math.round((await head.boundingBox()).width), 48);

  await handle.dblclick();
  assert.equal(await table.evaluate((t) => t.style.tableLayout), "");
  assert.equal(Math.round((await head.boundingBox()).width), Math.round(before));

  await page.getByRole("button", {name: "Copy table"}).click();
  await eventually(
    () => page.evaluate(() => navigator.clipboard.readText()),
    (text) => text === "file\tlines\na.ts\t12",
    {what: "the copied table"},
  );

  await page.getByRole("button", {name: "Show the table full screen"}).click();
  const dialog = page.getByRole("dialog", {name: "Table"});
  await dialog.waitFor();
  assert.deepEqual(await dialog.getByRole("cell").allInnerTexts(), ["a.ts", "12"]);
  await page.keyboard.press("Escape");
  await dialog.waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});

test("a command that asks for permission runs once allowed from the card", {skip}, async () => {
  const box = page.getByRole("textbox", {name: "Message"});
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 30000});
  await box.fill("run it");
  await box.press("Enter");

  const card = page.getByRole("region", {name: "Permission request"});
  await card.waitFor({timeout: 60000});
  assert.equal(await card.getByRole("heading").innerText(), "Claude wants to run a command");
  assert.equal(await card.locator(".permission-details").innerText(), `$ ${command}`);
  await page.getByPlaceholder("Answer above to continue").waitFor();
  const allow = card.getByRole("button", {name: "Allow", exact: true});
  assert.equal(await allow.evaluate((b) => b === document.activeElement), true);
  await allow.click();

  await page.getByText("Allowed: run a command").waitFor({timeout: 30000});
  await page.locator(".md", {hasText: "The command ran."}).waitFor({timeout: 60000});
  const row = page.locator(".tool-row").filter({hasText: "Bash"});
  await row.locator(".tool-state.done").waitFor();
  await row.getByRole("button", {expanded: false}).click();
  assert.equal(await row.locator(".tool-input").innerText(), `$ ${command}`);
  assert.equal((await row.locator(".tool-result").innerText()).trim(), "allowed-by-the-card");
  assert.equal(readFileSync(join(work, "out.txt"), "utf8").trim(), "allowed-by-the-card");
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 30000});
  await page.screenshot({path: shotPath("page-chat.png")});
  assert.deepEqual(problems, []);
});

test("the page loaded again shows the same conversation from the log", {skip}, async () => {
  await page.reload();
  await page.locator(".md").getByRole("heading", {name: "Build report"}).waitFor({timeout: 30000});
  await page.getByText("Allowed: run a command").waitFor();
  await page.locator(".tool-row").filter({hasText: "Bash"}).locator(".tool-state.done").waitFor();
  assert.equal(await page.locator(".chat-user .bubble").count(), 2);
  assert.deepEqual(problems, []);
});

test("a long turn shows its last 150 items, and earlier ones appear above without moving the view", {skip}, async () => {
  const box = page.getByRole("textbox", {name: "Message"});
  await box.fill("read many");
  await box.press("Enter");
  await page.locator(".md", {hasText: "Read them all."}).waitFor({timeout: 90000});
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 30000});
  const list = page.locator(".chat-list");
  // The list followed the turn to its end.
  await page.waitForFunction(() => {
    const l = document.querySelector(".chat-list");
    return l.scrollHeight - l.scrollTop - l.clientHeight < 2;
  });
  const group = page.locator(".tool-group").last();
  assert.match(await group.innerText(), /Read 9 files\s*9 steps/);
  await group.locator(".tool-state.done").waitFor();

  const [{id}] = (await desktop.session("list")).sessions;
  const total = (await desktop.session("chat_log", {id, full: true})).items.length;
  assert.ok(total > 150 + 20, `${total} items`);
  const earlier = page.getByRole("button", {name: /^Show earlier/});
  assert.equal(await earlier.innerText(), `Show earlier (${total - 150} more)`);

  // A window low enough that the drawn items scroll, so that a row can stay where it was.
  await page.setViewportSize({width: 1200, height: 480});
  await list.evaluate((l) => (l.scrollTop = 0));
  assert.ok(await list.evaluate((l) => l.scrollHeight > l.clientHeight + 100));
  // The first drawn row may be the tail of a run of tool calls that grows once earlier items are drawn.
  const first = await page.locator(".chat-row").nth(1).elementHandle();
  const before = (await first.boundingBox()).y;
  const rowsBefore = await page.locator(".chat-row").count();
  await earlier.click();
  await page.waitForFunction((n) => document.querySelectorAll(".chat-row").length > n, rowsBefore);
  assert.ok(Math.abs((await first.boundingBox()).y - before) <= 1);
  assert.equal(await earlier.count(), 0);
  assert.equal(await page.locator(".chat-user .bubble").first().innerText(), "show\nme");
  await page.setViewportSize({width: 1200, height: 760});
  assert.deepEqual(problems, []);
});

test("a message typed while the agent works stops it and goes out", {skip}, async () => {
  const box = page.getByRole("textbox", {name: "Message"});
  await box.fill("slow");
  await box.press("Enter");
  await page.getByRole("status").filter({hasText: "Claude is working"}).waitFor({timeout: 30000});
  await page.getByPlaceholder("Say something new…").waitFor();
  await page.getByRole("button", {name: "Stop Claude"}).waitFor();
  await box.fill("after the stop");
  await page.getByRole("button", {name: "Stop and send"}).click();
  await page.locator(".md", {hasText: "Picked up the new message."}).waitFor({timeout: 60000});
  assert.equal(await page.locator(".md", {hasText: "Too late."}).count(), 0);
  assert.equal(await page.locator(".chat-user .bubble").last().innerText(), "after the stop");
  assert.ok(model.requests.some((b) => Array.isArray(b.tools) && turnOf(b).prompt === "after the stop"));
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 30000});
  assert.deepEqual(problems, []);
});
