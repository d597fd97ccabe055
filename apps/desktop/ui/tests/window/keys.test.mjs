// The keyboard in the real desktop window, pressed with xdotool on the virtual
// display: Control alone and Alt reach the terminal tab's program, each
// application shortcut (Control+Shift) acts once, and an agent tab shows the
// real Claude Code's screen, against a fake model service, in the terminal's
// fonts. Leaves screenshots of the window in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync, spawnSync} from "node:child_process";
import {mkdirSync, symlinkSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";
import {shotPath} from "../browser/support/browser.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "../browser/support/fake-model.mjs";
import {windowSkip, xdotool} from "./support/window.mjs";

const skip = windowSkip(["xdotool", "import", "compare"]);
const program = claudeCodeProgram();
const key = "sk-ant-test-0123456789abcdefghij";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let folder, desktop, model, work, window;

const listed = () => desktop.session("list");
const screenOf = async (id) => (await desktop.session("pty_screen", {id})).text;

// Presses keys in the window, as a user would.
function press(...keys) {
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "--clearmodifiers", "--delay", "40", ...keys);
}
// Clicks into the shown terminal, which takes the keyboard before any key that follows.
function focusTerminal() {
  xdotool("mousemove", "--window", window, "700", "500");
  xdotool("click", "1");
}
function type(text) {
  xdotool("windowfocus", "--sync", window);
  xdotool("type", "--delay", "20", text);
}

// The active tab once the window's page has shown it; the page tells the host.
const activeOnce = (ok, what) => eventually(listed, (l) => ok(l), {ms: 20000, what});

// Waits until the tab's screen shows its shell prompt at the end.
const prompted = (id) =>
  eventually(() => screenOf(id), (t) => /tsh\$\s*$/.test(t.trimEnd() + " "), {ms: 20000, what: "the shell's prompt"});

// Runs a line in the active shell tab and waits for its output.
async function run(id, line, expect) {
  type(line);
  press("Return");
  return eventually(() => screenOf(id), (t) => expect.test(t), {ms: 15000, what: `the output of ${line}`});
}

// The window as a picture; the difference to another in pixels.
function shot(name) {
  const path = shotPath(name);
  execFileSync("import", ["-window", "root", path]);
  return path;
}
function differingPixels(a, b) {
  const r = spawnSync("compare", ["-metric", "AE", "-fuzz", "5%", a, b, "null:"], {encoding: "utf8"});
  return Number.parseFloat(r.stderr);
}

before(async () => {
  if (skip) return;
  model = await fakeModel(async (body) => {
    if (!Array.isArray(body.tools) || body.tools.length === 0) return {blocks: [{type: "text", text: "Keys"}]};
    const calls = (body.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === "tool_result");
    if (calls.length) return {blocks: [{type: "text", text: "Read it:\n\n┌─ box ─┐ ⎿ done ● ❯ next"}]};
    return {
      blocks: [
        {type: "text", text: "Reading the notes."},
        {type: "tool_use", id: "toolu_read", name: "Read", input: {file_path: join(work, "notes.txt")}},
      ],
      stop_reason: "tool_use",
    };
  });
  folder = testFolder("tr-window-keys-");
  work = join(folder.dir, "work");
  mkdirSync(work);
  writeFileSync(join(work, "notes.txt"), "box ─│┌┐└┘ and ⎿\n");
  // The login shell: bash with a prompt the test knows.
  writeFileSync(join(folder.home, ".bash_profile"), "PS1='tsh$ '\nunset PROMPT_COMMAND\n");
  claudeUser(folder.home, key, work);
  // Claude Code installed where the user's own programs go, so the start shows no set-up warning
  // above the tabs (the clicks below aim at the terminal's rows).
  if (program) {
    mkdirSync(join(folder.home, ".local", "bin"), {recursive: true});
    symlinkSync(program, join(folder.home, ".local", "bin", "claude"));
  }
  desktop = await startDesktop(folder, {
    env: {
      SHELL: "/bin/bash",
      ANTHROPIC_BASE_URL: model.baseUrl,
      ANTHROPIC_API_KEY: key,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    },
  });
  const {settings} = await listed();
  await desktop.session("set_settings", {settings: {...settings, default_cwd: work, ...(program ? {claude_path: program} : {})}});
  window = await eventually(
    () => spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Tallowreach$"], {encoding: "utf8"}).stdout.trim(),
    (w) => w !== "",
    {ms: 30000, what: "the desktop's window"},
  );
  window = window.split("\n")[0];
  // A first shell tab, made through the bridge: once the window's page shows
  // it (and tells the host), the page hears the keyboard.
  const {session} = await desktop.session("create_shell", {});
  await activeOnce((l) => l.active === session.id, "the window's page showing the first shell");
});

