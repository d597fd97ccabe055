// The real window's menu bar read the way a screen reader reads it: each item's
// shortcut is written Ctrl, Shift, Alt, then the key, as the README and the page
// write them, for the application's own items and the page's, and a shown
// shortcut still acts when pressed with xdotool.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {spawnSync} from "node:child_process";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";
import {accessibles, windowOf, windowSkip, xdotool} from "./support/window.mjs";

const skip =
  windowSkip(["xdotool"]) ||
  (spawnSync("/usr/bin/python3", ["-c", "import gi; gi.require_version('Atspi', '2.0')"]).status !== 0 &&
    "AT-SPI's Python binding is not installed (scripts/bootstrap installs python3-gi and gir1.2-atspi-2.0)");

let folder, desktop, window;

// The shortcuts shown beside the menu items with these names, once every one is there.
const shortcuts = (names) =>
  eventually(
    () => {
      const found = {};
      for (const name of names) {
        const item = accessibles(desktop.pid, "*", name).find((a) => a.name === name && a.role.startsWith("menu"));
        if (item) found[name] = item.shortcut;
      }
      return found;
    },
    (found) => Object.keys(found).length === names.length,
    {ms: 15000, what: `the menu items ${names.join(", ")}`},
  );

async function value(command, args) {
  const reply = await desktop.invoke(command, args);
  assert.ok(reply.ok, `${command}: ${reply.error}`);
  return reply.value;
}

before(async () => {
  if (skip) return;
  folder = testFolder("tr-window-menus-");
  desktop = await startDesktop(folder);
  window = await eventually(() => windowOf(desktop.pid, "^Tallowreach$"), (w) => w !== null, {ms: 30000, what: "the desktop's window"});
});

after(async () => {
  await desktop?.stop();
  await folder?.remove();
});

test("the application's menu items write their shortcuts Ctrl, Shift, Alt, then the key", {skip}, async () => {
  const table = {
    Quit: "Ctrl+Shift+Q",
    Undo: "Ctrl+Shift+Z",
    "New Shell": "Ctrl+Shift+Alt+T",
    "Settings…": "Ctrl+Shift+,",
    // Only shown: the page's keyboard table acts on it.
    "Session 1": "Ctrl+Shift+1",
    Fullscreen: "F11",
    About: "",
  };
  assert.deepEqual(await shortcuts(Object.keys(table)), table);
});

test("the page's menu items show their shortcuts the same way, and a shortcut still acts", {skip}, async () => {
  const make = async (options, handler) => (await value("plugin:menu|new", {kind: "MenuItem", options, handler}))[0];
  const open = await make({id: "open", text: "Open Here", accelerator: "CmdOrCtrl+K"}, 21);
  const plain = await make({id: "plain", text: "Plain Key", accelerator: "Ctrl+J"}, 22);
  const tools = await value("plugin:menu|new", {kind: "Submenu", options: {id: "tools", text: "Tools", items: []}});
  await value("plugin:menu|append", {rid: tools[0], kind: "Submenu", items: [[open, "MenuItem"], [plain, "MenuItem"]]});
  const menu = await value("plugin:menu|new", {kind: "Menu", options: {items: [[tools[0], "Submenu"]]}});
  await value("plugin:menu|set_as_app_menu", {rid: menu[0]});
  assert.deepEqual(await shortcuts(["Open Here", "Plain Key"]), {"Open Here": "Ctrl+Shift+K", "Plain Key": "Ctrl+J"});

  const {seen} = await desktop.listen("channel", (s) => s.length >= 1, 10000);
  xdotool("windowfocus", "--sync", window);
  xdotool("key", "--clearmodifiers", "ctrl+shift+k");
  assert.deepEqual(
    (await seen).map((e) => [e.handler, e.message]),
    [[21, "open"]],
  );
});
