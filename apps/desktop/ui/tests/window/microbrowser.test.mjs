// Typing in the microbrowser of the real window, clicked and typed with xdotool
// on the virtual display: in the panel docked in the main window and in the
// window of its own, a click on a text field of a page on this computer and the
// keys typed after it reach the page's field and are recorded as a type step.
// Leaves screenshots of both after typing in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";
import {shotPath} from "../browser/support/browser.mjs";
import {serveSite} from "../browser/support/site.mjs";
import {windowOf, windowSkip, xdotool} from "./support/window.mjs";

const skip = windowSkip(["xdotool", "import", "convert"]);

// The form's field covers its whole page in a colour nothing else on the screen has, so the
// picture of the page is found on the window's screenshot.
const kField = "#ff00ff";
const pages = {
  "/form": `<!doctype html><title>Form</title><form action=/done><input id=q name=q autocomplete=off
    style='position:fixed;inset:0;width:100%;height:100%;border:0;background:${kField};font-size:64px'></form>`,
};

let folder, desktop, site, siteUrl;

async function browse(args) {
  const reply = await desktop.invoke("microbrowser_browse", {args});
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}
const state = () => browse({action: "state"});

const windowNamed = (name) => windowOf(desktop.pid, name);

// The window's picture: where the field's colour is on it ({x, y, width, height}), or null, and
// whether text is drawn in the field.
function pictureOf(window, name) {
  const path = shotPath(name);
  execFileSync("import", ["-window", window, path]);
  const convert = (...args) => execFileSync("convert", [path, ...args, "info:"], {encoding: "utf8"}).trim();
  const m = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(convert("-fuzz", "20%", "-fill", "black", "+opaque", kField, "-format", "%@"));
  if (!m) return {field: null, text: false};
  const [width, height, x, y] = m.slice(1).map(Number);
  if (width < 40 || height < 40) return {field: null, text: false};
  // The text is black on the field, whose red is full.
  const inside = `${width - 8}x${height - 8}+${x + 4}+${y + 4}`;
  const darkest = Number(convert("-crop", inside, "-format", "%[fx:minima.r]"));
  return {field: {x, y, width, height}, text: darkest < 0.3};
}

// Clicks the middle of the field's picture in `window` and types `text` there, as a user would.
function clickAndType(window, field, text) {
  xdotool("windowfocus", "--sync", window);
  xdotool("mousemove", "--window", window, String(field.x + Math.round(field.width / 2)), String(field.y + Math.round(field.height / 2)));
  xdotool("click", "1");
  xdotool("type", "--delay", "30", text);
}

// The state once the page's field was typed into with `text`, as the recording says.
const typed = (text) =>
  eventually(async () => (await state()).steps ?? [], (steps) => steps.some((st) => st.command === "type" && st.target === "id=q" && st.value === text), {
    ms: 20000,
    what: `the type step of "${text}"`,
  });

before(async () => {
  if (skip) return;
  site = await serveSite(pages);
  siteUrl = site.url;
  folder = testFolder("tr-window-microbrowser-");
  desktop = await startDesktop(folder);
  await eventually(() => windowNamed("^Tallowreach$"), (w) => w !== null, {ms: 30000, what: "the desktop's window"});
  await browse({action: "open", url: `${siteUrl}/form`});
});

after(async () => {
  await desktop?.stop();
  await site?.close();
  await folder?.remove();
});

test("keys typed into the docked microbrowser after a click reach the page's field", {skip}, async () => {
  const main = windowNamed("^Tallowreach$");
  // Docking shows the panel once the window's page listens; until then the call is asked again.
  const field = await eventually(
    async () => {
      await desktop.invoke("microbrowser_dock");
      return pictureOf(main, "window-microbrowser-docked.png").field;
    },
    (f) => f !== null,
    {ms: 30000, every: 1000, what: "the page's picture in the docked panel"},
  );
  clickAndType(main, field, "hello there");
  await typed("hello there");
  await eventually(() => pictureOf(main, "window-microbrowser-docked.png"), (p) => p.text, {what: "the typed text in the picture"});
  xdotool("key", "Return");
  await eventually(async () => (await state()).url, (url) => url === `${siteUrl}/done?q=hello+there`, {what: "the form sent with the typed text"});
});

test("keys typed into the popped-out microbrowser after a click reach the page's field", {skip}, async () => {
  await browse({action: "go", url: `${siteUrl}/form`});
  assert.deepEqual(await desktop.invoke("microbrowser_popout"), {ok: true, value: null});
  const own = await eventually(() => windowNamed("^Microbrowser$"), (w) => w !== null, {ms: 20000, what: "the floating window"});
  const field = await eventually(() => pictureOf(own, "window-microbrowser-floating.png").field, (f) => f !== null, {
    ms: 30000,
    every: 500,
    what: "the page's picture in the floating window",
  });
  clickAndType(own, field, "from its window");
  await typed("from its window");
  await eventually(() => pictureOf(own, "window-microbrowser-floating.png"), (p) => p.text, {what: "the typed text in the picture"});
  xdotool("key", "Return");
  await eventually(async () => (await state()).url, (url) => url === `${siteUrl}/done?q=from+its+window`, {what: "the form sent with the typed text"});
});
