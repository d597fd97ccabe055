// The Devices view of the tasks page in headless Chromium against `tr serve`
// with its sync node (relays off): it pairs a second home that joins with the
// code it shows, joins a third home by a typed code, syncs and revokes. The
// other homes are the real `tr sync` on this computer. Leaves screenshots of the
// pairing code, the revoke question and the Retry without sync in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFile, spawn} from "node:child_process";
import {mkdirSync, writeFileSync} from "node:fs";
import {join} from "node:path";
import {fileURLToPath} from "node:url";
import {promisify} from "node:util";
import {homeEnv, program, servingPort, stopProcess, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

const run = promisify(execFile);
const dist = fileURLToPath(new URL("../../../dist", import.meta.url));

let folder, server, browser, page, problems;

// A home of its own with the given device name; its environment.
function home(name) {
  const dir = join(folder.dir, name);
  mkdirSync(join(dir, "run"), {recursive: true, mode: 0o700});
  writeFileSync(join(dir, "config.toml"), `[sync]\nrelay = false\ndevice_name = "${name}"\n`);
  return homeEnv(dir, join(dir, "run"));
}
const tr = async (env, ...args) => (await run(program(), ["tr", ...args], {env})).stdout;

before(async () => {
  folder = testFolder("tr-devices-");
  writeFileSync(join(folder.home, "config.toml"), '[sync]\nrelay = false\ndevice_name = "desk"\n');
  const env = homeEnv(folder.home, join(folder.dir, "run"));
  server = spawn(program(), ["tr", "serve", "--port", "0", "--static", dist], {env, stdio: ["ignore", "pipe", "pipe"]});
  let out = "";
  const port = await servingPort(server, (d) => (out += d));
  assert.doesNotMatch(out, /sync is off/);
  browser = await launch();
  const context = await browser.newContext({viewport: {width: 390, height: 844}});
  ({page, problems} = await watchedPage(context));
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.getByRole("tab", {name: /^Devices/}).click();
});

after(async () => {
  await browser?.close();
  await stopProcess(server);
  await folder?.remove();
});

test("a second home joins with the code the view shows, and the view lists it", async () => {
  const list = page.getByRole("list", {name: "Devices"});
  await list.getByRole("listitem", {name: "desk"}).getByText("this device").waitFor();
  await page.getByRole("button", {name: "Pair a device"}).click();
  const code = await page.getByRole("textbox", {name: "Code", exact: true}).inputValue();
  assert.match(code, /^tr1\.[A-Za-z0-9_-]+$/);
  assert.equal(await page.getByRole("figure", {name: "Pairing code"}).locator("svg").count(), 1);
  await page.screenshot({path: shotPath("page-devices-code.png")});

  const laptop = home("laptop");
  assert.match(await tr(laptop, "sync", "join", code), /^✓ Paired and synced/);
  await page.getByRole("status").getByText("Paired with laptop.").waitFor({timeout: 20000});
  await list.getByRole("listitem", {name: "laptop"}).waitFor();

  // A goal added on the laptop arrives with the view's Sync now, while the laptop listens.
  await tr(laptop, "add", "Tune the piano");
  const listen = spawn(program(), ["tr", "sync", "listen", "--every", "3600"], {env: laptop, stdio: ["ignore", "pipe", "pipe"]});
  await new Promise((resolve) => listen.stdout.on("data", (d) => String(d).includes("Listening as") && resolve()));
  await page.getByRole("button", {name: "Sync now"}).click();
  await page.getByRole("status").getByText("Synced.").waitFor({timeout: 30000});
  await stopProcess(listen);
  assert.match(await tr(homeEnv(folder.home, join(folder.dir, "run")), "list"), /Tune the piano/);
});

test("the view joins a home that shows a code, and revokes a device", async () => {
  const phone = home("phone");
  const pair = spawn(program(), ["tr", "sync", "pair"], {env: phone, stdio: ["ignore", "pipe", "pipe"]});
  // Taken at once: the pairing may end before the page says so.
  const exited = new Promise((resolve) => pair.once("exit", resolve));
  let out = "";
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no code within 30 s:\n" + out)), 30000);
    pair.stdout.on("data", (d) => {
      out += d;
      const m = /tr sync join (tr1\.\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  await page.getByRole("textbox", {name: "Pairing code"}).fill(code);
  await page.getByRole("button", {name: "Join"}).click();
  await page.getByRole("status").getByText("Paired and synced.").waitFor({timeout: 60000});
  const exit = await exited;
  assert.equal(exit, 0, out);
  assert.match(out, /✓ Paired with desk and synced\./);

  const list = page.getByRole("list", {name: "Devices"});
  const row = list.getByRole("listitem", {name: "phone"});
  await row.getByRole("button", {name: "Revoke"}).click();
  // Nothing is revoked before the question naming the device is confirmed.
  const ask = row.getByRole("group", {name: "Revoke phone"});
  await ask.getByText("Revoke phone? It can no longer sync with this device.").waitFor();
  await page.screenshot({path: shotPath("page-devices-revoke.png")});
  await ask.getByRole("button", {name: "Cancel"}).click();
  await row.getByRole("button", {name: "Revoke"}).click();
  assert.equal(await row.getByText("revoked").count(), 0);
  await ask.getByRole("button", {name: "Confirm"}).click();
  await row.getByText("revoked").waitFor();
  assert.equal(await row.getByRole("button", {name: "Revoke"}).count(), 0);
  assert.deepEqual(problems, []);
});

test("without sync the view shows the error and a Retry that asks again", async () => {
  const dir = join(folder.dir, "off");
  mkdirSync(join(dir, "run"), {recursive: true, mode: 0o700});
  const off = spawn(program(), ["tr", "serve", "--port", "0", "--no-sync", "--static", dist], {
    env: homeEnv(dir, join(dir, "run")),
    stdio: ["ignore", "pipe", "pipe"],
  });
  try {
    const port = await servingPort(off);
    const other = await browser.newPage();
    const asked = [];
    other.on("request", (r) => r.url().endsWith("/api/sync_status") && asked.push(r.url()));
    await other.goto(`http://127.0.0.1:${port}/`);
    await other.getByRole("tab", {name: /^Devices/}).click();
    await other.getByRole("alert").getByText("sync is not running").waitFor();
    await other.getByRole("button", {name: "Retry"}).waitFor();
    await other.screenshot({path: shotPath("page-devices-retry.png")});
    const before = asked.length;
    assert.ok(before >= 1);
    const answered = other.waitForResponse((r) => r.url().endsWith("/api/sync_status"));
    await other.getByRole("button", {name: "Retry"}).click();
    await answered;
    await other.getByRole("alert").getByText("sync is not running").waitFor();
    assert.equal(asked.length, before + 1);
    await other.close();
  } finally {
    await stopProcess(off);
  }
});
