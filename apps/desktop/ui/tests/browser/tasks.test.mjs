// The tasks view in headless Chromium against `tr serve`, with a fake model
// service answering the planner and the reflector. Every change made on the
// page is read back from the store through the `tr` command line.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile, spawn} from "node:child_process";
import {mkdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {fileURLToPath} from "node:url";
import {promisify} from "node:util";
import {eventually, homeEnv, program, servingPort, stopProcess, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {fakeModel} from "./support/fake-model.mjs";

const run = promisify(execFile);
const dist = fileURLToPath(new URL("../../../dist", import.meta.url));

const plan = {
  tasks: [
    {key: "pick_theme", title: "Pick a theme", description: "", parent: "", depends_on: [],
      acceptance_criteria: ["The theme is installed"], estimate_minutes: 30},
    {key: "add_products", title: "Add the products", description: "", parent: "", depends_on: [],
      acceptance_criteria: ["Ten products are listed"], estimate_minutes: 60},
    {key: "set_up_payments", title: "Set up payments", description: "", parent: "", depends_on: [],
      acceptance_criteria: ["A test order goes through"], estimate_minutes: 45},
    {key: "write_policies", title: "Write the policies", description: "", parent: "", depends_on: [],
      acceptance_criteria: ["The refund policy is published"], estimate_minutes: 20},
  ],
};
// A goal whose first plan comes back empty, and then planned.
const fence = {
  tasks: [
    {key: "buy_paint", title: "Buy the paint", description: "", parent: "", depends_on: [],
      acceptance_criteria: ["Two tins are in the shed"], estimate_minutes: 40},
    {key: "paint", title: "Paint both sides", description: "", parent: "", depends_on: ["buy_paint"],
      acceptance_criteria: ["No bare wood shows"], estimate_minutes: 180},
  ],
};
// What the reflector proposes, one per reflection, in turn.
const lessons = [
  {trigger: "testing the checkout", guidance: "Use the test card 4242 4242 4242 4242.", scope: "site",
    scope_value: "shop.example.com", confidence: 0.6},
  {trigger: "a payment step fails twice", guidance: "Check the provider's test mode first.", scope: "global",
    scope_value: "", confidence: 0.5},
];

let folder, model, server, env, base, browser, page, problems, context;

// One `tr` command line; its standard output.
async function tr(...args) {
  const {stdout} = await run(program(), ["tr", ...args], {env});
  return stdout;
}
const nextTasks = async () => JSON.parse(await tr("next", "--json", "-n", "20"));
// A task's status as `tr show` marks it on its first line.
const marks = {"○": "todo", "◐": "in_progress", "⊘": "blocked", "●": "done"};
const stored = async (id) => marks[(await tr("show", id)).trim()[0]];
const taskId = async (title) => {
  const t = (await nextTasks()).find((x) => x.title === title);
  assert.ok(t, `no open task ${title}`);
  return t.id;
};

before(async () => {
  folder = testFolder("tr-tasks-");
  writeFileSync(join(folder.home, "config.toml"), '[llm]\nmode = "claude"\n');
  let reflections = 0;
  let fencePlans = 0;
  model = await fakeModel((body) => {
    const props = body.output_config?.format?.schema?.properties ?? {};
    const forFence = JSON.stringify(body.messages ?? []).includes("Repaint the fence");
    const answer = !props.tasks
      ? {patterns: [lessons[reflections++ % lessons.length]]}
      : !forFence
        ? plan
        : fencePlans++ === 0
          ? {tasks: []}
          : fence;
    return {blocks: [{type: "text", text: JSON.stringify(answer)}]};
  });
  env = homeEnv(folder.home, join(folder.dir, "run"), {
    ANTHROPIC_API_KEY: "sk-test-not-a-key",
    TR_ANTHROPIC_BASE_URL: model.baseUrl,
  });
  server = spawn(program(), ["tr", "serve", "--port", "0", "--static", dist, "--no-sync"], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const port = await servingPort(server);
  base = `http://127.0.0.1:${port}`;
  browser = await launch();
  context = await browser.newContext({viewport: {width: 390, height: 844}});
  // The page's actions in the order it sends them, and a speech recogniser
  // that hears two results, so that dictation is deterministic.
  await context.addInitScript(() => {
    window.__actions = [];
    const send = window.fetch.bind(window);
    window.fetch = (url, init) => {
      if (String(url).startsWith("/api/")) window.__actions.push(String(url).slice(5));
      return send(url, init);
    };
    window.SpeechRecognition = class {
      start() {
        setTimeout(() => {
          const results = [[{transcript: "Open a"}], [{transcript: "plant shop"}]];
          this.onresult?.({results});
          this.onend?.();
        }, 50);
      }
      stop() {
        this.onend?.();
      }
    };
  });
  ({page, problems} = await watchedPage(context));
  await page.goto(base + "/");
});

after(async () => {
  await browser?.close();
  await stopProcess(server);
  await model?.close();
  await folder?.remove();
});

const tab = (name) => page.getByRole("tab", {name: new RegExp(`^${name}`)});

test("the view has its header and four tabs, and Devices says when sync is not running", async () => {
  await page.getByRole("heading", {name: "Tallowreach"}).waitFor();
  const names = await page.getByRole("tab").allInnerTexts();
  assert.deepEqual(names, ["Today", "Patterns", "Tests", "Devices"]);
  await page.getByText("Nothing to do. Add a goal above.").waitFor();
  await tab("Devices").click();
  await page.getByRole("alert").getByText("sync is not running").waitFor();
  assert.equal(await tab("Devices").getAttribute("aria-selected"), "true");
  await tab("Tests").click();
  await page.getByText("No test runs yet. Run tr test on your computer to see results here.").waitFor();
  await tab("Patterns").click();
  await page.getByText("No new patterns to review.").waitFor();
  assert.equal(await page.getByText("Offline").count(), 0);
  await context.setOffline(true);
  await page.getByText("Offline", {exact: true}).waitFor();
  await context.setOffline(false);
  await page.getByText("Offline", {exact: true}).waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});

test("a goal added in Today is stored, planned by the model and its tasks listed", async () => {
  await tab("Today").click();
  await page.getByRole("button", {name: "Dictate"}).click();
  const field = page.getByRole("textbox", {name: "New goal"});
  await eventually(() => field.inputValue(), (v) => v === "Open a plant shop", {what: "the dictated text"});
  assert.equal(await page.getByRole("button", {name: "Dictate"}).getAttribute("aria-pressed"), "false");
  await page.getByRole("button", {name: "Add", exact: true}).click();
  await page.getByText("Planned 4 tasks for “Open a plant shop”").waitFor();
  assert.equal(await field.inputValue(), "");
  for (const t of plan.tasks) await page.getByText(t.title, {exact: true}).waitFor();
  await page.getByText("Open a plant shop · ~30 min").waitFor();

  const listed = await tr("list", "--all");
  assert.match(listed, /Open a plant shop/);
  const open = await nextTasks();
  assert.deepEqual(open.map((t) => t.title).sort(), plan.tasks.map((t) => t.title).sort());
  // The job line goes after five seconds.
  await page.getByText("Planned 4 tasks for “Open a plant shop”").waitFor({state: "detached", timeout: 10000});
  await page.screenshot({path: shotPath("page-tasks.png")});
  assert.deepEqual(problems, []);
});

test("Mark done and Mark blocked are stored, and a swipe acts only past its threshold", async () => {
  const row = (title) => page.getByRole("listitem").filter({hasText: title});
  const done = await taskId("Pick a theme");
  await row("Pick a theme").getByRole("button", {name: "Mark done"}).click();
  await row("Pick a theme").waitFor({state: "detached"});
  assert.equal(await stored(done), "done");

  // Swipes start on the row's text, not on its buttons.
  // The half behind the row names what releasing does.
  const swipe = async (title, dx, under) => {
    const box = await row(title).locator(".today-text").boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + 20, y);
    await page.mouse.down();
    await page.mouse.move(box.x + 20 + dx, y, {steps: 8});
    assert.equal(await row(title).locator(".swipe-under").innerText(), under);
    await page.mouse.up();
  };
  // The page sends its action while handling the release, so it is counted by then.
  const changes = () => page.evaluate(() => window.__actions.filter((n) => n === "complete_task" || n === "set_status").length);
  const before = await changes();
  await swipe("Add the products", 60, "Done");
  assert.equal(await changes(), before);
  const products = await taskId("Add the products");
  assert.equal(await stored(products), "todo");
  await swipe("Add the products", 90, "Done");
  await row("Add the products").waitFor({state: "detached"});
  assert.equal(await stored(products), "done");

  const policies = await taskId("Write the policies");
  await swipe("Write the policies", -90, "Blocked");
  await row("Write the policies").waitFor({state: "detached"});
  assert.equal(await stored(policies), "blocked");
  assert.deepEqual(problems, []);
});

test("a pattern learned from a failed attempt is approved in the inbox and stored as approved", async () => {
  // The way users get one: the reflector learns it when an attempt fails with notes.
  const payments = await taskId("Set up payments");
  await tr("done", payments, "--result", "fail", "--notes", "The checkout refused the card");
  assert.match(await tr("patterns", "inbox"), /testing the checkout/);

  await tab("Patterns").click();
  await tab("Patterns").getByLabel("1 to review").waitFor();
  const card = page.getByRole("article", {name: "When testing the checkout"});
  await card.getByText("Use the test card 4242 4242 4242 4242.").waitFor();
  await card.getByText("site: shop.example.com · 60% confidence · learned").waitFor();
  await page.getByRole("heading", {name: "Pattern inbox (1)"}).waitFor();
  await card.getByRole("button", {name: "Approve"}).click();
  await page.getByRole("heading", {name: "Approved (1)"}).waitFor();
  await page.getByText("When testing the checkout: Use the test card 4242 4242 4242 4242.").waitFor();
  await page.getByText("No new patterns to review.").waitFor();
  await tab("Patterns").getByLabel(/to review/).waitFor({state: "detached"});
  assert.match(await tr("patterns", "list"), /\(approved, [\d.]+\) When testing the checkout:/);
  assert.doesNotMatch(await tr("patterns", "inbox"), /testing the checkout/);

  // Done on the second attempt: the reflector learns again, and Today says so.
  await tab("Today").click();
  await page.getByRole("listitem").filter({hasText: "Set up payments"}).getByRole("button", {name: "Mark done"}).click();
  await page.getByText("Learned: a payment step fails twice").waitFor();
  assert.equal(await stored(payments), "done");
  assert.match(await tr("patterns", "inbox"), /a payment step fails twice/);
  await page.getByText("Learned: a payment step fails twice").waitFor({state: "detached", timeout: 8000});
  assert.deepEqual(problems, []);
});

test("a pattern edited in the inbox is stored with its new text, and a deleted one is gone", async () => {
  await tab("Patterns").click();
  const card = page.getByRole("article", {name: "When a payment step fails twice"});
  await card.getByRole("button", {name: "Edit"}).click();
  const form = page.getByRole("form", {name: "Edit a payment step fails twice"});
  await form.getByRole("textbox", {name: "Guidance"}).fill("Switch the provider to test mode first.");
  await form.getByRole("button", {name: "Save"}).click();
  await form.waitFor({state: "detached"});
  assert.match(await tr("patterns", "list"), /When a payment step fails twice: Switch the provider to test mode first\./);

  const approved = page.getByRole("listitem").filter({hasText: "When testing the checkout"});
  await approved.getByRole("button", {name: "Delete pattern"}).click();
  await approved.waitFor({state: "detached"});
  assert.doesNotMatch(await tr("patterns", "list", "--all"), /testing the checkout/);
  assert.deepEqual(problems, []);
});

test("a recorded test run shows its card, and its screenshot full screen", async () => {
  // A run as the web test runner records it: a screenshot under the home's
  // screenshots folder and a row of the store's test_runs table.
  const shots = join(folder.home, "screenshots", "run-1");
  mkdirSync(shots, {recursive: true});
  const shot = join(shots, "step-2.png");
  const painter = await context.newPage();
  await painter.setContent('<body style="margin:0;background:#2a7"><h1 style="color:#fff">Checkout</h1></body>');
  await painter.screenshot({path: shot});
  await painter.close();
  const outcome = {
    steps: [
      {index: 0, command: "open", target: "/", value: "", ok: true, error: null, ms: 40},
      {index: 1, command: "click", target: "#pay", value: "", ok: false, error: "element not found", ms: 5000},
    ],
    passed: false,
    console_errors: ["TypeError: x is undefined", "404 /api/cart"],
    network_failures: ["GET /api/cart 404"],
    screenshots: [shot],
    final_url: "https://shop.example.com/checkout",
    title: "Checkout",
    log: [],
  };
  const visual = {verdict: "issues", issues: ["the pay button is hidden"]};
  const q = (s) => "'" + String(s).replaceAll("'", "''") + "'";
  const sql = `INSERT INTO test_runs (id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id,
    created_at) VALUES ('run-1', 'https://shop.example.com/checkout', 'paying works', 'Checkout pays', 'fail', NULL, NULL,
    ${q(JSON.stringify(outcome))}, ${q(JSON.stringify(visual))}, (SELECT max(id) FROM episodes), '2026-03-04 10:20:00+00:00');`;
  await run("sqlite3", ["-cmd", ".timeout 5000", join(folder.home, "tallowreach.db"), sql]);

  await tab("Tests").click();
  const card = page.getByRole("article", {name: "Checkout pays"});
  await card.getByText("FAIL", {exact: true}).waitFor();
  await card.getByText("https://shop.example.com/checkout").waitFor();
  await card.getByText("click #pay: element not found").waitFor();
  await card.getByText("2 console errors · 1 failed request").waitFor();
  await card.getByText("Visual check: issues — the pay button is hidden").waitFor();
  await card.locator(".thumb img").waitFor();
  await page.screenshot({path: shotPath("page-tasks-tests.png")});
  await card.getByRole("button", {name: "Show the screenshot"}).click();
  const full = page.getByRole("dialog", {name: "Screenshot"});
  await full.waitFor();
  assert.match(await full.locator("img").getAttribute("src"), /^data:image\/png;base64,/);
  await full.click();
  await full.waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});

test("an action with a wrong token is refused as forbidden", async () => {
  const res = await fetch(`${base}/api/status`, {
    method: "POST",
    headers: {"content-type": "application/json", "x-tr-token": "0".repeat(32)},
    body: "{}",
  });
  assert.equal(res.status, 403);
  assert.deepEqual(await res.json(), {ok: false, error: "forbidden"});
});

test("a plan that fails says so and is planned on Retry", async () => {
  await tab("Today").click();
  const field = page.getByRole("textbox", {name: "New goal"});
  await field.fill("  Repaint the fence ");
  await field.press("Enter");
  const job = page.getByRole("status").filter({hasText: "Repaint the fence"});
  // The model's refusal comes back as the router's failure, over more than one line.
  await job.getByText(/^Couldn't plan “Repaint the fence” yet: [\s\S]*plan has no tasks$/).waitFor();
  assert.match(await tr("list", "--all"), /Repaint the fence/);
  await job.getByRole("button", {name: "Retry"}).click();
  await page.getByText("Planned 2 tasks for “Repaint the fence”").waitFor();
  await page.getByText("Buy the paint", {exact: true}).waitFor();
  assert.ok((await nextTasks()).some((t) => t.title === "Buy the paint"));
  assert.deepEqual(problems, []);
});

test("without speech recognition in the browser there is no dictation button", async () => {
  const bare = await browser.newContext({viewport: {width: 390, height: 844}});
  await bare.addInitScript(() => {
    delete window.SpeechRecognition;
    delete window.webkitSpeechRecognition;
  });
  const {page: other, problems: seen} = await watchedPage(bare);
  await other.goto(base + "/");
  await other.getByRole("textbox", {name: "New goal"}).waitFor();
  assert.equal(await other.getByRole("button", {name: "Dictate"}).count(), 0);
  await bare.close();
  assert.deepEqual(seen, []);
});
