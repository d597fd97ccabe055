// Terminal sessions in the real page: what is typed into the terminal reaches
// the shell and its output comes back on screen, each tab keeps its own
// terminal, the grid follows the window, an ended shell can be restarted, and
// the tabs come back after the desktop starts again. Run on a virtual display
// (scripts/with-display); leaves a screenshot in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems;

const listed = async () => (await desktop.session("list")).sessions;
const screenOf = async (id) => (await desktop.session("pty_screen", {id})).text;

// The terminal rows of the nth session view (in tab order), as the page drew them.
const rowsText = (n) => page.locator(".session-view").nth(n).locator(".xterm-rows").evaluate((e) => e.textContent);
const shownRows = () => page.locator(".session-view:not([hidden]) .xterm-rows");

async function openPage() {
  ({page, problems} = await watchedPage(browser));
  await page.goto(desktop.pageUrl);
}

// Opens a shell from the New menu; answers its session id once its prompt is on the page.
async function openShell() {
  const before = new Set((await listed()).map((s) => s.id));
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menuitem", {name: /New shell/}).click();
  const [made] = await eventually(
    async () => (await listed()).filter((s) => !before.has(s.id)),
    (l) => l.length === 1,
    {what: "a new shell in the host"},
  );
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => /[$#]\s*$/.test(t), {
    what: "the new shell's prompt on the page",
  });
  await shownFocused();
  return made.id;
}

// Waits until the shown terminal has the keyboard (it takes it on the frame after it is shown).
const shownFocused = () =>
  eventually(
    () => page.evaluate(() => !!document.activeElement?.closest(".session-view:not([hidden]) .xterm")),
    (f) => f,
    {what: "the shown terminal focused"},
  );

// Types a line into the focused terminal, as keys.
const typeLine = (text) => page.keyboard.type(text + "\n");

before(async () => {
  folder = testFolder("tr-page-term-");
  desktop = await startDesktop(folder);
  browser = await launch();
  await openPage();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

test("a command typed into the terminal runs in the shell and its output shows in the terminal", async () => {
  const id = await openShell();
  await typeLine("echo answer-$((6*7))");
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => t.includes("answer-42"), {
    what: "the command's output in the terminal",
  });
  assert.match(await screenOf(id), /answer-42/);
  // Text that is not ASCII arrives whole, however the output is cut into events.
  await typeLine("printf 'gr\\303\\274\\303\\237e \\342\\202\\254%s\\n' 5");
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => t.includes("grüße €5"), {
    what: "UTF-8 output in the terminal",
  });
  await page.screenshot({path: shotPath("page-sessions.png")});
  assert.deepEqual(problems, []);
});

test("a page that opens later replays the output without answering its queries again", async () => {
  // The shell asks for the device attributes and reads the answers (ESC [ ? … c) until none has come for 3 s: this
  // page's, and the desktop's own window's unless that window took the output as a replay (then it answers nothing).
  await typeLine("printf '\\033[c'; n=0; while read -rs -d c -t 3 r; do n=$((n+1)); done; echo replied-$n");
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => /replied-[12](?!\d)/.test(t), {
    what: "the shell reading the terminals' answers",
    ms: 30000,
  });
  await page.keyboard.press("Control+c");

  const {page: later, problems: laterProblems} = await watchedPage(browser);
  const typed = [];
  later.on("request", (r) => {
    const body = r.url().includes("/invoke/session") ? JSON.parse(r.postData() ?? "{}") : {};
    if (body.name === "write") typed.push(body.args.data);
  });
  await later.goto(desktop.pageUrl);
  const rows = later.locator(".session-view:not([hidden]) .xterm-rows");
  await eventually(() => rows.evaluate((e) => e.textContent).catch(() => ""), (t) => /replied-[1-9]/.test(t), {
    what: "the replayed output on the later page",
  });
  await eventually(
    () => later.evaluate(() => !!document.activeElement?.closest(".session-view:not([hidden]) .xterm")),
    (f) => f,
    {what: "the later page's terminal focused"},
  );
  await later.keyboard.type("echo later-$((2+3))\n");
  await eventually(() => rows.evaluate((e) => e.textContent), (t) => t.includes("later-5"), {what: "output on the later page"});
  assert.equal(typed.join(""), "echo later-$((2+3))\r");
  assert.deepEqual(laterProblems, []);
  await later.close();
  assert.deepEqual(problems, []);
});

test("each tab keeps its own terminal; the hidden one stays and the shell's shortcuts win over the terminal", async () => {
  const [first] = await listed();
  const second = await openShell();
  await typeLine("echo second-$((1+1))");
  await eventually(() => rowsText(1), (t) => t.includes("second-2"), {what: "the second shell's output"});
  assert.equal(await page.locator(".session-view .xterm").count(), 2);
  assert.ok((await rowsText(0)).includes("answer-42"), "the hidden terminal keeps its output");
  assert.ok(!(await rowsText(0)).includes("second-2"));

  // Control+Shift+1 pressed in the terminal selects the first tab and is not typed into the shell.
  await page.keyboard.press("Control+Shift+Digit1");
  await eventually(
    () => page.getByRole("tab").first().getAttribute("aria-selected"),
    (v) => v === "true",
    {what: "the first tab selected"},
  );
  await shownFocused();
  await typeLine("echo first-again");
  await eventually(() => rowsText(0), (t) => t.includes("first-again"), {what: "output in the first terminal"});
  assert.ok((await rowsText(0)).includes("answer-42"));
  assert.doesNotMatch(await screenOf(second), /first-again/);
  assert.match(await screenOf(first.id), /first-again/);
  assert.deepEqual(problems, []);
});

