// A phone paired with two running desktops through the phone host of support/phone-host.mjs: pairing another
// computer from the sessions sheet, switching between them, each screen showing only its own computer's sessions
// (also from the phone's copy while that computer is unreachable), and the phone reaching a computer again by
// itself once it runs again. Leaves screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {iPhone, pasteCode, startPhoneHost} from "./support/phone-host.mjs";

// Two computers, each with its own sessions.
const computers = {
  desk: {titles: ["Desk build", "Desk logs"]},
  laptop: {titles: ["Laptop notes"]},
};
let host, browser, page, problems;

const picker = () => page.getByRole("button", {name: "Choose a session"});
const sheet = () => page.getByRole("dialog", {name: "Sessions"});

async function start(c, name) {
  c.folder = testFolder(`tr-phone-${name}-`);
  writeFileSync(
    join(c.folder.home, "config.toml"),
    `[telemetry]\nendpoint = "http://127.0.0.1:9"\n[sync]\nrelay = false\ndevice_name = "${name}"\n`,
  );
  c.desktop = await startDesktop(c.folder);
  await eventually(() => c.desktop.invoke("api", {name: "sync_status", args: {}}), (r) => r.ok, {ms: 30000, what: `sync on ${name}`});
}

// Every text a main screen showed is kept with the screen's number: a screen made for another computer is a new one.
function recordScreens() {
  const serials = new WeakMap();
  let next = 0;
  window.__screens = [];
  new MutationObserver(() => {
    const main = document.querySelector('section[aria-label="Phone"]');
    if (!main) return;
    if (!serials.has(main)) serials.set(main, ++next);
    const text = main.innerText;
    const last = window.__screens.at(-1);
    if (last?.screen !== serials.get(main) || last.text !== text) window.__screens.push({screen: serials.get(main), text});
  }).observe(document, {subtree: true, childList: true, characterData: true});
}
const screens = () => page.evaluate(() => window.__screens);

// Switches to `to` from the sessions sheet; gives the texts of the screens made since.
async function switchTo(to) {
  const before = (await screens()).at(-1)?.screen ?? 0;
  await picker().click();
  await sheet().getByRole("group", {name: "Computer"}).getByRole("button", {name: to, exact: true}).click();
  await picker().getByText(computers[to].titles[0], {exact: true}).waitFor({timeout: 30000});
  await sessionsShown(to);
  return async () => (await screens()).filter((s) => s.screen > before).map((s) => s.text);
}

// The sessions sheet lists the sessions of `name`.
async function sessionsShown(name) {
  await picker().click();
  for (const title of computers[name].titles) await sheet().getByText(title, {exact: true}).first().waitFor({timeout: 20000});
  await sheet().getByRole("button", {name: "Close"}).first().click();
  await sheet().waitFor({state: "detached"});
}

before(async () => {
  await start(computers.desk, "desk");
  await start(computers.laptop, "laptop");
  for (const c of Object.values(computers)) {
    for (const title of c.titles) {
      const {session} = await c.desktop.session("create_shell", {cwd: c.folder.home});
      await c.desktop.session("rename", {id: session.id, title});
    }
  }
  host = await startPhoneHost({pages: computers.desk.desktop.base, folder: computers.desk.folder.dir, retryMs: 1000});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, iPhone));
  await page.addInitScript(recordScreens);
  await page.goto(host.pageUrl);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  for (const c of Object.values(computers)) {
    await c.desktop?.stop();
    await c.folder?.remove();
  }
});

test("a second computer is paired from the sessions sheet and becomes the chosen one", async () => {
  await pasteCode(page, computers.desk.desktop);
  await picker().getByText("Desk build", {exact: true}).waitFor({timeout: 30000});
  await picker().click();
  await sheet().getByRole("button", {name: "Pair another computer"}).click();
  await page.getByRole("status").getByText("Pair another computer. You can switch between your computers from the Sessions list.").waitFor();
  await page.screenshot({path: shotPath("phone-pair-another.png")});
  await pasteCode(page, computers.laptop.desktop);
  await picker().getByText("Laptop notes", {exact: true}).waitFor({timeout: 30000});
  assert.deepEqual(host.computers().map((c) => c.name), ["desk", "laptop"]);
  await picker().click();
  const switcher = sheet().getByRole("group", {name: "Computer"});
  assert.deepEqual(await switcher.getByRole("button", {pressed: true}).allTextContents(), ["laptop"]);
  await sheet().getByText("Laptop notes", {exact: true}).first().waitFor();
  assert.equal(await sheet().getByText("Desk build").count(), 0);
  await page.screenshot({path: shotPath("phone-two-computers.png")});
  await sheet().getByRole("button", {name: "Close"}).first().click();
});

test("switching computers shows each one's own sessions and never the other's", async () => {
  for (const [to, other] of [["desk", "laptop"], ["laptop", "desk"], ["desk", "laptop"]]) {
    const shown = await switchTo(to);
    await page.getByLabel("Link", {exact: true}).first().getByText(`On ${to}`, {exact: true}).waitFor({timeout: 20000});
    const texts = await shown();
    for (const title of computers[other].titles) {
      assert.ok(!texts.some((t) => t.includes(title)), `${title} showed on ${to}'s screen: ${JSON.stringify(texts)}`);
    }
  }
  const ids = Object.fromEntries(host.computers().map((c) => [c.name, c.id]));
  const kept = await page.evaluate((ids) => Object.fromEntries(Object.entries(ids).map(([name, id]) => [name, localStorage.getItem(`tr.phone.list.${id}`)])), ids);
  for (const [name, c] of Object.entries(computers)) {
    assert.deepEqual(JSON.parse(kept[name] ?? "null")?.map((s) => s.title).sort(), [...c.titles].sort(), `the sessions kept for ${name}`);
  }
});

test("an unreachable computer shows its own kept sessions and is reached again by itself once it runs", async () => {
  const laptop = computers.laptop;
  await laptop.desktop.stop();
  const shown = await switchTo("laptop");
  await page.getByRole("status", {name: "Link banner"}).getByText(/^(Can't reach laptop|Connecting to laptop…)$/).waitFor({timeout: 60000});
  await page.screenshot({path: shotPath("phone-computer-unreachable.png")});
  for (const title of computers.desk.titles) assert.ok(!(await shown()).some((t) => t.includes(title)), title);
  await host.until("offline", 60000);

  laptop.desktop = await startDesktop(laptop.folder);
  await page.getByLabel("Link", {exact: true}).first().getByText("On laptop", {exact: true}).waitFor({timeout: 60000});
  await page.getByRole("status", {name: "Link banner"}).waitFor({state: "detached"});
  for (const title of computers.desk.titles) assert.ok(!(await shown()).some((t) => t.includes(title)), title);
  assert.deepEqual(problems, []);
});
