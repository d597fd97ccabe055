// The microbrowser against a running desktop and a site on this computer: its
// actions through the bridge, the live socket's "open_browser", a web test run in
// it by `tr test --target microbrowser`, the view docked in the page (Chromium)
// and popped out into a window of its own (the real window on the virtual
// display), the agents' brief as the real Claude Code sends it to a fake model
// service, and no chromedriver or Chrome left after a quit or a kill -9.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile, spawn} from "node:child_process";
import {existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync} from "node:fs";
import {connect} from "node:net";
import {join} from "node:path";
import {promisify} from "node:util";
import {eventually, homeEnv, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {serveSite} from "./support/site.mjs";
import {claudeCodeProgram, claudeUser, fakeModel} from "./support/fake-model.mjs";

const run = promisify(execFile);
const claude = claudeCodeProgram();
const key = "sk-ant-test-0123456789abcdefghij";

let folder, desktop, site, siteUrl, model, browser, page, problems, work;

const pages = {
  "/": "<!doctype html><title>Start</title><a id=go href=/next style='display:block;height:400px;background:#cde'>go</a>",
  "/next": "<!doctype html><title>Next</title><p id=p>two</p>",
  "/form":
    "<!doctype html><title>Form</title><form action=/done><input id=q name=q style='display:block;width:1200px;height:300px;font-size:40px'></form>",
};

function desktopEnv() {
  return {ANTHROPIC_BASE_URL: model.baseUrl, ANTHROPIC_API_KEY: key, CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1"};
}

before(async () => {
  model = await fakeModel(async () => ({blocks: [{type: "text", text: "Noted."}]}));
  site = await serveSite(pages);
  siteUrl = site.url;
  folder = testFolder("tr-microbrowser-");
  work = join(folder.dir, "work");
  mkdirSync(work);
  claudeUser(folder.home, key, work);
  desktop = await startDesktop(folder, {env: desktopEnv()});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1300, height: 900}}));
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await site?.close();
  await model?.close();
  await folder?.remove();
});

// One action: its answer, or a failure with the host's text.
async function browse(args) {
  const reply = await desktop.invoke("microbrowser_browse", {args});
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}
const state = () => browse({action: "state"});

// The running processes that a driver start of `home` marked, and Chrome on the home's
// profile (Chrome rewrites its environment with its process title; its argument stays).
function marked(home) {
  const entry = `TALLOWREACH_DRIVER_HOME=${home}\0`;
  const profile = `--user-data-dir=${home}/browser-profile`;
  return readdirSync("/proc")
    .filter((n) => /^\d+$/.test(n))
    .filter((n) => {
      try {
        if (readFileSync(`/proc/${n}/stat`, "utf8").split(") ")[1].startsWith("Z")) return false;
        return (
          readFileSync(`/proc/${n}/environ`, "utf8").includes(entry) ||
          readFileSync(`/proc/${n}/cmdline`, "utf8").split("\0").includes(profile)
        );
      } catch {
        return false;
      }
    })
    .map((n) => ({pid: Number(n), name: readFileSync(`/proc/${n}/comm`, "utf8").trim()}));
}

// Sends one line on the live socket and reads one answer line (null when none comes within `ms`).
function live(message, ms = 60000) {
  return new Promise((resolve, reject) => {
    const socket = connect(join(folder.home, "live.sock"));
    let text = "";
    const timer = setTimeout(() => {
      socket.destroy();
      resolve(null);
    }, ms);
    socket.on("error", reject);
    socket.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl < 0) return;
      clearTimeout(timer);
      socket.end();
      resolve(JSON.parse(text.slice(0, nl)));
    });
    socket.write(JSON.stringify(message) + "\n");
  });
}


