// The phone's Apps and Projects tab against a real desktop, through the phone host of support/phone-host.mjs:
// each app's screen opens and shows what the computer holds (its scheduled session, memory, teams, the active
// session's files, token use, settings, goals), with no error and nothing missing from the build. Leaves
// screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {iPhone, pasteCode, startPhoneHost} from "./support/phone-host.mjs";

let folder, desktop, host, browser, page, problems;

const tabsBar = () => page.getByRole("tablist", {name: "Tabs"});

// Nothing on the screen says it failed or is missing.
async function clean(what) {
  const text = await page.locator(".phone-content").innerText();
  assert.doesNotMatch(text, /not part of this build yet/i, what);
  assert.equal(await page.locator(".phone-content .error-text, .phone-content [role=alert]").count(), 0, `${what}: ${text}`);
}

before(async () => {
  folder = testFolder("tr-phone-apps-");
  writeFileSync(join(folder.home, "config.toml"), '[telemetry]\nendpoint = "http://127.0.0.1:9"\n[sync]\nrelay = false\ndevice_name = "desk"\n');
  desktop = await startDesktop(folder);
  await eventually(() => desktop.invoke("api", {name: "sync_status", args: {}}), (r) => r.ok, {ms: 30000, what: "sync"});
  const {session} = await desktop.session("create_shell", {cwd: folder.home});
  await desktop.session("rename", {id: session.id, title: "Notes"});
  const made = await desktop.invoke("session", {name: "file_create", args: {id: session.id, path: "notes.md", dir: false}});
  assert.equal(made.ok, true, made.error);
  const team = await desktop.invoke("api", {name: "teams_create", args: {name: "Crew", member_name: "Sam"}});
  assert.equal(team.ok, true, team.error);
  const scheduled = await desktop.invoke("schedule_add", {
    prompt: "Tidy the release notes",
    cwd: folder.home,
    start_at: new Date(Date.now() + 3 * 86400_000).toISOString(),
    idle_minutes: 15,
    repeat: "once",
    time_of_day: null,
  });
  assert.equal(scheduled.ok, true, scheduled.error);
  assert.equal((await desktop.invoke("api", {name: "add_goal", args: {text: "Ship the phone app"}})).ok, true);

  host = await startPhoneHost({pages: desktop.base, folder: folder.dir});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, iPhone));
  await page.goto(host.pageUrl);
  await pasteCode(page, desktop);
  await page.getByRole("button", {name: "Choose a session"}).getByText("Notes", {exact: true}).waitFor({timeout: 30000});
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await desktop?.stop();
  await folder?.remove();
});

// Each app: what its screen shows from the computer once it has loaded.
const kApps = [
  {app: "Schedule", shows: (s) => s.getByText("Tidy the release notes").first()},
  {app: "Memory", shows: (s) => s.getByText("Your agents haven't learned anything yet")},
  // The computer's own row names it as the phone sees it.
  {app: "Team", shows: (s) => s.getByRole("listitem", {name: "Sam"}).getByText("Your computer", {exact: true})},
  {app: "Files", shows: (s) => s.getByText("notes.md").first()},
  {app: "Usage", shows: (s) => s.getByText("No agent sessions to measure yet")},
  {app: "Settings", shows: (s) => s.getByRole("region", {name: "This phone"}).getByText("desk", {exact: true})},
];

test("the Apps home lists every app and the computer's usage", async () => {
  await tabsBar().getByRole("tab", {name: "Apps"}).click();
  const home = page.getByRole("region", {name: "Apps"});
  await home.getByText("Everything else on your computer's Tallowreach").waitFor();
  for (const {app} of kApps) await home.getByRole("button", {name: app, exact: true}).waitFor();
  await clean("Apps home");
  await page.screenshot({path: shotPath("phone-apps.png")});
});

for (const {app, shows} of kApps) {
  test(`the ${app} app shows the computer's own ${app.toLowerCase()}`, async () => {
    await tabsBar().getByRole("tab", {name: "Apps"}).click();
    const home = page.getByRole("region", {name: "Apps"});
    await home.getByRole("button", {name: app, exact: true}).click();
    const screen = page.getByRole("region", {name: app, exact: true});
    await shows(screen).waitFor({timeout: 20000});
    // What loads after the first answer has had its time too.
    await eventually(() => host.inFlight(), (n) => n === 0, {what: `the ${app} app's calls`});
    await clean(app);
    await page.screenshot({path: shotPath(`phone-app-${app.toLowerCase()}.png`)});
    // The settings' own tabs each show theirs.
    for (const tab of app === "Settings" ? await screen.getByRole("tablist").first().getByRole("tab").allTextContents() : []) {
      await screen.getByRole("tablist").first().getByRole("tab", {name: tab, exact: true}).click();
      await eventually(() => host.inFlight(), (n) => n === 0, {what: `the settings tab ${tab}`});
      await clean(`Settings → ${tab}`);
      await page.screenshot({path: shotPath(`phone-app-settings-${tab.toLowerCase()}.png`)});
    }
    await screen.getByRole("button", {name: "‹ Apps"}).click();
    await home.waitFor();
  });
}

test("the Projects tab shows the computer's goals", async () => {
  await tabsBar().getByRole("tab", {name: "Projects"}).click();
  await page.getByText("Ship the phone app").first().waitFor({timeout: 20000});
  await eventually(() => host.inFlight(), (n) => n === 0, {what: "the projects' calls"});
  await clean("Projects");
  await page.screenshot({path: shotPath("phone-projects.png")});
  assert.deepEqual(problems, []);
});
