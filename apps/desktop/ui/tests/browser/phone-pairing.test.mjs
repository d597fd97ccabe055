// Settings → Phone in the real page against a running desktop whose sync node
// runs with relays off: a pairing code shown as a QR image and as text that a
// second home joins with the real `tr sync join`, after which the block lists
// it; the open-at-login switch saved at once, with the desktop's XDG autostart
// entry following it while that home is paired; the web app address saved at
// once and put into the next code; a code left past its ten minutes replaced
// by itself; and removing the paired home. Leaves screenshots in
// TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile} from "node:child_process";
import {existsSync, mkdirSync, readFileSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {promisify} from "node:util";
import {eventually, homeEnv, program, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

const run = promisify(execFile);

let folder, desktop, browser, page, problems;
// The `sync_invite` arguments the page sent, in order.
const invites = [];

const settings = () => page.getByRole("region", {name: "Settings", exact: true});
const phone = () => settings().getByRole("region", {name: "Phone", exact: true});
// The saved settings; none before the desktop first writes them.
const saved = () => {
  const file = join(folder.home, "sessions.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).settings : {};
};
const entry = () => join(folder.home, ".config", "autostart", "com.tallowreach.desktop.desktop");
const laptop = () => {
  const dir = join(folder.dir, "laptop");
  return homeEnv(dir, join(dir, "run"));
};

function watchInvites(p) {
  p.on("request", (r) => {
    if (!r.url().includes("/invoke/api")) return;
    const body = JSON.parse(r.postData() ?? "{}");
    if (body.name === "sync_invite") invites.push(body.args);
  });
}

async function openPhone(p) {
  await p.getByRole("button", {name: /^Tools/}).click();
  await p.getByRole("menuitem", {name: /^Phone access/}).click();
  await p.getByRole("region", {name: "Settings", exact: true}).getByRole("tab", {name: "Phone", selected: true}).waitFor();
}

before(async () => {
  folder = testFolder("tr-phone-");
  writeFileSync(
    join(folder.home, "config.toml"),
    '[telemetry]\nendpoint = "http://127.0.0.1:9"\n[sync]\nrelay = false\ndevice_name = "desk"\n',
  );
  const dir = join(folder.dir, "laptop");
  mkdirSync(join(dir, "run"), {recursive: true, mode: 0o700});
  writeFileSync(join(dir, "config.toml"), '[sync]\nrelay = false\ndevice_name = "laptop"\n');
  // The paired-device watcher looks every 200 ms rather than every 10 s.
  desktop = await startDesktop(folder, {env: {TR_TEST_INTERVALS: "paired_devices=200"}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1280, height: 900}}));
  watchInvites(page);
  await page.goto(desktop.pageUrl);
  await openPhone(page);
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await folder?.remove();
});

test("a second home joins with the code and QR image the block shows, and the block lists it", async () => {
  // Sync answers before the block is used: it starts with the network.
  await eventually(() => desktop.invoke("api", {name: "sync_status", args: {}}), (r) => r.ok, {ms: 30000, what: "sync"});
  assert.equal(await phone().getByRole("list", {name: "Paired devices"}).count(), 0);
  await phone().getByRole("button", {name: "Pair a phone"}).click();
  const code = await phone().getByRole("textbox", {name: "Code", exact: true}).inputValue();
  assert.match(code, /^tr1\.[A-Za-z0-9_-]+$/);
  assert.equal(await phone().getByRole("figure", {name: "Pairing code"}).locator("svg").count(), 1);
  // No web app address is set: the code goes without one, and the block says the image holds the code alone.
  assert.deepEqual(invites, [{web: null}]);
  await phone().getByText("No web app address is set, so this QR image holds the code alone.", {exact: false}).waitFor();
  await phone().getByText("Waiting for your phone · works once, for 10 minutes").waitFor();
  await page.screenshot({path: shotPath("settings-phone-code.png")});

  assert.match((await run(program(), ["tr", "sync", "join", code], {env: laptop()})).stdout, /^✓ Paired and synced/);
  await phone().getByRole("status").getByText("Paired with laptop. Your sessions are now on your phone.").waitFor({timeout: 20000});
  assert.equal(await phone().getByRole("figure", {name: "Pairing code"}).count(), 0);
  const row = phone().getByRole("list", {name: "Paired devices"}).getByRole("listitem", {name: "laptop"});
  await row.getByText("Paired just now").waitFor();
  await page.screenshot({path: shotPath("settings-phone-paired.png")});
});

test("the open-at-login switch is saved at once and the autostart entry follows it while a device is paired", async () => {
  const login = phone().getByRole("switch", {name: "Open Tallowreach at login"});
  // On by default, with a paired device: the entry starts the desktop in the background.
  assert.equal(await login.getAttribute("aria-checked"), "true");
  await eventually(() => existsSync(entry()), (e) => e, {what: "the autostart entry"});
  assert.match(readFileSync(entry(), "utf8"), /^Exec=.*--background$/m);

  await login.click();
  await eventually(saved, (s) => s.open_at_login === false, {what: "open_at_login off"});
  assert.equal((await desktop.session("list")).settings.open_at_login, false);
  await eventually(() => existsSync(entry()), (e) => !e, {what: "the entry removed"});
  assert.equal(await settings().getByRole("region", {name: "Unsaved settings"}).count(), 0);

  await login.click();
  await eventually(saved, (s) => s.open_at_login === true, {what: "open_at_login on"});
  await eventually(() => existsSync(entry()), (e) => e, {what: "the entry back"});

  const awake = phone().getByRole("switch", {name: "Keep this computer awake"});
  await awake.click();
  await eventually(saved, (s) => s.keep_awake === false, {what: "keep_awake off"});
  assert.equal(await awake.getAttribute("aria-checked"), "false");
});

test("the web app address is saved at once and the next code links to it", async () => {
  const address = phone().getByRole("textbox", {name: "Web app address"});
  assert.equal(await address.inputValue(), "");
  assert.equal(await phone().getByRole("button", {name: "Save", exact: true}).count(), 0);
  await address.fill("  https://phone.example/app/ ");
  await phone().getByRole("button", {name: "Save", exact: true}).click();
  await eventually(saved, (s) => s.phone_web_url === "https://phone.example/app/", {what: "the saved address"});
  assert.equal(await phone().getByRole("button", {name: "Save", exact: true}).count(), 0);

  await phone().getByRole("button", {name: "Pair a phone"}).click();
  await phone().getByText("Scan this with your phone's camera").waitFor();
  assert.deepEqual(invites.at(-1), {web: "https://phone.example/app/"});
  await page.screenshot({path: shotPath("settings-phone-link.png")});
  await phone().getByRole("button", {name: "Cancel"}).click();

  // Blank saves null, and the code goes without an address again.
  await address.fill("   ");
  await phone().getByRole("button", {name: "Save", exact: true}).click();
  await eventually(saved, (s) => s.phone_web_url === null, {what: "the address cleared"});
  await phone().getByRole("button", {name: "Pair a phone"}).click();
  await phone().getByText("No web app address is set", {exact: false}).waitFor();
  assert.deepEqual(invites.at(-1), {web: null});
  await phone().getByRole("button", {name: "Cancel"}).click();
});

test("a code left showing past its ten minutes is replaced by a fresh one without a press", async () => {
  const {page: other} = await watchedPage(browser, {viewport: {width: 1280, height: 900}});
  await other.clock.install();
  await other.goto(desktop.pageUrl);
  await openPhone(other);
  const block = other.getByRole("region", {name: "Phone", exact: true});
  await block.getByRole("button", {name: "Pair a phone"}).click();
  const code = block.getByRole("textbox", {name: "Code", exact: true});
  const first = await code.inputValue();
  assert.match(first, /^tr1\./);
  await other.clock.fastForward("09:58");
  await other.clock.runFor(1500);
  assert.equal(await code.inputValue(), first);
  await other.clock.fastForward("00:03");
  await eventually(() => code.inputValue(), (c) => c !== first && /^tr1\./.test(c), {what: "a fresh code"});
  await other.close();
});

test("Remove asks first, then revokes the paired device, drops it from the list and says so", async () => {
  const list = phone().getByRole("list", {name: "Paired devices"});
  const row = list.getByRole("listitem", {name: "laptop"});
  assert.equal(await row.getByRole("button", {name: "Remove laptop"}).getAttribute("title"), "Remove this device. It can no longer reach your sessions.");
  const ask = page.getByRole("alertdialog", {name: "Remove laptop? It can no longer reach your sessions."});
  const revoked = async () => !!(await desktop.invoke("api", {name: "sync_status", args: {}})).value.devices.find((d) => d.name === "laptop").revoked_at;
  // Cancel leaves it paired.
  await row.getByRole("button", {name: "Remove laptop"}).click();
  await ask.getByRole("button", {name: "Cancel"}).click();
  await ask.waitFor({state: "detached"});
  assert.equal(await revoked(), false);
  assert.equal(await row.count(), 1);
  await row.getByRole("button", {name: "Remove laptop"}).click();
  await page.screenshot({path: shotPath("settings-phone-remove.png")});
  await ask.getByRole("button", {name: "Remove", exact: true}).click();
  await phone().getByRole("status").getByText("Removed laptop.", {exact: true}).waitFor();
  await list.waitFor({state: "detached"});
  const status = await desktop.invoke("api", {name: "sync_status", args: {}});
  assert.ok(status.value.devices.find((d) => d.name === "laptop").revoked_at);
  // With no paired device left the entry goes, though the switch stays on.
  await eventually(() => existsSync(entry()), (e) => !e, {what: "the entry removed"});
  assert.deepEqual(problems, []);
});
