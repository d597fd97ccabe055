// The session history in the real page against a running desktop: past
// sessions whose conversations Claude Code left in the home show up under
// "Past" and in the sessions panel, the panel filters and reopens from the
// keyboard, removing an entry forgets it in the host, and the search inside
// past chats finds a conversation by its words.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {randomUUID} from "node:crypto";
import {chmodSync, mkdirSync, utimesSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems;

const nowSecs = () => Math.floor(Date.now() / 1000);
const past = {
  payments: {id: randomUUID(), title: "payments refactor", folder: "shop", agoSecs: 3 * 86400},
  docs: {id: randomUUID(), title: "docs site", folder: "site", agoSecs: 2 * 3600},
};
// The reply holds characters outside the basic plane before the match, so a
// mark placed by UTF-16 index instead of by character would be off.
const paymentsReply =
  "Erledigt 🔑🔒 — jede Zahlung trägt jetzt einen Idempotency-Key, Wiederholungen buchen nichts doppelt.";

// A Claude Code transcript as Claude Code writes it: one JSON object a line.
function transcript(cwd, id, prompt, reply) {
  const at = new Date().toISOString();
  const user = {
    parentUuid: null,
    isSidechain: false,
    userType: "external",
    cwd,
    sessionId: id,
    version: "2.0.14",
    type: "user",
    message: {role: "user", content: prompt},
    uuid: randomUUID(),
    timestamp: at,
  };
  const assistant = {
    parentUuid: user.uuid,
    isSidechain: false,
    userType: "external",
    cwd,
    sessionId: id,
    version: "2.0.14",
    type: "assistant",
    message: {
      id: "msg_01",
      type: "message",
      role: "assistant",
      model: "claude-sonnet-4-5",
      content: [{type: "text", text: reply}],
      stop_reason: "end_turn",
      usage: {input_tokens: 12, output_tokens: 30},
    },
    uuid: randomUUID(),
    timestamp: at,
  };
  return JSON.stringify(user) + "\n" + JSON.stringify(assistant) + "\n";
}

// Two closed Claude sessions in the desktop's saved state, their conversations
// in Claude Code's projects folder, and a stand-in `claude` that just waits, so
// a reopened session has a program to run and nothing leaves the machine.
function seed() {
  const claude = join(folder.dir, "bin", "claude");
  mkdirSync(join(folder.dir, "bin"));
  writeFileSync(claude, "#!/bin/sh\nexec sleep 600\n");
  chmodSync(claude, 0o755);
  const texts = {
    payments: ["Make the payment endpoint safe to retry", paymentsReply],
    docs: ["Write the getting-started page", "The page walks through install, first run and a tour."],
  };
  const recent = [];
  for (const [key, p] of Object.entries(past)) {
    const cwd = join(folder.dir, p.folder);
    mkdirSync(cwd);
    const project = join(folder.home, ".claude", "projects", cwd.replace(/[^a-zA-Z0-9]/g, "-"));
    mkdirSync(project, {recursive: true});
    const file = join(project, `${p.id}.jsonl`);
    writeFileSync(file, transcript(cwd, p.id, ...texts[key]));
    const t = nowSecs() - p.agoSecs;
    utimesSync(file, t, t);
    recent.push({id: p.id, title: p.title, title_source: "manual", cwd, closed_at: t, agent: true});
  }
  const state = {settings: {claude_path: claude, auto_titles: false}, sessions: [], recent, active: null};
  writeFileSync(join(folder.home, "sessions.json"), JSON.stringify(state, null, 2));
}

const listed = async () => (await desktop.session("list")).sessions;
const historyIds = async () => (await desktop.session("history")).entries.map((e) => e.id);
const sidebar = () => page.getByRole("complementary", {name: "Sidebar"});
const pastList = () => sidebar().getByRole("region", {name: "Past sessions"});
const panel = () => page.getByRole("dialog", {name: "Sessions"});

before(async () => {
  folder = testFolder();
  seed();
  desktop = await startDesktop(folder, {env: {CLAUDE_CONFIG_DIR: join(folder.home, ".claude")}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

test("past sessions show up under Past and on the start page, newest first, with the time since", async () => {
  const rows = pastList().getByRole("button", {name: /^Reopen /});
  await eventually(() => rows.count(), (n) => n === 2, {what: "two past sessions"});
  assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))), [
    "Reopen docs site",
    "Reopen payments refactor",
  ]);
  assert.match(await pastList().innerText(), /Past\s*· 2/);
  const docs = pastList().getByRole("button", {name: "Reopen docs site"});
  assert.match(await docs.innerText(), /2 h ago/);
  assert.match(await docs.innerText(), /Write the getting-started page/);
  assert.match(await docs.getAttribute("title"), /\/site · reopen it$/);
  assert.match(await pastList().getByRole("button", {name: "Reopen payments refactor"}).innerText(), /3 days ago/);

  const start = page.getByRole("list", {name: "Recent sessions"}).getByRole("button");
  assert.equal(await start.count(), 2);
  assert.match(await start.first().innerText(), /docs site/);
  assert.deepEqual(problems, []);
});

test("the sessions panel lists the open shell under Open and the past sessions under Recent, and filters", async () => {
  for (let i = 0; i < 2; i++) {
    await page.getByRole("button", {name: "More ways to start a session"}).click();
    await page.getByRole("menuitem", {name: /New shell/}).click();
    await eventually(() => page.getByRole("tab").count(), (n) => n === i + 1, {what: `${i + 1} tabs`});
  }
  const shells = (await listed()).map((s) => s.id);
  assert.equal(shells.length, 2);
  await page.getByRole("tab").first().hover();
  await page.getByRole("tab").first().getByRole("button", {name: /^Close /}).click();
  const [left] = await eventually(listed, (s) => s.length === 1 && shells.includes(s[0].id), {what: "one shell left"});
  await eventually(() => page.getByRole("tab").count(), (n) => n === 1, {what: "one tab"});
  // The host keeps no history of shells: the closed one is not among the past sessions.
  assert.deepEqual(
    (await historyIds()).filter((id) => shells.includes(id)),
    [left.id],
  );

  await page.keyboard.press("Control+Shift+KeyO");
  await panel().waitFor();
  const field = panel().getByRole("textbox", {name: "Search sessions by name, folder or prompt"});
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);
  const open = panel().getByRole("group", {name: "Open"}).getByRole("option");
  const recent = panel().getByRole("group", {name: "Recent"}).getByRole("option");
  await eventually(() => open.count(), (n) => n === 1, {what: "one open entry"});
  assert.match(await open.first().innerText(), /Open/);
  // A shell has no close button in the panel.
  assert.equal(await open.first().getByRole("button").count(), 0);
  assert.deepEqual(await recent.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))), [
    "docs site",
    "payments refactor",
  ]);

  await page.screenshot({path: shotPath("page-sessions-panel.png")});

  // Title, folder and first prompt all count; a query spanning none of them keeps nothing.
  for (const [query, want] of [
    ["PAYMENTS", ["payments refactor"]],
    ["/site", ["docs site"]],
    ["safe to retry", ["payments refactor"]],
  ]) {
    await field.fill(query);
    const options = panel().getByRole("option");
    await eventually(
      () => options.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label"))),
      (names) => JSON.stringify(names) === JSON.stringify(want),
      {what: `the entries for ${query}`},
    );
  }
  await field.fill("  nothing like it ");
  await panel().getByText("No sessions match “nothing like it”.").waitFor();
  assert.deepEqual(problems, []);
});