test("actions through microbrowser_browse reach the browser and answer its state", async () => {
  assert.equal((await browse({action: "status"})).open, false);
  const opened = await browse({action: "open", url: siteUrl});
  assert.equal(opened.open, true);
  assert.equal(opened.url, `${siteUrl}/`);
  assert.equal(opened.title, "Start");
  assert.deepEqual(opened.viewport, [1280, 800]);
  assert.match(opened.frame, /^data:image\/(jpeg|png);base64,/);
  assert.equal(opened.tabs.length, 1);
  for (const secret of ["cookie", "localStorage", "browser-profile"])
    assert.ok(!JSON.stringify(opened).includes(secret), `the state carries no ${secret}`);

  // A tap on the link follows it; back returns.
  await browse({action: "tap", x: 0.5, y: 0.1});
  assert.equal((await eventually(state, (s) => s.url === `${siteUrl}/next`, {what: "the link followed"})).title, "Next");
  assert.equal((await browse({action: "back"})).url, `${siteUrl}/`);

  // Typing into a field and Enter submit the form with the text.
  await browse({action: "go", url: `${siteUrl}/form`});
  await browse({action: "mouse", kind: "down", x: 0.3, y: 0.15});
  await browse({action: "mouse", kind: "up", x: 0.3, y: 0.15});
  await browse({action: "text", text: "hello"});
  await browse({action: "key", key: "Enter"});
  await eventually(state, (s) => s.url === `${siteUrl}/done?q=hello`, {what: "the form sent"});

  // A second tab, and closing it leaves the first.
  const two = await browse({action: "tab_new"});
  assert.equal(two.tabs.length, 2);
  const second = two.tabs.find((t) => t.active);
  const one = await browse({action: "tab_close", id: second.id});
  assert.equal(one.tabs.length, 1);

  const shot = await browse({action: "screenshot"});
  assert.equal(shot.captured.kind, "screenshot");
  assert.ok(shot.captured.path.startsWith(folder.home + "/"), shot.captured.path);
  assert.ok(existsSync(shot.captured.path));

  // Addresses a phone or an agent must not open are refused with the reason.
  for (const url of ["file:///etc/passwd", "javascript:alert(1)", "chrome://settings"])
    await assert.rejects(browse({action: "go", url}), (e) => e.message.length > 0 && !e.message.includes("not part of this build"));
  assert.equal((await state()).url, `${siteUrl}/done?q=hello`);

  assert.equal((await browse({action: "close"})).open, false);
  assert.equal((await browse({action: "status"})).open, false);
  assert.ok(!existsSync(join(folder.home, "browser.json")));
});

test("the live socket's open_browser opens the address once, and a refused one answers its error", async () => {
  assert.deepEqual(await live({type: "open_browser", url: `${siteUrl}/next`}), {ok: true});
  assert.equal((await state()).url, `${siteUrl}/next`);
  // An open browser stays on its page.
  assert.deepEqual(await live({type: "open_browser", url: siteUrl}), {ok: true});
  assert.equal((await state()).url, `${siteUrl}/next`);
  await browse({action: "close"});

  const refused = await live({type: "open_browser", url: "file:///etc/passwd"});
  assert.equal(refused.ok, false);
  assert.ok(typeof refused.error === "string" && refused.error.length > 0, JSON.stringify(refused));
  assert.equal((await browse({action: "status"})).open, false);
});

