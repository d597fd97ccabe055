// One scheduled session end to end, in each mode of agent tabs: the desktop starts an agent
// tab with the real Claude Code at the schedule's time, the prompt reaches the (fake) model
// service (in a terminal tab, typed and entered as a person would), and the tab is closed
// once it has been idle for its minute. The desktop ticks every 250 ms and its minute lasts
// 8 s.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {mkdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const program = claudeCodeProgram();
const skip = program ? false : "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
const key = "sk-ant-test-0123456789abcdefghij";
const minute = 8000;

let folder, desktop, model, work;

const promptReached = (prompt) =>
  model.requests.some((body) =>
    (body.messages ?? []).some(
      (m) =>
        m.role === "user" &&
        (typeof m.content === "string" ? m.content : JSON.stringify(m.content ?? "")).includes(prompt),
    ),
  );

before(async () => {
  if (skip) return;
  model = await fakeModel(async (body) =>
    Array.isArray(body.tools) && body.tools.length > 0
      ? {blocks: [{type: "text", text: "Checked."}]}
      : {blocks: [{type: "text", text: "Scheduled"}]},
  );
  folder = testFolder("tr-page-schedule-real-");
  work = join(folder.dir, "work");
  mkdirSync(work);
  claudeUser(folder.home, key, work);
  writeFileSync(join(folder.home, "trusted-folders.json"), JSON.stringify([work]));
  desktop = await startDesktop(folder, {
    env: {
      ANTHROPIC_BASE_URL: model.baseUrl,
      ANTHROPIC_API_KEY: key,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
      TR_TEST_INTERVALS: `schedule_tick=250,schedule_minute=${minute}`,
    },
  });
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...settings, claude_path: program, permissions: "shadow"}});
});

after(async () => {
  await desktop?.stop();
  await model?.close();
  await folder?.remove();
});

for (const mode of ["chat", "terminal"]) {
  const name = `a scheduled ${mode} tab starts at its time, its prompt reaches the model and it closes after its idle minute`;
  test(name, {skip}, async () => {
    const prompt = `Check the scheduled run in a ${mode} tab`;
    const {settings} = await desktop.session("list");
    await desktop.session("set_settings", {settings: {...settings, mode}});
    const at = new Date(Date.now() + 4000);
    at.setMilliseconds(0);
    const added = await desktop.invoke("schedule_add", {
      prompt,
      cwd: work,
      start_at: at.toISOString(),
      idle_minutes: 1,
      repeat: "once",
      time_of_day: null,
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    const schedule = async () => (await desktop.invoke("schedule_list")).value.find((s) => s.id === added.value.id);

    const tabs = await eventually(
      async () => (await desktop.session("list")).sessions,
      (l) => l.length === 1,
      {ms: 45000, every: 250, what: "the scheduled tab"},
    );
    const opened = Date.now();
    assert.ok(opened >= at.getTime(), `opened ${new Date(opened).toISOString()} before ${at.toISOString()}`);
    assert.equal(tabs[0].cwd, work);
    // The schedule names its tab once the manager has made it.
    const running = await eventually(schedule, (s) => s.session_id !== null, {what: "the schedule's tab"});
    assert.equal(running.state, "running");
    assert.equal(running.session_id, tabs[0].id);
    assert.equal(running.runs, 1);

    await eventually(async () => promptReached(prompt), (ok) => ok, {ms: 60000, what: "the prompt at the model service"});
    const done = await eventually(schedule, (s) => s.state === "done", {ms: 150000, every: 250, what: "the idle close"});
    // A once-schedule that ends keeps its note: nothing went wrong.
    assert.equal(done.note, null);
    assert.ok(Date.now() - opened >= minute, "closed before a minute of idle");
    assert.deepEqual((await desktop.session("list")).sessions, []);
  });
}
