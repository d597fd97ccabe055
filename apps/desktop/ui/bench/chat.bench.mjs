// Scrolling a long chat in the real page. The real Claude Code, against a fake
// model service, works through one turn of about a hundred rounds of parallel
// Read calls with markdown notes between them, until the
// session's chat log holds 2,000 items; the page then scrolls from the bottom
// to the top, drawing earlier items through "Show earlier", and back down.
// Prints frame rate, the longest frames and the long tasks of both passes.
//   TR_BIN_DIR=build/ci/bin apps/desktop/ui/bench/run apps/desktop/ui/bench/chat.bench.mjs [items]
import {mkdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {startDesktop, eventually, testFolder} from "../tests/browser/support/desktop.mjs";
import {launch, watchedPage} from "../tests/browser/support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "../tests/browser/support/fake-model.mjs";

const target = Number(process.argv[2] ?? 2000);
const perRound = 9; // tool calls per round: each gives a tool_use and a tool_result, plus one note
const program = claudeCodeProgram();
if (!program) {
  console.log("skipped: Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)");
  process.exit(0);
}
const key = "sk-ant-test-0123456789abcdefghij";

const folder = testFolder("tr-bench-chat-");
const work = join(folder.dir, "work");
mkdirSync(join(work, "src"), {recursive: true});
for (let i = 0; i < perRound; i++)
  writeFileSync(join(work, "src", `m${i}.ts`), `// module ${i}\nexport function f${i}(x: number): number {\n  return x * ${i};\n}\n`);

const note = (round) =>
  round % 5 === 0
    ? `### Round ${round}\n\nChecked the modules so far:\n\n- \`src/m1.ts\` multiplies\n- nothing is exported twice\n\n\`\`\`ts\nexport function f${round}(x: number): number {\n  return x * ${round};\n}\n\`\`\``
    : `Round ${round}: reading the next modules and searching for **callers** of \`f${round % perRound}\`.`;

// This build of Claude Code offers Read among its tools that need no permission.
function toolCall(round, i) {
  return {type: "tool_use", id: `toolu_${round}_${i}`, name: "Read", input: {file_path: join(work, "src", `m${i}.ts`)}};
}

// One turn: rounds of tool calls until the log is long enough, then a closing reply.
// Claude Code sends a turn's replies back as one assistant message: rounds are counted by tool calls.
function answer(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Bench"}]};
  let calls = 0;
  for (const m of body.messages ?? [])
    if (m.role === "assistant" && Array.isArray(m.content)) calls += m.content.filter((c) => c.type === "tool_use").length;
  const round = Math.floor(calls / perRound);
  if (1 + round * (1 + 2 * perRound) + 2 >= target) return {blocks: [{type: "text", text: "All modules checked."}]};
  const blocks = [{type: "text", text: note(round)}];
  for (let i = 0; i < perRound; i++) blocks.push(toolCall(round, i));
  return {blocks, stop_reason: "tool_use"};
}

const model = await fakeModel(answer);
claudeUser(folder.home, key, work);
const desktop = await startDesktop(folder, {
  env: {ANTHROPIC_BASE_URL: model.baseUrl, ANTHROPIC_API_KEY: key, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1"},
});
let browser;
try {
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...settings, mode: "chat", claude_path: program, permissions: "shadow"}});
  const {session} = await desktop.session("create_agent", {cwd: work, agent: null});
  const id = session.id;
  await eventually(async () => (await desktop.session("list")).sessions.find((s) => s.id === id)?.status, (s) => s === "ready", {
    ms: 60000,
    what: "the session is ready",
  });
  const started = Date.now();
  await desktop.session("send", {id, text: "check every module"});
  const count = async () => (await desktop.session("chat_log", {id, full: true})).items.length;
  const items = await eventually(count, (n) => n >= target, {ms: 400000, every: 500, what: `${target} items`});
  console.log(`${target} items after ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await eventually(async () => (await desktop.session("list")).sessions.find((s) => s.id === id)?.status, (s) => s === "ready", {
    ms: 60000,
    what: "the turn ends",
  });
  console.log(`chat log: ${items} items from the real Claude Code in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  browser = await launch();
  const {page, problems} = await watchedPage(browser, {viewport: {width: 1200, height: 800}});
  const opened = Date.now();
  await page.goto(desktop.pageUrl);
  await page.locator(".chat-row").nth(5).waitFor({timeout: 30000});
  await page.getByRole("button", {name: /^Show earlier/}).waitFor();
  console.log(`first draw of the last 150 items: ${Date.now() - opened} ms after the page was opened (${await page.locator(".chat-row").count()} rows)`);

  // Both passes run inside the page, one scroll step per frame, as a wheel would.
  const results = await page.evaluate(async () => {
    const list = document.querySelector(".chat-list");
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const longTasks = [];
    const observer = new PerformanceObserver((l) => {
      for (const e of l.getEntries()) longTasks.push(e.duration);
    });
    observer.observe({type: "longtask", buffered: false});
    async function pass(step, done, act) {
      const frames = [];
      longTasks.length = 0;
      let last = await frame();
      const start = last;
      let clicks = 0;
      const slow = [];
      while (!done()) {
        const clicked = act ? act() : false;
        if (clicked) clicks++;
        list.scrollBy(0, step);
        const t = await frame();
        if (t - last > 50) slow.push(`${(t - last).toFixed(0)} ms${clicked ? ` at click ${clicks}` : ""}`);
        frames.push(t - last);
        last = t;
        if (t - start > 120000) break;
      }
      const sorted = [...frames].sort((a, b) => a - b);
      const ms = last - start;
      return {
        frames: frames.length,
        seconds: ms / 1000,
        fps: frames.length / (ms / 1000),
        p95: sorted[Math.floor(sorted.length * 0.95)] ?? 0,
        longest: sorted[sorted.length - 1] ?? 0,
        over50: frames.filter((f) => f > 50).length,
        longTasks: longTasks.length,
        longTaskMs: longTasks.reduce((a, b) => a + b, 0),
        longestTask: Math.max(0, ...longTasks),
        clicks,
        slow,
        rows: document.querySelectorAll(".chat-row").length,
      };
    }
    const earlier = () => document.querySelector(".chat-earlier");
    const up = await pass(
      -120,
      () => list.scrollTop === 0 && !earlier(),
      () => {
        const b = earlier();
        if (b && list.scrollTop < 400) {
          b.click();
          return true;
        }
        return false;
      },
    );
    const down = await pass(120, () => list.scrollTop + list.clientHeight >= list.scrollHeight - 1);
    observer.disconnect();
    return {up, down};
  });
  const line = (name, r) =>
    `${name}: ${r.frames} frames in ${r.seconds.toFixed(1)} s = ${r.fps.toFixed(1)} fps; p95 frame ${r.p95.toFixed(1)} ms, ` +
    `longest ${r.longest.toFixed(1)} ms, ${r.over50} frames over 50 ms; long tasks ${r.longTasks} ` +
    `(${r.longTaskMs.toFixed(0)} ms in all, longest ${r.longestTask.toFixed(0)} ms); ${r.clicks} "Show earlier" clicks; ${r.rows} rows drawn` +
    (r.slow.length ? `\n  frames over 50 ms: ${r.slow.join(", ")}` : "");
  console.log(line("bottom to top", results.up));
  console.log(line("top to bottom", results.down));
  if (problems.length) console.log("page problems:", problems);
} finally {
  await browser?.close();
  await desktop.stop();
  await model.close();
  folder.remove();
}