test("tr test --target microbrowser runs in the open browser, its events reach the page, and the browser stays", async () => {
  await browse({action: "open", url: siteUrl});
  const published = readFileSync(join(folder.home, "browser.json"), "utf8");
  const side = join(folder.dir, "live.side");
  const cmd = (id, command, target, value = "") => ({id, comment: "", command, target, targets: [], value});
  writeFileSync(
    side,
    JSON.stringify({
      id: "p",
      version: "2.0",
      name: "Live",
      url: siteUrl,
      tests: [{id: "t", name: "Follow the link", commands: [cmd("1", "open", "/"), cmd("2", "click", "id=go"), cmd("3", "assertText", "id=p", "two")]}],
      suites: [],
      urls: [siteUrl],
      plugins: [],
    }),
  );
  const {seen} = await desktop.listen("microbrowser", (events) => events.some((e) => e.type === "run_end"), 180000);
  const result = await new Promise((resolve) => {
    const child = spawn(join(process.env.TR_BIN_DIR, "tr"), ["test", "--side", side, "--target", "microbrowser", "--no-visual", "--no-reflect"], {
      env: {...homeEnv(folder.home, join(folder.dir, "run")), ANTHROPIC_API_KEY: ""},
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    child.once("exit", (status) => resolve({status, out}));
  });
  assert.equal(result.status, 0, result.out);
  // The run's events up to its end: the run's "saved" may come in the same delivery, after it.
  const all = await seen;
  const events = all.slice(0, all.findIndex((e) => e.type === "run_end") + 1);
  const kinds = events.filter((e) => e.type !== "frame").map((e) => (e.type === "step" ? `${e.index} ${e.state}` : e.type));
  assert.deepEqual(kinds, ["run_start", "0 running", "0 ok", "1 running", "1 ok", "2 running", "2 ok", "run_end"]);
  assert.equal(events.find((e) => e.type === "run_end").passed, true);

  // The run is kept for a page that listens later, and the session was not ended.
  const replay = await desktop.invoke("microbrowser_replay");
  assert.ok(replay.value.events.some((e) => e.type === "run_end" && e.run_id === events[0].run_id));
  assert.equal(readFileSync(join(folder.home, "browser.json"), "utf8"), published);
  const after = await state();
  assert.equal(after.open, true);
  assert.equal(after.url, `${siteUrl}/next`);
});

// The floating window of the desktop, by its title.
async function floating() {
  const found = await run("xdotool", ["search", "--all", "--pid", String(desktop.pid), "--name", "^Microbrowser$"]).catch(() => ({stdout: ""}));
  return found.stdout.trim().split("\n").filter(Boolean);
}

test("the view docked in the page and popped out into a window that stays on top", async () => {
  await page.goto(desktop.pageUrl);
  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Browser/}).click();
  const view = page.getByRole("region", {name: "Microbrowser"});
  const picture = view.getByRole("img", {name: "Next"});
  await picture.waitFor({timeout: 20000});
  assert.equal(await view.getByText("not part of this build").count(), 0);
  await view.getByText("Follow the link").first().waitFor();
  await page.screenshot({path: shotPath("microbrowser-docked.png")});

  // Driving the picture: the address bar opens a page; a click on it follows the link.
  const address = view.getByRole("textbox", {name: "Address"});
  await address.fill(siteUrl);
  await view.getByRole("button", {name: "Go"}).click();
  await view.getByRole("img", {name: "Start"}).waitFor({timeout: 20000});
  const box = await view.getByRole("img", {name: "Start"}).boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height * 0.1);
  await view.getByRole("img", {name: "Next"}).waitFor({timeout: 20000});

  // Full screen: the page takes the size of the screen's page area; Escape gives back the chosen size.
  await view.getByRole("button", {name: "Full screen (F11)"}).click();
  const area = await eventually(() => view.locator(".mb-screen").boundingBox(), (b) => b && b.width > 1200, {what: "the full screen"});
  await page.screenshot({path: shotPath("microbrowser-full-screen.png")});
  const sized = await eventually(state, (s) => s.viewport[0] === Math.round(area.width), {what: "the page resized to the screen"});
  assert.ok(Math.abs(sized.viewport[1] - area.height) <= 2, JSON.stringify([sized.viewport, area]));
  await page.keyboard.press("Escape");
  await eventually(state, (s) => s.viewport[0] === 1280 && s.viewport[1] === 800, {what: "the chosen size again"});
  await view.getByRole("button", {name: "Full screen (F11)"}).waitFor();

  assert.deepEqual(await floating(), []);
  await view.getByRole("button", {name: "Pop out"}).click();
  const [id] = await eventually(floating, (ids) => ids.length === 1, {ms: 20000, what: "the floating window"});
  await view.waitFor({state: "detached"});
  const geometry = (await run("xdotool", ["getwindowgeometry", id])).stdout;
  assert.match(geometry, /Geometry: 400x800/);
  assert.match((await run("xprop", ["-id", id, "_NET_WM_STATE"])).stdout, /_NET_WM_STATE_ABOVE/);
  assert.match((await run("xprop", ["-id", id, "WM_NORMAL_HINTS"])).stdout, /minimum size: 320 by 520/);
  // Its page is the view in floating mode, showing the same browser.
  await eventually(async () => {
    await run("import", ["-window", id, shotPath("microbrowser-floating.png")]);
    const {stdout} = await run("convert", [shotPath("microbrowser-floating.png"), "-format", "%[fx:standard_deviation]", "info:"]);
    return Number(stdout);
  }, (spread) => spread > 0.05, {ms: 30000, what: "the floating window painted"});

  // A run started while it floats tells the page it is popped.
  const popped = await desktop.listen("microbrowser", (e) => e.some((x) => x.run_id === "pop"), 10000);
  await live({type: "run_start", run_id: "pop", name: "Popped", base_url: siteUrl, steps: []}, 300);
  assert.equal((await popped.seen).find((e) => e.run_id === "pop").popped, true);

  // A second pop-out only brings the same window forward; docking closes it and shows the panel.
  assert.equal((await desktop.invoke("microbrowser_popout")).ok, true);
  assert.equal((await floating()).length, 1);
  assert.deepEqual(await desktop.invoke("microbrowser_dock"), {ok: true, value: null});
  await eventually(floating, (ids) => ids.length === 0, {what: "the floating window closed"});
  await view.getByRole("img", {name: "Next"}).waitFor({timeout: 10000});
  await page.screenshot({path: shotPath("microbrowser-docked-again.png")});

  // A browser closed and opened again from elsewhere shows up in the open view.
  await browse({action: "close"});
  await view.getByText("Open a site and use it like any browser.", {exact: false}).waitFor({timeout: 10000});
  assert.deepEqual(await live({type: "open_browser", url: siteUrl}), {ok: true});
  await view.getByRole("img", {name: "Start"}).waitFor({timeout: 15000});
  assert.deepEqual(problems, []);
});

