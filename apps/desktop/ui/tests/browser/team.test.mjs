// The teams page (Settings → Team) in the real page against a running desktop
// whose teammates are other homes on this computer running the real `tr team`
// (relays off): General's Setup card staying out of the Team tab, the empty
// card, a damaged link, create, the name kept for another team, an admin
// invite, a teammate joining with the link shown (which then goes), a second
// one through that teammate's invite, Sync now sending a learning to the one
// that listens, a role change, a member whose name is markup removed after
// the question, the backup turned on and off with its recovery key, the team
// library's add, share, search, hits opening their files and remove, leaving,
// forgetting and a restore from the backup folder that says what came back.
// The desktop's own team sync is pushed out of the test's way with
// TR_TEST_INTERVALS. Leaves
// screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile, spawn} from "node:child_process";
import {mkdirSync, readdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {promisify} from "node:util";
import {eventually, homeEnv, program, startDesktop, stopProcess, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

const run = promisify(execFile);

let folder, desktop, browser, page, problems, listener;
// The team calls the page made, by name, and the alerts it raised.
const calls = [];
const alerts = [];
// What the page was shown that must stay in the view: invite links and the recovery key.
const secrets = [];
const markupName = "<img src=x onerror=alert(1)>";

const settings = () => page.getByRole("region", {name: "Settings", exact: true});
const card = (name) => settings().getByRole("region", {name, exact: true});
const web = () => card("Web");
const member = (name) => web().getByRole("list", {name: "Members"}).getByRole("listitem", {name, exact: true});

// A home of its own for a teammate; its environment.
function home(name) {
  const dir = join(folder.dir, name);
  mkdirSync(join(dir, "run"), {recursive: true, mode: 0o700});
  writeFileSync(join(dir, "config.toml"), "[sync]\nrelay = false\n");
  return homeEnv(dir, join(dir, "run"));
}
const tr = async (env, ...args) => (await run(program(), ["tr", ...args], {env})).stdout;

async function openTeam() {
  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Team/}).click();
  await settings().getByRole("tab", {name: "Team", selected: true}).waitFor();
}

// Asks the question of `button` and answers it with `answer`.
async function confirm(button, question, answer) {
  await button.click();
  const ask = page.getByRole("alertdialog", {name: question, exact: true});
  await ask.waitFor();
  await ask.getByRole("button", {name: answer}).click();
  await ask.waitFor({state: "detached"});
}

async function invite(role) {
  await web().getByRole("combobox", {name: "Invite as"}).selectOption({label: role});
  await web().getByRole("button", {name: "Invite link"}).click();
  const shown = web().getByRole("group", {name: "Invite"});
  const link = await shown.getByRole("textbox", {name: "Invite link"}).inputValue({timeout: 60000});
  assert.match(link, /^tr:\/\/team\/\S+$/);
  secrets.push(link);
  return {shown, link};
}

before(async () => {
  folder = testFolder("tr-team-page-");
  writeFileSync(join(folder.home, "config.toml"), '[telemetry]\nendpoint = "http://127.0.0.1:9"\n[sync]\nrelay = false\n');
  desktop = await startDesktop(folder, {env: {TR_TEST_INTERVALS: "team_sync=3600000"}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1200, height: 900}}));
  page.on("request", (r) => {
    if (!/\/invoke\/(api|team)$/.test(new URL(r.url()).pathname)) return;
    calls.push(JSON.parse(r.postData() ?? "{}").name);
  });
  page.on("dialog", (d) => {
    alerts.push(d.message());
    void d.dismiss();
  });
  await page.goto(desktop.pageUrl);
});

after(async () => {
  await stopProcess(listener);
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

// Whether the element at the middle of `locator` is it or inside it: nothing is drawn over it.
const uncovered = (locator) =>
  locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return top !== null && (top === e || e.contains(top));
  });

