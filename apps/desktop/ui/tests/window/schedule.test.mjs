// The schedule dialog in the real window, clicked and typed with xdotool on the virtual
// display and read the way a screen reader reads it: its Folder field starts with the
// current tab's folder, the "Once at" field takes the date and time typed into it, and the
// fields and the list of schedules write times in one clock. Leaves a screenshot in
// TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync, spawnSync} from "node:child_process";
import {existsSync, mkdirSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";
import {shotPath} from "../browser/support/browser.mjs";
import {accessibles, clickAt, windowOf, windowSkip, xdotool} from "./support/window.mjs";

const skip =
  windowSkip(["xdotool", "import"]) ||
  (spawnSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Atspi', '2.0')"]).status !== 0 &&
    "AT-SPI's Python binding is not installed (scripts/bootstrap installs python3-gi and gir1.2-atspi-2.0)");

let folder, desktop, work, window;

// The smallest shown accessible of the window's page with this role whose name or text holds `needle`
// (a box that holds it, as a list its items, is larger), once there.
const one = (role, needle) =>
  eventually(
    () => accessibles(desktop.pid, role, needle).filter((a) => a.width > 0 && a.height > 0),
    (found) => found.length > 0,
    {ms: 15000, what: `the ${role} "${needle}"`},
  ).then((found) => found.sort((a, b) => a.width * a.height - b.width * b.height)[0]);

function type(text) {
  xdotool("windowfocus", "--sync", window);
  xdotool("type", "--delay", "20", text);
}

const stored = () => {
  const file = join(folder.home, "schedules.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).items : [];
};

before(async () => {
  if (skip) return;
  folder = testFolder("tr-window-schedule-");
  work = join(folder.dir, "work");
  mkdirSync(work);
  desktop = await startDesktop(folder, {env: {SHELL: "/bin/sh"}});
  window = await eventually(() => windowOf(desktop.pid, "^Tallowreach$"), (w) => w !== null, {ms: 30000, what: "the desktop's window"});
  const {session} = await desktop.session("create_shell", {cwd: work});
  await eventually(() => desktop.session("list"), (l) => l.active === session.id, {ms: 20000, what: "the window's page showing the tab"});
});

after(async () => {
  await desktop?.stop();
  await folder?.remove();
});

test("the Once at field takes what is typed, the folder is the tab's, and one clock is used throughout", {skip}, async () => {
  clickAt(await one("combo box", "Tools"));
  clickAt(await one("*", "Run a session later or repeatedly"));
  await one("dialog", "Scheduled sessions");
  assert.equal((await one("entry", "Folder")).text, work);

  clickAt(await one("entry", "What should the agent do?"));
  type("Tidy the notes");
  clickAt(await one("radio button", "Once at"));
  clickAt(await one("*", "Start time"));
  xdotool("key", "--clearmodifiers", "ctrl+a");
  type("2099-06-01 8:15 PM");
  clickAt(await one("push button", "Schedule"));
  const [once] = await eventually(stored, (items) => items.length === 1, {what: "the schedule stored"});
  assert.equal(Date.parse(once.start_at), new Date(2099, 5, 1, 20, 15).getTime(), once.start_at);
  assert.equal(once.cwd, work);

  // The list's time and the time field's use the same clock.
  const next = await one("*", "Next Mon, Jun 1");
  const line = next.text || next.name;
  const listed = /Next [^·]*?(\d{1,2}:\d{2}(?:\s?[AP]M)?)/.exec(line)?.[1];
  clickAt(await one("radio button", "Every day"));
  const field = (await one("entry", "Time of day")).text;
  xdotool("mousemove", "0", "0");
  execFileSync("import", ["-window", window, shotPath("window-schedule.png")]);
  const twelve = (t) => /[AP]M/.test(t);
  assert.ok(listed, line);
  assert.equal(twelve(field), twelve(listed), `the time field reads "${field}", the list "${listed}"`);
});
