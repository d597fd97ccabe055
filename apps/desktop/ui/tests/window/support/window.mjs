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