test("an agent tab's Claude Code is briefed with the tool's full path", {skip: claude ? false : "Claude Code is not installed here"}, async () => {
  const {settings} = await desktop.session("list");
  await desktop.session("set_settings", {settings: {...settings, mode: "chat", claude_path: claude}});
  const {id} = (await desktop.session("create", {cwd: work})).session;
  await desktop.session("send", {id, text: "hello"});
  const tool = `'${realpathSync(join(process.env.TR_BIN_DIR, "tallowreach"))}' tr`;
  const briefed = await eventually(
    () => model.requests.map((b) => JSON.stringify(b.system ?? "")),
    (systems) => systems.some((s) => s.includes("Tallowreach testing:")),
    {ms: 90000, what: "a request with the brief"},
  );
  const system = JSON.parse(briefed.find((s) => s.includes("Tallowreach testing:")));
  const text = typeof system === "string" ? system : system.map((b) => b.text).join("\n");
  assert.ok(text.includes(`run with \`${tool} test --side <file> --no-visual --no-reflect\``), text);
  assert.ok(text.includes(`recorded as a .side file at ${join(folder.home, "browser-recording.side")};`), text);
  assert.ok(text.includes(`run \`${tool} notify "<one or two sentences>"\``), text);
  await desktop.session("close", {id});
});

test("after a kill -9 the next start ends this home's leftover browser only; a quit leaves none", async () => {
  await browse({action: "open", url: siteUrl});
  const ours = marked(folder.home);
  assert.ok(ours.some((p) => p.name === "chromedriver"), JSON.stringify(ours));
  assert.ok(ours.some((p) => /chrom/i.test(p.name) && p.name !== "chromedriver"), JSON.stringify(ours));

  // A leftover of another home: an orphan with that home's mark, started by a process that is gone.
  const other = join(folder.dir, "other-home");
  const started = await run("sh", ["-c", "sleep 300 >/dev/null 2>&1 & echo $!"], {
    env: {...process.env, TALLOWREACH_DRIVER_HOME: other, TALLOWREACH_DRIVER_RUN: "1:0:1"},
  });
  const stranger = Number(started.stdout.trim());
  try {
    process.kill(desktop.pid, "SIGKILL");
    await eventually(() => existsSync(`/proc/${desktop.pid}`), (there) => !there, {what: "the killed desktop reaped"});
    assert.ok(marked(folder.home).length > 0, "the killed desktop left its browser running");
    assert.ok(existsSync(join(folder.home, "browser.json")));

    desktop = await startDesktop(folder, {env: desktopEnv()});
    await eventually(() => marked(folder.home), (left) => left.length === 0, {ms: 20000, what: "the leftover browser ended"});
    assert.ok(!existsSync(join(folder.home, "browser.json")));
    assert.ok(existsSync(`/proc/${stranger}`), "another home's process is left alone");
    assert.equal((await state()).open, false);

    // Quitting from the window's menu closes the browser with it.
    await browse({action: "open", url: siteUrl});
    assert.ok(marked(folder.home).length > 0);
    const search = ["search", "--onlyvisible", "--pid", String(desktop.pid), "--name", "Tallowreach"];
    const [main] = (await eventually(async () => (await run("xdotool", search).catch(() => ({stdout: ""}))).stdout.trim(), (s) => !!s, {what: "the main window"})).split("\n");
    await run("xdotool", ["windowfocus", "--sync", main]);
    await run("xdotool", ["key", "--clearmodifiers", "ctrl+shift+q"]);
    await eventually(() => desktop.exitCode(), (code) => code !== null, {ms: 30000, what: "the desktop quit"});
    assert.deepEqual(marked(folder.home), []);
    assert.ok(!existsSync(join(folder.home, "browser.json")));
  } finally {
    try {
      process.kill(stranger, "SIGKILL");
    } catch {}
  }
});