test("the Setup card is General's: it names the browser and the command it finds, and stays out of the Team tab", async () => {
  await page.getByRole("button", {name: "Settings", exact: true}).click();
  const setup = settings().getByRole("region", {name: "Setup"});
  const row = (label) => setup.locator("li").filter({has: page.locator(".setup-label > div:first-child", {hasText: label})});
  // This machine has Chromium, not Google Chrome.
  const chrome = await run("sh", ["-c", "command -v google-chrome google-chrome-stable || true"]);
  if (chrome.stdout.trim() === "") {
    await row("Chromium").getByText("Installed").waitFor({timeout: 30000});
    assert.equal(await row("Google Chrome").count(), 0);
  }
  await row("tr command").getByRole("button", {name: "Add to PATH"}).click();
  // Linked as "tallowreach" only: the row says so, and how to call it.
  await row("tr command").getByText("On your PATH as tallowreach", {exact: true}).waitFor({timeout: 30000});
  await row("tr command").getByText('Use Tallowreach from a terminal as "tallowreach tr …".').waitFor();
  await page.screenshot({path: shotPath("page-team-setup-card.png")});

  await settings().getByRole("tab", {name: "Team"}).click();
  await card("Team").getByRole("textbox", {name: "Your name"}).waitFor();
  assert.equal(await setup.count(), 0);
  assert.equal(await page.getByRole("region", {name: "Setup"}).count(), 0);
  assert.equal(await uncovered(card("Team").getByRole("button", {name: "Join"})), true);
  await settings().getByRole("button", {name: "Close settings"}).click();
});

test("without a team the page shows the Team card, asks for a name first and shows errors capitalised", async () => {
  await openTeam();
  const first = card("Team");
  await first
    .getByText(
      "Share what Claude learns with your teammates. Learnings go straight between your computers, end-to-end encrypted, with no account or server.",
    )
    .waitFor();
  assert.equal(await first.getByRole("textbox", {name: "Your name"}).inputValue(), "");
  assert.equal(await first.getByRole("button", {name: "Create"}).isDisabled(), true);
  await first.getByText("Restore from a backup").waitFor();
  await page.screenshot({path: shotPath("page-team-empty.png")});

  await first.getByRole("textbox", {name: "Team name"}).fill("Web");
  const before = calls.length;
  await first.getByRole("button", {name: "Create"}).click();
  await first.getByRole("alert").getByText("Add your name first: it's how your teammates see you.").waitFor();
  assert.deepEqual(calls.slice(before), []);

  // The host's own words, then as the page shows them.
  const raw = await desktop.invoke("api", {name: "teams_join", args: {link: "nonsense", member_name: "Ann"}});
  assert.equal(raw.error, "not a Tallowreach team invite (it starts with tr://team/)");
  await first.getByRole("textbox", {name: "Your name"}).fill("Ann");
  await first.getByRole("textbox", {name: "Invite link"}).fill("nonsense");
  await first.getByRole("button", {name: "Join"}).click();
  await first.getByRole("alert").getByText("Not a Tallowreach team invite (it starts with tr://team/)", {exact: true}).waitFor();
  await page.screenshot({path: shotPath("page-team-join-error.png")});

  // A link cut short, on the page and from `tr team join`: what happened and what to do, in the user's words.
  const cut = "tr://team/eyJ0ZWFtIjoiM2YyYTljMTAtYWFhYS00YmJi";
  const damaged = "the invite link is damaged: part of it is missing or changed; copy the whole link again or ask for a new one";
  assert.equal((await desktop.invoke("api", {name: "teams_join", args: {link: cut, member_name: "Ann"}})).error, damaged);
  await first.getByRole("textbox", {name: "Invite link"}).fill(cut);
  await first.getByRole("button", {name: "Join"}).click();
  await first.getByRole("alert").getByText(damaged.charAt(0).toUpperCase() + damaged.slice(1), {exact: true}).waitFor();
  const joined = await tr(home("cut"), "team", "join", cut, "--as", "Bob").then(
    () => assert.fail("tr team join took a damaged link"),
    (e) => e,
  );
  assert.notEqual(joined.code, 0);
  assert.match(joined.stderr, /the invite link is damaged\n[\s\S]*part of it is missing or changed; copy the whole link again or ask for a new one/);
  assert.doesNotMatch(joined.stderr, /base64/);
  await first.getByRole("textbox", {name: "Invite link"}).fill("");
});

