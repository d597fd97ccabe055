// What the tests of the real window share: why they cannot run here, and xdotool.
import {execFileSync, spawnSync} from "node:child_process";

// False when the programs and the X display are here, else the reason to skip.
export function windowSkip(programs) {
  const missing = programs.filter((t) => spawnSync("which", [t]).status !== 0);
  if (missing.length) return `${missing.join(", ")} not installed (scripts/bootstrap installs xdotool and imagemagick)`;
  const display = process.env.DISPLAY && spawnSync("xdotool", ["getmouselocation"]).status === 0;
  return display ? false : "no X display that xdotool can use (run under scripts/with-display)";
}

export const xdotool = (...args) => execFileSync("xdotool", args, {encoding: "utf8"}).trim();

// The first visible window of the process `pid` whose name matches `name`, or null.
export function windowOf(pid, name) {
  const found = spawnSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", name], {encoding: "utf8"});
  return found.stdout.trim().split("\n").filter(Boolean)[0] ?? null;
}

// The accessible objects of the process `pid` (its windows' pages among them) whose name or text holds
// `needle`, of the role `role` ("*": any), with their text and box on the screen, read over AT-SPI.
export function accessibles(pid, role, needle) {
  const script = new URL("./atspi.py", import.meta.url).pathname;
  return JSON.parse(execFileSync("/usr/bin/python3", [script, String(pid), role, needle], {encoding: "utf8", stdio: ["ignore", "pipe", "ignore"]}));
}

// Clicks the middle of a box on the screen.
export function clickAt(box) {
  xdotool("mousemove", String(box.x + Math.round(box.width / 2)), String(box.y + Math.round(box.height / 2)));
  xdotool("click", "1");
}
