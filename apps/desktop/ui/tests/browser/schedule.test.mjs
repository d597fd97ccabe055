// The schedule dialog and the set-up card in the real page against a running desktop: a
// daily schedule and a timed one added and cancelled through the host, the scheduler's
// rules saved to "schedules.json", and the set-up card installing Claude Code through a
// stand-in npm and linking tr, each pictured.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {chmodSync, mkdirSync, readFileSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems, project, fakeBin;

const dialog = () => page.getByRole("dialog", {name: "Scheduled sessions"});
const stored = () => JSON.parse(readFileSync(join(folder.home, "schedules.json"), "utf8"));
// The keys of a schedule and of the settings, in written order.
const scheduleKeys = [
  "id",
  "prompt",
  "cwd",
  "start_at",
  "idle_minutes",
  "repeat",
  "time_of_day",
  "state",
  "session_id",
  "runs",
  "created_at",
  "note",
];
const settingsKeys = ["enabled", "default_idle_minutes", "default_folder", "max_running", "window_from", "window_to"];

before(async () => {
  folder = testFolder("tr-page-schedule-");
  project = join(folder.dir, "app");
  mkdirSync(project);
  // The login shell's PATH holds the stand-ins first and no Claude Code, Kiro or Docker.
  fakeBin = join(folder.dir, "fake-bin");
  mkdirSync(fakeBin);
  const script = (name, body) => {
    writeFileSync(join(fakeBin, name), `#!/bin/sh\n${body}`);
    chmodSync(join(fakeBin, name), 0o755);
  };
  script(
    "login-shell",
    `while [ $# -gt 0 ]; do case "$1" in -c) PATH='${fakeBin}:/usr/bin:/bin' exec /bin/sh -c "$2" ;; *) shift ;; esac; done\n`,
  );
  // npm fails the first time as it does without a network; then it puts a claude into its
  // prefix's bin folder, which is first on the login PATH here, with a warning on the way.
  script(
    "npm",
    `if [ ! -e '${fakeBin}/npm-tried' ]; then
  : > '${fakeBin}/npm-tried'
  echo "npm error code ENOTFOUND" >&2
  echo "npm error syscall getaddrinfo" >&2
  echo "npm error errno ENOTFOUND" >&2
  echo "npm error network request to https://registry.npmjs.org/@anthropic-ai%2fclaude-code failed, reason: getaddrinfo ENOTFOUND registry.npmjs.org" >&2
  echo "npm error A complete log of this run can be found in: /tmp/npm-debug.log" >&2
  exit 1
fi
echo "npm warn deprecated node-domexception@1.0.0: Use your platform's native DOMException instead" >&2
echo "added 3 packages in 2s"
echo ""
printf '#!/bin/sh\\necho "2.1.328 (Claude Code)"\\n' > '${fakeBin}/claude'
chmod 755 '${fakeBin}/claude'
echo "$@"
`,
  );
  desktop = await startDesktop(folder, {env: {SHELL: join(fakeBin, "login-shell")}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1200, height: 900}}));
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

test("a daily and a timed schedule are added, listed and cancelled", async () => {
  await page.getByRole("button", {name: "More ways to start a session"}).click();
  await page.getByRole("menuitem", {name: "Scheduled session…"}).click();
  await dialog().getByText("Nothing scheduled yet.").waitFor();
  const button = dialog().getByRole("button", {name: "Start now"});
  await dialog().getByLabel("What should the agent do?").fill("Run the test suite and fix anything that fails.");
  // No folder typed, no default folder and no open session: nothing to send yet.
  assert.equal(await button.isDisabled(), true);
  await dialog().getByLabel("Folder").fill(project);

  await dialog().getByLabel("Every day").check();
  await dialog().getByLabel("Time of day").fill("07:30");
  await dialog().getByRole("radio", {name: "5 min", exact: true}).check();
  await dialog().getByRole("button", {name: "Schedule"}).click();
  const item = dialog().locator(".schedule-list li").first();
  // The list writes the time in the locale's clock, as the fields do.
  await item.getByText(/^Every day at 7:30 AM · Next .* 7:30 AM$/).waitFor();
  assert.equal(await item.locator(".badge").innerText(), "Waiting");
  assert.equal(await dialog().getByLabel("What should the agent do?").inputValue(), "");
  const [daily] = stored().items;
  // The host's reply gives a schedule's keys in their written order, as the file does.
  const listed = await desktop.invoke("schedule_list");
  assert.deepEqual(Object.keys(listed.value[0]), Object.keys(daily));
  assert.deepEqual(Object.keys(daily), scheduleKeys);
  assert.equal(daily.repeat, "daily");
  assert.equal(daily.time_of_day, "07:30");
  assert.equal(daily.idle_minutes, 5);
  assert.equal(daily.cwd, project);

  // "Once at" with its field cleared sends nothing.
  await dialog().getByLabel("What should the agent do?").fill("Update the dependencies");
  await dialog().getByLabel("Once at").check();
  await dialog().getByLabel("Start time").fill("");
  await dialog().getByRole("button", {name: "Schedule"}).click();
  await dialog().getByRole("alert").getByText("Pick the time to start").waitFor();
  assert.equal(stored().items.length, 1);
  await dialog().getByLabel("Start time").fill("2099-06-01 8:15 AM");
  await dialog().getByRole("button", {name: "Schedule"}).click();
  await dialog().locator(".schedule-list li").nth(1).waitFor();
  assert.equal(stored().items[0].start_at, new Date(2099, 5, 1, 8, 15).toISOString().replace(".000Z", "Z"));
  await page.screenshot({path: shotPath("schedule-dialog.png")});

  await dialog().locator(".schedule-list li").first().getByRole("button", {name: "Cancel"}).click();
  await dialog().locator(".schedule-list li").first().getByText("Cancelled").waitFor();
  assert.equal(await dialog().locator(".schedule-list li").first().locator(".badge").innerText(), "Done");
  assert.equal(stored().items[0].state, "done");
  assert.deepEqual(problems, []);
});