test("arrow keys and Enter in the panel reopen a past session in the host", async () => {
  const field = panel().getByRole("textbox", {name: "Search sessions by name, folder or prompt"});
  await field.fill("");
  const selected = () => panel().locator('[role="option"][aria-selected="true"]').getAttribute("aria-label");
  const shell = (await listed())[0];
  assert.equal(await selected(), shell.title);
  await field.press("ArrowDown");
  await field.press("ArrowDown");
  assert.equal(await selected(), "payments refactor");
  await field.press("ArrowDown");
  assert.equal(await selected(), "payments refactor");
  await field.press("ArrowUp");
  assert.equal(await selected(), "docs site");
  assert.equal(await field.getAttribute("aria-activedescendant"), `sessions-panel-${past.docs.id}`);
  await field.press("Enter");
  await panel().waitFor({state: "detached"});
  await eventually(listed, (s) => s.some((x) => x.id === past.docs.id), {what: "docs site open in the host"});
  await page.getByRole("tab", {name: /docs site/}).waitFor();
  assert.equal(await page.getByRole("tab", {name: /docs site/}).getAttribute("aria-selected"), "true");
  // Open now, it has left Past.
  const rows = pastList().getByRole("button", {name: /^Reopen /});
  await eventually(() => rows.count(), (n) => n === 1, {what: "one past session"});
  assert.deepEqual(problems, []);
});