test("a double click on Create makes one team, and its card says who is in it", async () => {
  const before = calls.length;
  await card("Team").getByRole("button", {name: "Create"}).dblclick();
  await web().getByText("1 member · you're an admin").waitFor();
  assert.deepEqual(
    calls.slice(before).filter((n) => n === "teams_create"),
    ["teams_create"],
  );
  assert.equal(await web().getByRole("button", {name: "Sync now"}).isDisabled(), true);
  assert.equal(await member("Ann").innerText(), "Ann (you)\nThis computer\nAdmin");
  await page.screenshot({path: shotPath("page-team-created.png")});

  // Another team starts from the name this computer goes by.
  await settings().getByRole("button", {name: "Create or join another team"}).click();
  const another = card("Another team");
  assert.equal(await another.getByRole("textbox", {name: "Your name"}).inputValue(), "Ann");
  await another.getByRole("button", {name: "Cancel"}).click();
  await settings().getByRole("button", {name: "Create or join another team"}).waitFor();
});

test("an admin invite shows its QR image and link, only inside the view", async () => {
  const {shown, link} = await invite("Admin");
  await shown.getByText("Send this link to your teammate (they'll join as an admin)").waitFor();
  const qr = shown.getByRole("img", {name: "The invite link as a QR code"});
  assert.match(await qr.getAttribute("src"), /^data:image\/svg\+xml;charset=utf-8,%3Csvg/);
  assert.ok(await qr.evaluate((img) => img.complete && img.naturalWidth > 0));
  assert.equal(await web().locator("svg").count(), 0);
  await shown.getByRole("button", {name: "Copy"}).click();
  await shown.getByRole("button", {name: "Copied"}).waitFor();
  await page.screenshot({path: shotPath("page-team-invite.png")});

  // Closing the view forgets it: nothing of the link is left in the page, its address or its storage.
  await settings().getByRole("button", {name: "Close settings"}).click();
  await openTeam();
  await web().getByRole("button", {name: "Invite link"}).waitFor();
  const kept = await page.evaluate(() => {
    const stored = (s) => Object.keys(s).map((k) => k + "=" + s.getItem(k));
    const fields = [...document.querySelectorAll("input, textarea")].map((e) => e.value);
    return [document.documentElement.outerHTML, location.href, ...stored(localStorage), ...stored(sessionStorage), ...fields].join("\n");
  });
  assert.equal(kept.includes(link), false);
});

