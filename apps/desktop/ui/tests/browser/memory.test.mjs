// The memory views in the real page against a running desktop: the knowledge
// overview of a ledger with a learning of every kind (recorded by `tr memory
// record`), the two reuse settings changed and read back through
// `memory_settings`, the token-use report of a transcript that the real Claude
// Code wrote against a fake model service, with the tab's title and folder, the
// three usage widgets, and the overview read again when a tab's turn ends.
// Leaves screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {eventually, homeEnv, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const program = claudeCodeProgram();
const skip = program ? false : "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
const key = "sk-ant-test-0123456789abcdefghij";

let folder, desktop, model, browser, page, problems, work, env;

const learnings = [
  ["worked", "Run the linter before pushing", []],
  ["failed", "Mocking the clock in the scheduler tests", ["--why", "the tests then pass on broken code", "--instead", "use a fake time source"]],
  ["decision", "Keep one database file per workspace", []],
  ["environment", "The build needs ninja 1.11 or later", []],
  ["note", "The payments module is owned by the billing team", []],
];

// Every main-loop request answers with cache reads, as a warm conversation does.
async function answer(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Memory"}]};
  return {
    blocks: [{type: "text", text: "Measured."}],
    usage: {input_tokens: 40, cache_creation_input_tokens: 1200, cache_read_input_tokens: 18000, output_tokens: 12},
  };
}

const settings = () => page.getByRole("region", {name: "Settings", exact: true});

// A learning recorded in the project as an agent records it, through `tr memory record`.
function record(text, kind, ...extra) {
  execFileSync(join(process.env.TR_BIN_DIR, "tr"), ["memory", "record", text, "--kind", kind, ...extra], {
    cwd: work,
    env: homeEnv(folder.home, join(folder.dir, "run"), env),
  });
}

before(async () => {
  if (skip) return;
  model = await fakeModel(answer);
  folder = testFolder();
  work = join(folder.dir, "shop");
  mkdirSync(work);
  execFileSync("git", ["init", "-q", work]);
  env = {TR_AGENT_MEMORY_GRAPH: "off"};
  for (const [kind, text, extra] of learnings) record(text, kind, ...extra);
  claudeUser(folder.home, key, work);
  desktop = await startDesktop(folder, {
    env: {
      ...env,
      ANTHROPIC_BASE_URL: model.baseUrl,
      ANTHROPIC_API_KEY: key,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      TR_TEST_INTERVALS: "usage_fresh=2000",
    },
  });
  const list = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...list.settings, mode: "chat", claude_path: program}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1300, height: 900}}));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await model?.close();
  await folder?.remove();
});

test("the overview shows the ledger's learnings of every kind, its trust and its graph", {skip}, async () => {
  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Memory/}).click();
  await settings().getByRole("heading", {name: "What your agents have learned"}).waitFor();
  const tile = (name) => settings().getByRole("group", {name, exact: true});
  assert.match(await tile("Learnings").innerText(), /^Learnings\s+5\s+/);
  assert.match(await tile("Failures remembered").innerText(), /\b1\b/);
  assert.match(await settings().getByRole("group", {name: "Trust of Learnings"}).innerText(), /5 in total/);
  const chips = settings().getByRole("group", {name: "Show lessons"});
  for (const chip of ["All 5", "Worked 1", "Failed 1", "Decisions 1", "Environment 1", "Notes 1"])
    await chips.getByRole("button", {name: chip}).waitFor();
  // The graph: a project, lessons around it; filtering dims the other lessons.
  const graph = settings().getByRole("img", {name: "Knowledge graph"});
  const lessons = graph.locator("g.node.learning");
  assert.equal(await lessons.count(), 5);
  await chips.getByRole("button", {name: "Failed 1"}).click();
  const lit = await lessons.evaluateAll((gs) => gs.filter((g) => g.getAttribute("opacity") === "1").length);
  assert.equal(lit, 1);
  await graph.locator("g.node.failed").click();
  const card = settings().getByRole("dialog", {name: "Lesson"});
  await card.getByText("Why it failed: the tests then pass on broken code").waitFor();
  await card.getByText("Instead: use a fake time source").waitFor();
  await page.screenshot({path: shotPath("memory-overview.png"), fullPage: true});
  assert.deepEqual(problems, []);
});