test("the scheduler's rules are saved and pause the schedule tab", async () => {
  await dialog().getByRole("tab", {name: "Settings"}).click();
  const save = dialog().getByRole("button", {name: "Save settings"});
  assert.equal(await save.isDisabled(), true);
  await dialog().getByLabel("Limit the hours sessions start").check();
  await dialog().getByLabel("From").selectOption("22");
  await dialog().getByLabel("To").selectOption("6");
  await dialog().getByText("Runs overnight").waitFor();
  await dialog().getByLabel("Run scheduled sessions").uncheck();
  await save.click();
  await dialog().getByText("Saved").waitFor();
  await page.screenshot({path: shotPath("schedule-settings.png")});
  assert.deepEqual(stored().settings, {
    enabled: false,
    default_idle_minutes: 15,
    default_folder: "",
    max_running: 2,
    window_from: 22,
    window_to: 6,
  });
  assert.deepEqual(Object.keys((await desktop.invoke("schedule_settings")).value), settingsKeys);
  // A rule the host refuses shows its text.
  await dialog().getByLabel("Default folder").fill("/no/such/folder");
  await save.click();
  await dialog().getByRole("alert").getByText("/no/such/folder is not a folder on this computer").waitFor();

  await dialog().getByRole("tab", {name: "Schedule"}).click();
  await dialog().getByText("Scheduling is paused in Settings.", {exact: false}).waitFor();
  await page.keyboard.press("Escape");
  await dialog().waitFor({state: "detached"});
  assert.deepEqual(problems, []);
});

test("without an agent program the bar leads to the set-up card, which installs Claude Code and links tr", async () => {
  const bar = page.getByRole("status").filter({hasText: "Neither Claude Code nor Kiro CLI is installed."});
  await bar.waitFor();
  await bar.getByRole("button", {name: "Set up"}).click();
  const card = page.getByRole("region", {name: "Setup"});
  const row = (label) => card.locator("li").filter({has: page.locator(".setup-label > div:first-child", {hasText: label})});
  await row("Claude Code").getByText("Not installed").waitFor();
  assert.equal(await row("Learning memory").getByText("Turned off").count(), 1);
  assert.equal(await row("Kiro CLI").getByText("Not installed").count(), 1);
  assert.equal(await row(/^(Google Chrome|Chromium)$/).getByText("Installed").count(), 1);
  await page.screenshot({path: shotPath("setup-card-missing.png")});

  // A failed install says why in one line; npm's whole output is one click away.
  const footer = card.locator(".setup-footer span");
  const log = card.getByLabel("Installer log");
  await row("Claude Code").getByRole("button", {name: "Install Claude Code"}).click();
  const reason =
    "the installer failed (1): network request to https://registry.npmjs.org/@anthropic-ai%2fclaude-code failed, " +
    "reason: getaddrinfo ENOTFOUND registry.npmjs.org";
  await card.getByRole("alert").getByText(reason, {exact: true}).waitFor();
  assert.equal(await log.count(), 0);
  await card.getByRole("button", {name: "Show log"}).click();
  assert.match(await log.innerText(), /^npm error code ENOTFOUND\nnpm error syscall getaddrinfo\n(.*\n){2}npm error A complete log/);
  await log.scrollIntoViewIfNeeded();
  await page.screenshot({path: shotPath("setup-card-install-failed.png")});

  // Installed: one line with the version, npm's warnings only in the log.
  await row("Claude Code").getByRole("button", {name: "Install Claude Code"}).click();
  await card.getByText("Claude Code 2.1.328 installed. Open a new session to sign in.", {exact: true}).waitFor();
  assert.equal(await footer.innerText(), "Claude Code 2.1.328 installed. Open a new session to sign in.");
  await row("Claude Code").getByText("2.1.328 (Claude Code)").waitFor();
  assert.equal(await log.count(), 0);
  await card.getByRole("button", {name: "Show log"}).click();
  assert.equal(
    (await log.innerText()).replace(/--prefix \S+\/\.local /, "--prefix ~/.local "),
    "added 3 packages in 2s\ninstall --global --prefix ~/.local @anthropic-ai/claude-code@2.1.328\n" +
      "npm warn deprecated node-domexception@1.0.0: Use your platform's native DOMException instead",
  );
  await log.scrollIntoViewIfNeeded();
  await page.screenshot({path: shotPath("setup-card-install-log.png")});
  await card.getByRole("button", {name: "Hide log"}).click();
  assert.equal(await log.count(), 0);

  await row("tr command").getByRole("button", {name: "Add to PATH"}).click();
  const link = join(folder.home, ".local", "bin", "tallowreach");
  await card.getByText(`Linked ${link}.`, {exact: false}).waitFor();
  assert.match(await card.locator(".setup-footer span").innerText(), /call the tool as "tallowreach tr …"/);
  // The message comes once the status has been read again, which finds the link in ~/.local/bin, a folder
  // the desktop's PATH always holds.
  assert.equal(await row("tr command").getByText("On your PATH").count(), 1);
  await page.screenshot({path: shotPath("setup-card.png")});
  assert.deepEqual(problems, []);
});