// Starts `tr ...` on `env` and waits until its output matches `pattern`; the process and the match.
async function started(env, args, pattern) {
  const child = spawn(program(), ["tr", ...args], {env, stdio: ["ignore", "pipe", "pipe"]});
  let out = "";
  const match = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${pattern} from tr ${args.join(" ")} within 60 s:\n${out}`)), 60000);
    const read = (d) => {
      out += d;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
  });
  return {child, match};
}

test("teammates join with invites, and Sync now sends a learning to the one that listens", async () => {
  const {shown, link} = await invite("Member");
  assert.equal(await shown.getByText("(they'll join as an admin)").count(), 0);

  // Bob joins with the link while it is shown: the page's own poll brings him in, the used invite goes and the
  // card says who came in with it. Joining synced with this computer.
  const laptop = home("laptop");
  assert.match(await tr(laptop, "team", "join", link, "--as", "Bob"), /^✓ Joined Web/);
  await member("Bob").getByText("Synced just now").waitFor({timeout: 25000});
  await web().getByRole("status").getByText("Bob joined with your invite. It can't be used again.", {exact: true}).waitFor();
  await shown.waitFor({state: "detached"});
  await web().getByRole("button", {name: "Invite link"}).waitFor();
  await web().getByText("2 members · you're an admin").waitFor();
  await page.screenshot({path: shotPath("page-team-invite-used.png")});

  // Bob is made an admin here, and learns it from his next sync.
  const role = member("Bob").getByRole("combobox", {name: "Role of Bob"});
  assert.equal(await role.inputValue(), "member");
  await role.selectOption({label: "Admin"});
  const hostRole = async () =>
    (await desktop.invoke("api", {name: "teams_list", args: {}})).value.teams[0].members.find((m) => m.name === "Bob")?.role;
  await eventually(hostRole, (r) => r === "admin", {what: "Bob's role on the host"});
  await eventually(() => role.inputValue(), (v) => v === "admin", {what: "Bob's role in the page"});
  await tr(laptop, "team", "sync");

  // Carol joins through Bob's invite while this computer is not part of it: it has never synced with her.
  const inviting = await started(laptop, ["team", "invite", "--role", "member"], /^\s+(tr:\/\/team\/\S+)$/m);
  const ended = new Promise((resolve) => inviting.child.once("exit", resolve));
  const carol = home("carol");
  assert.match(await tr(carol, "team", "join", inviting.match[1], "--as", "Carol"), /^✓ Joined Web/);
  assert.equal(await ended, 0);
  listener = (await started(carol, ["team", "listen", "--every", "3600"], /Listening for teammates/)).child;
  await tr(laptop, "team", "sync");
  await member("Carol").getByText("Not synced yet").waitFor({timeout: 25000});
  await page.screenshot({path: shotPath("page-team-joined.png")});

  // A learning this computer has for the team goes to Carol, and the notice says it was sent.
  await tr(homeEnv(folder.home, join(folder.dir, "run")), "memory", "record", "--space", "team", "--project", "web", "Roll out behind the canary first");
  await web().getByRole("button", {name: "Sync now"}).click();
  await web().getByRole("status").getByText("Synced · 1 learning sent", {exact: true}).waitFor({timeout: 60000});
  await member("Carol").getByText("Synced just now").waitFor();
  // Bob's device is off line now.
  const away = member("Bob").getByText("Not reachable right now");
  await away.waitFor();
  assert.ok(await away.getAttribute("title"));
  await page.screenshot({path: shotPath("page-team-synced.png")});
});

test("a member named with markup shows as text, and is removed after the question", async () => {
  const {link} = await invite("Member");
  await web().getByRole("button", {name: "Done"}).click();
  await tr(home("odd"), "team", "join", link, "--as", markupName);
  const odd = member(markupName);
  await odd.getByText(markupName, {exact: true}).waitFor({timeout: 25000});
  assert.equal(await web().locator("img").count(), 0);
  await page.screenshot({path: shotPath("page-team-markup-name.png")});

  const remove = odd.getByRole("button", {name: `Remove ${markupName}`});
  // Cancel leaves the member in.
  await remove.click();
  const question = `Remove ${markupName} from Web? They keep the learnings they already have.`;
  const ask = page.getByRole("alertdialog", {name: question, exact: true});
  await ask.getByText(question, {exact: true}).waitFor();
  await page.screenshot({path: shotPath("page-team-remove-question.png")});
  await ask.getByRole("button", {name: "Cancel"}).click();
  assert.equal(await odd.count(), 1);

  await confirm(remove, question, "Remove");
  await web().getByRole("status").getByText(`Removed ${markupName}.`, {exact: true}).waitFor();
  await odd.waitFor({state: "detached"});
  assert.deepEqual(alerts, []);
});

// The backup folder and recovery key, for the restore below.
let backupDir, recoveryKey;

test("the backup turns on and off with its notices, and shows the recovery key", async () => {
  backupDir = join(folder.dir, "Nextcloud", "Backups");
  mkdirSync(backupDir, {recursive: true});
  const backup = web().getByRole("group", {name: "Backup"});
  await backup.getByText("Off. Back up to a folder your cloud drive syncs; it's encrypted on this computer first.").waitFor();
  const field = backup.getByRole("textbox", {name: "Backup folder"});
  assert.equal(await field.getAttribute("placeholder"), "~/Nextcloud/Backups");
  assert.equal(await backup.getByRole("button", {name: "Turn on"}).isDisabled(), true);
  await field.fill(backupDir);
  await backup.getByRole("button", {name: "Turn on"}).click();
  await web().getByRole("status").getByText("Backup is on.", {exact: true}).waitFor();
  await backup.getByText(`To ${backupDir} · last just now`).waitFor();
  assert.ok(readdirSync(backupDir, {recursive: true}).some((f) => f.endsWith(".trbackup")));

  await backup.getByRole("button", {name: "Back up now"}).click();
  await web().getByRole("status").getByText("Backed up.", {exact: true}).waitFor();

  await backup.getByRole("button", {name: "Show recovery key"}).click();
  recoveryKey = await backup.getByRole("textbox", {name: "Recovery key"}).inputValue();
  assert.match(recoveryKey, /^trkey1\./);
  secrets.push(recoveryKey);
  await backup.getByText("Recovery key. Keep it somewhere safe, apart from the backup").waitFor();
  await page.screenshot({path: shotPath("page-team-backup.png")});

  await backup.getByRole("button", {name: "Turn off"}).click();
  await web().getByRole("status").getByText("Backup is off on this computer.", {exact: true}).waitFor();
  await backup.getByRole("button", {name: "Turn on"}).waitFor();
});

test("the team library adds a folder, finds it, and removes it after the question", async () => {
  const docs = join(folder.dir, "handbook");
  mkdirSync(docs);
  writeFileSync(join(docs, "deploy.md"), "# Deploying\n\nRun the canary first.\nThen roll out to every region.\n");
  const lib = card("Team library");
  await lib.getByText("0 collections · 0 searchable chunks").waitFor();
  await lib.getByRole("textbox", {name: "Folder or file to add"}).fill(docs);
  await lib.getByRole("textbox", {name: "Collection id"}).fill("handbook");
  await lib.getByRole("button", {name: "Add"}).click();
  await lib.getByRole("status").getByText("Added handbook: 1 file", {exact: true}).waitFor({timeout: 60000});
  assert.equal(await lib.getByRole("textbox", {name: "Folder or file to add"}).inputValue(), "");
  const row = lib.getByRole("list", {name: "Collections"}).getByRole("listitem", {name: "handbook"});
  await row.getByText(/^1 file · \d+ B · by /).waitFor();
  await lib.getByText(/^1 collection · 1 searchable chunk$/).waitFor();

  // Syncing shares it with Carol, who listens, and the line says so.
  await lib.getByRole("button", {name: "Sync"}).click();
  await lib.getByRole("status").getByText("Synced · 1 collection shared", {exact: true}).waitFor({timeout: 60000});

  const search = lib.getByRole("searchbox", {name: "Search the team library"});
  await search.fill("canary");
  await search.press("Enter");
  const hits = lib.getByRole("list", {name: "Matches"});
  await hits.getByText(/^handbook\/deploy\.md:\d+-\d+$/).waitFor();
  await hits.getByText("Run the canary first.").waitFor();
  await row.scrollIntoViewIfNeeded();
  assert.equal(await uncovered(hits), true);
  assert.equal(await uncovered(row), true);
  await page.screenshot({path: shotPath("page-team-library.png")});

  await confirm(row.getByRole("button", {name: "Remove handbook"}), "Remove handbook from the team library?", "Remove");
  await row.waitFor({state: "detached"});
  // The removed collection's hits go with it.
  await hits.waitFor({state: "detached"});
  await lib.getByText("0 collections · 0 searchable chunks").waitFor();
  await search.press("Enter");
  await lib.getByText("No matches.").waitFor();
});

test("a hit of the team library opens its file, a path hit too", async () => {
  const ops = join(folder.dir, "ops");
  mkdirSync(ops);
  writeFileSync(join(ops, "vpn.md"), "# VPN\n\nThe staging VPN opens with the blue token.\n");
  // Too long to be cut into passages: only its path finds it.
  const entries = Array.from({length: 40000}, (_, i) => `entry ${i + 1} of the access log`);
  writeFileSync(join(ops, "access.log"), entries.join("\n") + "\n");
  const lib = card("Team library");
  await lib.getByRole("textbox", {name: "Folder or file to add"}).fill(ops);
  await lib.getByRole("button", {name: "Add"}).click();
  await lib.getByRole("status").getByText(/^Added ops: /).waitFor({timeout: 60000});

  const search = lib.getByRole("searchbox", {name: "Search the team library"});
  const hits = lib.getByRole("list", {name: "Matches"});
  await search.fill("access.log");
  await search.press("Enter");
  await hits.getByRole("button", {name: "ops/access.log", exact: true}).click();
  const log = lib.getByRole("region", {name: "ops/access.log"});
  await log.getByText("ops/access.log:1-2000 of 40000 lines", {exact: true}).waitFor();
  const shown = (await log.locator("pre").innerText()).split("\n");
  assert.deepEqual([shown.length, shown[0], shown[1999]], [2000, "entry 1 of the access log", "entry 2000 of the access log"]);

  await search.fill("staging VPN");
  await search.press("Enter");
  await hits.getByRole("button", {name: /^ops\/vpn\.md:\d+-\d+$/}).click();
  const vpn = lib.getByRole("region", {name: "ops/vpn.md"});
  await vpn.getByText("ops/vpn.md", {exact: true}).waitFor();
  assert.equal(await vpn.locator("pre").innerText(), "# VPN\n\nThe staging VPN opens with the blue token.");
  await log.waitFor({state: "detached"});
  // The opened file comes into view.
  await eventually(
    () => vpn.boundingBox(),
    (box) => box !== null && box.y >= 0 && box.y + box.height <= 900,
    {what: "the opened file in view"},
  );
  await page.screenshot({path: shotPath("page-team-library-file.png")});
  await vpn.getByRole("button", {name: "Close"}).click();
  await vpn.waitFor({state: "detached"});

  await confirm(
    lib.getByRole("list", {name: "Collections"}).getByRole("button", {name: "Remove ops"}),
    "Remove ops from the team library?",
    "Remove",
  );
  await hits.waitFor({state: "detached"});
});

test("leaving keeps the team's card with the way to remove it, and a restore brings the team back", async () => {
  await stopProcess(listener);
  await confirm(web().getByRole("button", {name: "Leave team"}), "Leave Web? You keep the learnings you already have.", "Leave");
  await web().getByText("You're no longer in this team. You keep the learnings you already had.").waitFor();
  await page.screenshot({path: shotPath("page-team-left.png")});
  // Another team still starts from the name this computer went by in the one it left.
  await settings().getByRole("button", {name: "Create or join another team"}).click();
  assert.equal(await card("Another team").getByRole("textbox", {name: "Your name"}).inputValue(), "Ann");
  await card("Another team").getByRole("button", {name: "Cancel"}).click();
  await web().getByRole("button", {name: "Remove from this computer"}).click();
  await web().waitFor({state: "detached"});
  const first = card("Team");
  await first.getByRole("textbox", {name: "Your name"}).waitFor();

  await first.getByText("Restore from a backup").click();
  const folderField = first.getByRole("textbox", {name: "Backup folder"});
  assert.equal(await folderField.getAttribute("placeholder"), "Backup folder, e.g. ~/Nextcloud/Backups");
  await first.getByText("Lost every computer in the team? Point at the backup folder and paste the recovery key.").waitFor();
  await folderField.fill(backupDir);
  assert.equal(await first.getByRole("button", {name: "Restore"}).isDisabled(), true);
  await first.getByRole("textbox", {name: "Recovery key"}).fill(recoveryKey);
  await first.getByRole("textbox", {name: "Your name"}).fill("Ann");
  await page.screenshot({path: shotPath("page-team-restore.png")});
  await first.getByRole("button", {name: "Restore"}).click();
  // With no copy of the team left here, the restore starts it again with this computer as its one admin; its card
  // says what came back and what to set up again, with the backup folder filled in.
  await web().getByText("1 member · you're an admin").waitFor({timeout: 30000});
  await member("Ann").getByText("This computer").waitFor();
  await web()
    .getByRole("status")
    .getByText(
      /^Restored \d+ learnings? into a new team Web with you as its admin\. Invite your teammates again\. Backup is off on this computer: turn it on again under Backup; the new team has a new recovery key\. The team library starts empty: add its folders again\.$/,
    )
    .waitFor();
  const backup = web().getByRole("group", {name: "Backup"});
  assert.equal(await backup.getByRole("textbox", {name: "Backup folder"}).inputValue(), backupDir);
  await page.screenshot({path: shotPath("page-team-restored.png")});

  // Nothing that the view was shown was kept by the page or written to the desktop's log.
  const kept = await page.evaluate(() =>
    [location.href, ...[localStorage, sessionStorage].flatMap((s) => Object.keys(s).map((k) => k + "=" + s.getItem(k)))].join("\n"),
  );
  for (const secret of secrets) {
    assert.equal(kept.includes(secret), false);
    assert.equal(desktop.stderr().includes(secret), false);
  }
  assert.deepEqual(alerts, []);
  assert.deepEqual(problems, []);
});