after(async () => {
  await desktop?.stop();
  await model?.close();
  await folder?.remove();
});

test("Control and Alt keys reach the program in a shell tab", {skip}, async () => {
  const {active: id} = await listed();
  await prompted(id);
  focusTerminal();

  // Ctrl+C interrupts the running program.
  type("sleep 45; echo slept");
  press("Return");
  await sleep(800);
  press("ctrl+c");
  await eventually(() => screenOf(id), (t) => /\^C\ntsh\$\s*$/.test(t), {ms: 10000, what: "sleep interrupted"});
  assert.doesNotMatch(await screenOf(id), /^slept/m);

  // Ctrl+A and Ctrl+W are the shell's line editing.
  type("cho front-$((40+2))");
  press("ctrl+a");
  type("e");
  press("Return");
  await eventually(() => screenOf(id), (t) => /^front-42$/m.test(t), {ms: 10000, what: "Ctrl+A moving to the start"});
  type("echo kept dropped");
  press("ctrl+w");
  type("w-$((1+1))");
  press("Return");
  await eventually(() => screenOf(id), (t) => /^kept w-2$/m.test(t), {ms: 10000, what: "Ctrl+W erasing a word"});

  // Copy and paste are Ctrl+Shift+C and Ctrl+Shift+V: a word double-clicked
  // on the terminal's first row is copied and pasted into the command line.
  await run(id, "clear; echo copyme-$((3*3))", /^copyme-9\ntsh\$\s*$/);
  xdotool("mousemove", "--window", window, "300", "120");
  xdotool("click", "--repeat", "2", "--delay", "80", "1");
  await sleep(300);
  press("ctrl+shift+c");
  type("echo pasted-");
  await eventually(() => screenOf(id), (t) => /tsh\$ echo pasted-\s*$/.test(t), {ms: 10000, what: "the typed command"});
  press("ctrl+shift+v");
  await eventually(() => screenOf(id), (t) => /tsh\$ echo pasted-copyme-9\s*$/.test(t), {ms: 10000, what: "the pasted word"});
  press("Return");
  await eventually(() => screenOf(id), (t) => /^pasted-copyme-9$/m.test(t), {ms: 10000, what: "the pasted command's output"});

  // The other Control keys the window used to take, and Alt ones, arrive as
  // the terminal's bytes; none opens, closes, selects or quits anything.
  await run(id, "clear", /tsh\$\s*$/);
  type(`python3 -c 'import os,tty;tty.setraw(0);print("raw",flush=True);b=b"";exec("while not b.endswith(b\\"z\\"):b+=os.read(0,64)");print("got:"+b.hex())'`);
  press("Return");
  await eventually(() => screenOf(id), (t) => /^raw$/m.test(t), {ms: 10000, what: "the reader in raw mode"});
  press("ctrl+o", "ctrl+b", "ctrl+t", "ctrl+q", "ctrl+w", "ctrl+a", "ctrl+alt+t", "alt+1", "alt+b", "z");
  const bytes = "0f" + "02" + "14" + "11" + "17" + "01" + "1b14" + "1b31" + "1b62" + "7a";
  await eventually(() => screenOf(id), (t) => t.includes("got:"), {ms: 10000, what: "the bytes read"});
  assert.match(await screenOf(id), new RegExp(`got:${bytes}\\b`));
  const after = await listed();
  assert.deepEqual([after.sessions.length, after.active], [1, id]);
  assert.equal(desktop.exitCode(), null, "the desktop is still running");
  shot("window-shell-keys.png");
});

