// The files panel beside a shell tab in the real window, resized and clicked with
// xdotool on the virtual display: at 800, 1,100 and 1,600 px the terminal keeps
// its width when Files opens (the panel fills the row where the session has no
// room beside it) or stays at 80 columns or more, as its program reads its size.
// Leaves screenshots of each width with the panel open in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {writeFileSync} from "node:fs";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";
import {shotPath} from "../browser/support/browser.mjs";
import {windowOf, windowSkip, xdotool} from "./support/window.mjs";

const skip = windowSkip(["xdotool", "import", "convert"]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const kHeight = 760;

let folder, desktop, window, shell;

const listed = () => desktop.session("list");
// The grid the host gave the tab's terminal, which its program is told.
const grid = async () => (await desktop.session("pty_screen", {id: shell})).cols;

// The columns the shell's program reads from its terminal.
let asked = 0;
async function programColumns() {
  const mark = `cols-${++asked}`;
  await desktop.session("write", {id: shell, data: `echo ${mark}=$(tput cols)\n`});
  const text = await eventually(
    async () => (await desktop.session("pty_screen", {id: shell})).text,
    (t) => new RegExp(`^${mark}=\\d+$`, "m").test(t),
    {what: "tput's answer"},
  );
  return Number(new RegExp(`^${mark}=(\\d+)$`, "m").exec(text)[1]);
}

const kTop = 120;

// The top rows of the window as RGB bytes.
function toolbarPixels(name) {
  const path = shotPath(name);
  execFileSync("import", ["-window", window, path]);
  const width = Number(execFileSync("convert", [path, "-format", "%w", "info:"], {encoding: "utf8"}));
  const rgb = execFileSync("convert", [path, "-crop", `${width}x${kTop}+0+0`, "+repage", "-depth", "8", "rgb:-"], {maxBuffer: 1 << 24});
  const at = (x, y) => rgb.subarray((y * width + x) * 3, (y * width + x) * 3 + 3);
  return {width, at};
}

// The buttons at the right end of the toolbar's first row (Tools, Files and Settings), right to
// left, as spans of the row of their top borders: the first row below the menu bar where three
// lines or more run unbroken over 24 px or more on the toolbar's colour.
function toolbarButtons() {
  const {width, at} = toolbarPixels("window-files-toolbar.png");
  for (let y = 0; y < kTop; y++) {
    const bg = at(width - 3, y);
    const differs = (p) => Math.abs(p[0] - bg[0]) + Math.abs(p[1] - bg[1]) + Math.abs(p[2] - bg[2]) > 12;
    const runs = [];
    for (let x = width - 1, end = -1; x >= 0; x--) {
      const on = differs(at(x, y));
      if (on && end < 0) end = x;
      if ((!on || x === 0) && end >= 0) {
        const start = on ? x : x + 1;
        if (end - start + 1 >= 24) runs.push({start, end});
        end = -1;
      }
    }
    if (runs.length >= 3) return {runs, y};
  }
  return {runs: [], y: 0};
}

// Whether the button at (x, y) shows itself pressed: the accent's tint, amber.
function pressedAt(x, y) {
  const [r, , b] = toolbarPixels("window-files-toolbar.png").at(x, y);
  return r - b > 12;
}

// Clicks the Files button (left of Settings at the row's right end) and waits for it to show `pressed`.
async function clickFiles(pressed) {
  // A window just resized may not have painted its toolbar yet.
  const {runs, y} = await eventually(toolbarButtons, (b) => b.runs.length >= 2, {what: "the toolbar's buttons on the screen"});
  const files = runs[1];
  const inside = {x: files.start + 2, y: y + 10};
  xdotool("mousemove", "--window", window, String(Math.round((files.start + files.end) / 2)), String(y + 10));
  xdotool("click", "1");
  xdotool("mousemove", "--window", window, "5", String(kHeight - 5));
  await eventually(() => pressedAt(inside.x, inside.y), (p) => p === pressed, {what: `Files ${pressed ? "pressed" : "released"}`});
}

before(async () => {
  if (skip) return;
  folder = testFolder("tr-window-files-");
  writeFileSync(`${folder.home}/.bash_profile`, "PS1='tsh$ '\nunset PROMPT_COMMAND\n");
  desktop = await startDesktop(folder, {env: {SHELL: "/bin/bash"}});
  window = await eventually(() => windowOf(desktop.pid, "^Tallowreach$"), (w) => w !== null, {ms: 30000, what: "the desktop's window"});
  xdotool("windowmove", window, "0", "0");
  ({session: {id: shell}} = await desktop.session("create_shell", {}));
  await eventually(listed, (l) => l.active === shell, {ms: 20000, what: "the window's page showing the shell"});
  await eventually(grid, (c) => c > 80, {ms: 20000, what: "the terminal fitted to the window"});
});

after(async () => {
  await desktop?.stop();
  await folder?.remove();
});

test("opening Files leaves the terminal its width, or 80 columns beside the panel, at 800, 1,100 and 1,600 px", {skip}, async () => {
  let before = await grid();
  for (const {width, panel} of [
    {width: 800, panel: "fills the row"},
    {width: 1100, panel: "fills the row"},
    {width: 1600, panel: "beside the session"},
  ]) {
    xdotool("windowsize", "--sync", window, String(width), String(kHeight));
    const previous = before;
    before = await eventually(grid, (c) => c !== previous, {ms: 15000, what: `the terminal refitted at ${width} px`});

    await clickFiles(true);
    let open;
    if (panel === "beside the session") {
      open = await eventually(grid, (c) => c !== before, {what: `the terminal beside the panel at ${width} px`});
      assert.ok(open >= 80, `${open} columns beside the panel at ${width} px`);
    } else {
      // The page fits the grid on the frame after the panel shows; a squeezed grid would be told by now.
      await sleep(1500);
      open = await grid();
      assert.equal(open, before, `the terminal's columns behind the panel at ${width} px`);
    }
    assert.equal(await programColumns(), open, `the columns the shell reads at ${width} px`);
    execFileSync("import", ["-window", window, shotPath(`window-files-${width}.png`)]);

    await clickFiles(false);
    await eventually(grid, (c) => c === before, {what: `the terminal's width again at ${width} px`});
  }
});