test("the host hears the terminal's grid when the window changes size", async () => {
  // The desktop's own window shows the page too and tells its grid as well, so
  // the host is compared with what this page fitted.
  const [s] = await listed();
  const pageRows = () => shownRows().evaluate((e) => e.children.length);
  const wide = await pageRows();
  await page.setViewportSize({width: 860, height: 520});
  await eventually(pageRows, (n) => n < wide, {what: "fewer rows on the page"});
  const {host: small} = await eventually(
    async () => ({host: await desktop.session("pty_screen", {id: s.id}), rows: await pageRows()}),
    (r) => r.host.rows === r.rows,
    {what: "the page's grid in the host"},
  );
  // The shell's own terminal has that size.
  await typeLine("stty size");
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => t.includes(`${small.rows} ${small.cols}`), {
    what: "stty size matching the host's grid",
  });
  await page.setViewportSize({width: 1200, height: 760});
  await eventually(
    () => desktop.session("pty_screen", {id: s.id}),
    (r) => r.rows === wide && r.cols > small.cols,
    {what: "the wider grid back in the host"},
  );
  assert.deepEqual(problems, []);
});

test("a shell that ends says so under the terminal, and Restart starts it again", async () => {
  const [s] = await listed();
  await typeLine("exit");
  const view = page.locator(".session-view:not([hidden])");
  await view.getByText("The shell exited.").waitFor();
  await eventually(async () => (await listed()).find((x) => x.id === s.id)?.status, (st) => st === "exited", {
    what: "the host's status exited",
  });
  await view.getByRole("button", {name: "Restart"}).click();
  await view.getByText("The shell exited.").waitFor({state: "detached"});
  // The restarted shell's stream starts afresh: the old output is gone from the terminal.
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => /[$#]\s*$/.test(t) && !t.includes("answer-42"), {
    what: "a fresh prompt",
  });
  await page.locator(".session-view:not([hidden]) .xterm-screen").click();
  await shownFocused();
  await typeLine("echo restarted-ok");
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => t.includes("restarted-ok"), {
    what: "output of the restarted shell",
  });
  assert.deepEqual(problems, []);
});

test("the palette follows the page's theme at once", async () => {
  const colours = () =>
    page.locator(".session-view:not([hidden]) .terminal-host").evaluate((e) => [
      getComputedStyle(e).backgroundColor,
      getComputedStyle(e.querySelector(".xterm-rows")).color,
    ]);
  const expected = {dark: ["rgb(19, 23, 21)", "rgb(231, 235, 233)"], light: ["rgb(255, 255, 255)", "rgb(20, 25, 23)"]};
  const was = await page.getAttribute("html", "data-theme");
  const other = was === "dark" ? "light" : "dark";
  assert.deepEqual(await colours(), expected[was]);
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), other);
  assert.deepEqual(await colours(), expected[other]);
  await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), was);
  assert.deepEqual(await colours(), expected[was]);
});

test("tabs come back stopped after the desktop starts again, and a shown one starts", async () => {
  const saved = await listed();
  assert.equal(saved.length, 2);
  await page.close();
  await desktop.stop();
  desktop = await startDesktop(folder);
  const back = await listed();
  assert.deepEqual(
    back.map((s) => [s.id, s.title, s.shell, s.status]),
    saved.map((s) => [s.id, s.title, s.shell, "stopped"]),
  );

  await openPage();
  await page.getByRole("tab").nth(1).waitFor();
  const selected = await page.getByRole("tab").evaluateAll((tabs) => tabs.map((t) => t.getAttribute("aria-selected")));
  const shown = selected.indexOf("true");
  const hidden = 1 - shown;
  // The shown tab's shell is started and answers; the other waits until it is shown.
  await eventually(() => shownRows().evaluate((e) => e.textContent), (t) => /[$#]\s*$/.test(t), {
    what: "the shown shell's prompt",
  });
  await shownFocused();
  await typeLine("echo back-again");
  await eventually(() => rowsText(shown), (t) => t.includes("back-again"), {what: "output after the restart"});
  assert.equal((await listed())[hidden].status, "stopped");
  await page.getByRole("tab").nth(hidden).click();
  await eventually(async () => (await listed())[hidden].status, (st) => st === "ready", {what: "the other shell started"});
  await eventually(() => rowsText(hidden), (t) => /[$#]\s*$/.test(t), {what: "the other shell's prompt"});
  assert.deepEqual(problems, []);
});

test("closing a tab ends its session and removes its terminal", async () => {
  const [a, b] = await listed();
  await page.getByRole("tab").nth(1).click();
  await page.getByRole("tab").nth(1).getByRole("button", {name: `Close ${b.title}`}).click();
  await eventually(listed, (l) => l.length === 1 && l[0].id === a.id, {what: "one session left in the host"});
  await eventually(() => page.locator(".session-view .xterm").count(), (n) => n === 1, {what: "one terminal left"});
  assert.equal(await page.getByRole("tab").count(), 1);
  assert.deepEqual(problems, []);
});