test("each application shortcut does its menu action once", {skip}, async () => {
  const {sessions: [shell]} = await listed();
  // New Session: one agent tab (Claude Code), shown.
  press("ctrl+shift+t");
  const two = await activeOnce((l) => l.sessions.length === 2 && l.active !== shell.id, "one new agent tab, shown");
  const agent = two.active;
  assert.equal(two.sessions.find((s) => s.id === agent).shell ?? false, false);
  // New Shell again, then the tab shortcuts; one step each, so a doubled press lands elsewhere.
  press("ctrl+shift+alt+t");
  const three = await activeOnce((l) => l.sessions.length === 3 && ![shell.id, agent].includes(l.active), "a third tab");
  const ids = three.sessions.map((s) => s.id);
  await sleep(500);
  assert.equal((await listed()).sessions.length, 3);
  const steps = [
    ["ctrl+shift+1", 0],
    ["ctrl+shift+bracketright", 1],
    ["ctrl+Next", 2],
    ["ctrl+Tab", 0],
    ["ctrl+shift+bracketleft", 2],
    ["ctrl+Prior", 1],
    ["ctrl+shift+3", 2],
    ["ctrl+shift+2", 1],
  ];
  for (const [keys, index] of steps) {
    press(keys);
    await activeOnce((l) => l.active === ids[index], `${keys} selecting tab ${index + 1}`);
    await sleep(400);
    assert.equal((await listed()).active, ids[index], `${keys} acted once`);
  }
  // Control with a digit is the terminal's: no tab is selected.
  press("ctrl+1", "ctrl+3", "ctrl+9");
  await sleep(1000);
  assert.equal((await listed()).active, ids[1]);

  // The panels: one press changes the window (a doubled press would put it
  // back at once), a second press, or choosing the tab for Settings, restores it.
  press("ctrl+shift+3");
  await activeOnce((l) => l.active === ids[2], "the third tab");
  await prompted(ids[2]);
  await sleep(1500);
  const before = shot("window-before.png");
  const differs = (what, more) =>
    eventually(() => differingPixels(before, shot("window-now.png")), (n) => (more ? n > 5000 : n < 1500), {
      ms: 15000,
      every: 500,
      what,
    });
  for (const [keys, undo] of [
    ["ctrl+shift+o", "ctrl+shift+o"],
    ["ctrl+shift+b", "ctrl+shift+b"],
    ["ctrl+shift+comma", "ctrl+shift+3"],
  ]) {
    press(keys);
    await differs(`${keys} changing the window`, true);
    await sleep(1000);
    assert.ok(differingPixels(before, shot("window-now.png")) > 5000, `${keys} acted once`);
    press(undo);
    await differs(`${undo} restoring the window`, false);
  }

  // Close Session: one tab fewer.
  press("ctrl+shift+w");
  await activeOnce((l) => l.sessions.length === 2, "one tab closed");
  await sleep(500);
  assert.equal((await listed()).sessions.length, 2);
});

test("Claude Code's screen in an agent tab draws in the terminal's fonts", {skip: skip || (!program && "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)")}, async () => {
  const l = await listed();
  const agent = l.sessions.find((s) => !s.shell);
  press(`ctrl+shift+${l.sessions.indexOf(agent) + 1}`);
  await activeOnce((x) => x.active === agent.id, "the agent tab");
  await eventually(() => screenOf(agent.id), (t) => t.includes("❯") || t.includes(">"), {ms: 30000, what: "Claude Code's prompt"});
  focusTerminal();
  await sleep(1000);
  type("read the notes");
  press("Return");
  await eventually(() => screenOf(agent.id), (t) => t.includes("⎿ done"), {ms: 30000, what: "the tool's result and the reply"});
  await sleep(1000);
  shot("window-claude-code.png");
});

test("Ctrl+Shift+Q quits", {skip}, async () => {
  press("ctrl+shift+q");
  await eventually(() => desktop.exitCode(), (c) => c !== null, {ms: 20000, what: "the desktop ending"});
  assert.equal(desktop.exitCode(), 0);
});