test("a reopened session closed again is back under Past; removing it from history forgets it in the host", async () => {
  await page.getByRole("tab", {name: /docs site/}).getByRole("button", {name: "Close docs site"}).click();
  await eventually(listed, (s) => !s.some((x) => x.id === past.docs.id), {what: "docs site closed"});
  await pastList().getByRole("button", {name: "Reopen docs site"}).waitFor();
  assert.match(await pastList().innerText(), /Past\s*· 2/);

  await page.keyboard.press("Control+Shift+KeyO");
  await panel().getByRole("option", {name: "docs site"}).hover();
  await panel().getByRole("button", {name: "Remove docs site from history"}).click();
  await eventually(historyIds, (ids) => !ids.includes(past.docs.id), {what: "docs site forgotten"});
  await panel().getByRole("option", {name: "docs site"}).waitFor({state: "detached"});
  assert.ok((await historyIds()).includes(past.payments.id));
  await page.keyboard.press("Escape");
  await panel().waitFor({state: "detached"});
  await pastList().getByRole("button", {name: "Reopen docs site"}).waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});

test("while the host cannot read the history, the last answer stays shown, and with none the list is empty", async () => {
  const failing = (route) => {
    if (route.request().postDataJSON()?.name !== "history") return route.continue();
    const body = JSON.stringify({ok: false, error: "history unavailable"});
    return route.fulfill({status: 200, contentType: "application/json", body});
  };
  await page.route("**/invoke/session", failing);
  try {
    await page.reload();
    await pastList().getByRole("button", {name: "Reopen payments refactor"}).waitFor();
    assert.match(await pastList().innerText(), /Past\s*· 1/);

    await page.evaluate(() => localStorage.removeItem("tr.history.last"));
    await page.reload();
    await pastList().getByText("Sessions you close show up here, ready to reopen.").waitFor();
  } finally {
    await page.unroute("**/invoke/session", failing);
  }
  // The next change of the open sessions reads the history again.
  await page.getByRole("tab").first().waitFor();
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menuitem", {name: /New shell/}).click();
  await pastList().getByRole("button", {name: "Reopen payments refactor"}).waitFor();
  assert.deepEqual(problems, []);
});

test("the search inside past chats finds a conversation by its words, marks them, and reopens it", async () => {
  const field = pastList().getByRole("textbox", {name: "Search inside past chats"});
  await field.fill("zebra crossing");
  await pastList().getByText("No past session mentions “zebra crossing”.").waitFor();

  await field.fill("  idempotency ");
  await pastList().getByRole("status").filter({hasText: "1 session mentions “idempotency”"}).waitFor();
  const hit = pastList().getByRole("list", {name: "Sessions that mention it"}).getByRole("button");
  assert.equal(await hit.count(), 1);
  assert.equal(await hit.getAttribute("aria-label"), "Reopen payments refactor");
  assert.match(await hit.getAttribute("title"), /^payments refactor · .*\/shop · reopen it$/);
  assert.equal(await hit.locator("mark").innerText(), "Idempotency");
  assert.match(await hit.innerText(), /Agent: Erledigt 🔑🔒 — jede Zahlung trägt jetzt einen Idempotency-Key/);
  await page.screenshot({path: shotPath("page-history.png")});

  await hit.click();
  const open = (s) => s.some((x) => x.id === past.payments.id);
  await eventually(listed, open, {what: "payments refactor open in the host"});
  await page.getByRole("tab", {name: /payments refactor/}).waitFor();

  // Escape empties the field and the past list returns.
  await field.press("Escape");
  assert.equal(await field.inputValue(), "");
  await pastList().getByText("Sessions you close show up here, ready to reopen.").waitFor();
  assert.deepEqual(problems, []);
});