test("the two reuse settings change through the view and read back through memory_settings", {skip}, async () => {
  const reuse = settings().getByRole("region", {name: "How agents reuse it"});
  await reuse.getByRole("radio", {name: "Offer"}).click();
  await reuse.getByText("Earlier answers are shown, but the search still runs.").waitFor();
  await reuse.getByRole("radio", {name: "Sonnet"}).click();
  await reuse.getByText("A balance of speed and care.").waitFor();
  const read = async () => {
    const r = await desktop.invoke("memory_settings");
    return [r.value.research_reuse.value, r.value.summary_model.value];
  };
  await eventually(read, (v) => v[0] === "offer" && v[1] === "sonnet", {what: "the saved reuse settings"});
});

test("the token report reads the transcript the real Claude Code wrote, and the widgets show it", {skip}, async () => {
  await settings().getByRole("button", {name: "Close settings"}).click();
  // The start page's strip and the sidebar's counter, before any session.
  const strip = page.getByRole("group", {name: "Usage today"});
  await strip.waitFor();
  assert.match(await strip.innerText(), /Tokens saved today/);
  assert.match(await strip.innerText(), /Active today\s+0m 00s/);
  await page.getByRole("complementary", {name: "Sidebar"}).getByText(/^0m 00s · \S+ saved today$/).waitFor();

  await page.getByRole("textbox", {name: "Start in folder"}).fill(work);
  await page.getByRole("textbox", {name: "Start in folder"}).press("Enter");
  await page.getByPlaceholder("Ask Claude…").waitFor({timeout: 60000}).catch(async (e) => {
    await page.screenshot({path: shotPath("memory-debug.png")});
    throw e;
  });
  const box = page.getByRole("textbox", {name: "Message"});
  await box.fill("how much does this cost");
  await box.press("Enter");
  await page.getByText("Measured.").waitFor({timeout: 60000});
  // The tab by the name the user gave it.
  const [tab] = (await desktop.session("list")).sessions;
  await desktop.session("rename", {id: tab.id, title: "Cost check"});
  // The host keeps its report for a while (2 s here): the widgets read it before the session ran.
  // Claude Code writes the prompt before the reply that carries the tokens.
  const context = async () => ((await desktop.invoke("usage")).value?.days ?? []).reduce((n, d) => n + d.context, 0);
  await eventually(context, (n) => n > 0, {
    ms: 90000,
    every: 250,
    what: "the transcript in the report",
  });

  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Usage/}).click();
  await settings().getByRole("heading", {name: "What the agents cost, and what Tallowreach saved"}).waitFor({timeout: 30000});
  const hit = settings().getByRole("group", {name: "Prompt cache hit rate", exact: true});
  // 18,000 of 19,240 tokens of context came from the cache.
  await eventually(() => hit.innerText(), (t) => /93\.6%/.test(t), {what: "the cache hit rate"});
  assert.match(await settings().getByRole("group", {name: "Requests per prompt", exact: true}).innerText(), /1 prompts?, \d+ requests/);
  // The tab's row names it by its title and its folder, not by the transcript's id and project folder.
  const row = settings().getByRole("table").getByRole("row").filter({hasText: "Cost check"});
  const cells = await row.getByRole("cell").allInnerTexts();
  assert.deepEqual(cells.slice(0, 2), ["Cost check", work]);
  assert.doesNotMatch(await settings().getByRole("table").innerText(), new RegExp(tab.id.slice(0, 8)));
  await settings().getByRole("img", {name: /^Context per day, /}).waitFor();
  await page.screenshot({path: shotPath("memory-usage.png"), fullPage: true});
  assert.deepEqual(problems, []);
});

test("what was learned during a turn shows in the open overview once the tab's turn ends", {skip}, async () => {
  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Memory/}).click();
  const tile = settings().getByRole("group", {name: "Learnings", exact: true});
  const shown = async () => Number(/^Learnings\s+(\d+)\s/.exec(await tile.innerText())?.[1]);
  const before = await eventually(shown, (n) => n > 0, {what: "the learnings counted"});
  const [tab] = (await desktop.session("list")).sessions;

  // A learning arrives, as an agent's hooks record it, and then a turn of the tab ends.
  record("Seed the test database before the API tests", "worked");
  await desktop.session("send", {id: tab.id, text: "how much does this cost"});
  const stored = async () => (await desktop.invoke("knowledge")).value.totals.learnings;
  await eventually(
    async () => [await shown(), await stored()],
    ([onPage, inLedger]) => inLedger > before && onPage === inLedger,
    {ms: 60000, what: "the overview with the new learning"},
  );
  await page.screenshot({path: shotPath("memory-after-turn.png"), fullPage: true});
  assert.deepEqual(problems, []);
});
