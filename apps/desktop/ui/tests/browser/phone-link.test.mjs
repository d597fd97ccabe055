// The page on an iPhone, hosted by the phone host of support/phone-host.mjs and paired with a running desktop
// through the real `tr sync join`: the pairing screen with a handed-over code, pairing with a pasted code, the
// computer's sessions, the link banners and screens of every link state with their 1,500 ms rules, a session
// closed on the computer, the read-only terminal, and the phone removed on the computer. Leaves screenshots in
// TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {iPhone, startPhoneHost} from "./support/phone-host.mjs";

let folder, desktop, host, browser, page, problems;
// The desktop's shell tabs, in the order they were made.
const tabs = [];

const banner = () => page.getByRole("status", {name: "Link banner"});
const linkText = () => page.getByLabel("Link", {exact: true}).first();
const picker = () => page.getByRole("button", {name: "Choose a session"});

async function shell(title) {
  const {session} = await desktop.session("create_shell", {cwd: folder.home});
  await desktop.session("rename", {id: session.id, title});
  tabs.push({id: session.id, title});
}

async function invite() {
  const reply = await desktop.invoke("api", {name: "sync_invite", args: {web: null}});
  assert.equal(reply.ok, true, reply.error);
  return reply.value.code;
}

// The page's list reads, counted as they are sent and once their answer is read, in the page itself.
function countLists() {
  const fetch = window.fetch.bind(window);
  window.__lists = {sent: 0, answered: 0};
  window.fetch = async (url, init) => {
    let list = false;
    try {
      list = String(url).endsWith("/invoke/session") && JSON.parse(init?.body ?? "{}").name === "list";
    } catch {}
    if (list) window.__lists.sent++;
    const res = await fetch(url, init);
    if (!list) return res;
    const json = res.json.bind(res);
    res.json = async () => {
      try {
        return await json();
      } finally {
        window.__lists.answered++;
      }
    };
    return res;
  };
}
const lists = () => page.evaluate(() => window.__lists);

before(async () => {
  folder = testFolder("tr-phone-link-");
  writeFileSync(join(folder.home, "config.toml"), '[telemetry]\nendpoint = "http://127.0.0.1:9"\n[sync]\nrelay = false\ndevice_name = "desk"\n');
  desktop = await startDesktop(folder);
  await eventually(() => desktop.invoke("api", {name: "sync_status", args: {}}), (r) => r.ok, {ms: 30000, what: "sync"});
  await shell("Build");
  await shell("Logs");
  await shell("Deploy");
  host = await startPhoneHost({pages: desktop.base, folder: folder.dir, retryMs: 1000});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, iPhone));
  // The page's clock runs as usual until a test pauses it.
  await page.clock.install();
  await page.addInitScript(countLists);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await desktop?.stop();
  await folder?.remove();
});

test("a handed-over code shows its box once and leaves session storage at once, never reaching local storage", async () => {
  const code = await invite();
  await page.goto(host.pageUrl);
  await page.getByRole("heading", {name: "Pair with your computer"}).waitFor();
  await page.evaluate((c) => sessionStorage.setItem("tr.phone.pairCode", c), code);
  await page.reload();
  const box = page.getByRole("region", {name: "Your code"});
  await box.getByText("Your code is ready. Add Tallowreach to your Home Screen first").waitFor();
  for (const step of ["Tap Copy code.", "Tap Share → Add to Home Screen.", "Open Tallowreach from your Home Screen and paste the code there."]) {
    await box.getByText(step, {exact: true}).waitFor();
  }
  await box.getByRole("button", {name: "Copy code"}).waitFor();
  await box.getByRole("button", {name: "Use it in this browser instead"}).waitFor();
  const stored = await page.evaluate(() => ({
    session: sessionStorage.getItem("tr.phone.pairCode"),
    local: Object.keys(localStorage).filter((k) => localStorage.getItem(k)?.includes("tr1.")),
  }));
  assert.deepEqual(stored, {session: null, local: []});
  await page.screenshot({path: shotPath("phone-pairing-handed.png")});
  // Read once: the next start has no code to show.
  await page.reload();
  await page.getByRole("heading", {name: "Pair with your computer"}).waitFor();
  assert.equal(await box.count(), 0);
});

test("the pairing screen pairs with a pasted code and then shows the computer's sessions", async () => {
  await page.getByText(
    "Continue your Claude sessions from your phone. The connection goes straight to your computer, encrypted, from any network.",
  ).waitFor();
  for (const step of [
    "On your computer, open Tallowreach → Settings → Phone and click Pair a phone.",
    "On this phone, open the Camera app and point it at the code on your computer.",
    "Tap the link the camera shows. Tallowreach opens here, paired.",
  ]) {
    await page.getByText(step, {exact: true}).waitFor();
  }
  await page.screenshot({path: shotPath("phone-pairing.png")});
  await page.getByText("Paste the code instead").click();
  const field = page.getByRole("textbox", {name: "Pairing code"});
  assert.equal(await field.getAttribute("placeholder"), "tr1.…");
  const pair = page.getByRole("button", {name: "Pair", exact: true});
  assert.equal(await pair.isDisabled(), true);
  // A text that is no code is refused with the host's words, and nothing is paired.
  await field.fill("hello");
  await pair.click();
  await page.getByRole("alert").getByText("not a pairing code").waitFor();
  assert.deepEqual(host.computers(), []);

  await field.fill(`  ${await invite()}\n`);
  await pair.click();
  await page.getByRole("region", {name: "Phone"}).waitFor({timeout: 30000});
  assert.deepEqual(host.computers().map((c) => c.name), ["desk"]);
  // The first session is opened; a shell tab shows its terminal and files.
  await picker().getByText(tabs[0].title, {exact: true}).waitFor({timeout: 20000});
  await linkText().getByText("On desk").waitFor();
  const views = page.getByRole("tablist", {name: "Session view"});
  assert.deepEqual(await views.getByRole("tab").allTextContents(), ["Terminal", "Files"]);
  await page.screenshot({path: shotPath("phone-main.png")});

  await picker().click();
  const sheet = page.getByRole("dialog", {name: "Sessions"});
  for (const t of tabs) await sheet.getByText(t.title, {exact: true}).first().waitFor();
  await page.screenshot({path: shotPath("phone-sessions.png")});
  await sheet.getByRole("button", {name: "Close"}).first().click();
  await sheet.waitFor({state: "detached"});
});

// What the main screen shows in each link state while the session list is known.
const kBanners = [
  {state: "connecting", short: "Connecting…", title: "Connecting to desk…", retry: false, quiet: true},
  {state: "waking", short: "Waking your computer…", title: "Waking desk…", retry: false, quiet: true},
  {state: "app_closed", short: "Tallowreach is closed on your computer", title: "Tallowreach isn't open on desk", retry: true, quiet: false},
  {state: "offline", short: "Can't reach your computer", title: "Can't reach desk", retry: true, quiet: false},
];

test("each link state shows its banner, connecting and waking only once they have lasted 1,500 ms", async () => {
  try {
    for (const row of kBanners) {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      host.down(row.state);
      await linkText().getByText(row.short, {exact: true}).waitFor();
      if (row.quiet) {
        assert.equal(await banner().count(), 0, row.state);
        await page.clock.runFor(1499);
        assert.equal(await banner().count(), 0, row.state);
        await page.clock.runFor(1);
      }
      await banner().getByText(row.title, {exact: true}).waitFor();
      assert.equal(await banner().getByRole("button", {name: "Retry"}).count(), row.retry ? 1 : 0, row.state);
      await page.screenshot({path: shotPath(`phone-banner-${row.state}.png`)});
      await page.clock.resume();
      if (row.retry) {
        // Retry asks the host for the link at once: it dials again and the banner goes.
        await banner().getByRole("button", {name: "Retry"}).click();
      } else {
        // Coming back online asks the host to resume the link.
        await page.evaluate(() => window.dispatchEvent(new Event("online")));
      }
      await linkText().getByText("On desk", {exact: true}).waitFor({timeout: 20000});
      await banner().waitFor({state: "detached"});
    }
  } finally {
    await page.clock.resume();
  }
});

test("a connecting state shorter than 1,500 ms never shows the banner, and rapid connected reports read the list once", async () => {
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2000));
  try {
    host.report({state: "connecting"});
    await linkText().getByText("Connecting…", {exact: true}).waitFor();
    await page.clock.runFor(1400);
    host.report({state: "connected"});
    await linkText().getByText("On desk", {exact: true}).waitFor();
    await page.clock.runFor(3000);
    assert.equal(await banner().count(), 0);
    // A connected report between two short ones starts the wait again. The read it asks for is kept at the
    // host meanwhile: its answer would mark the link connected.
    host.keep("list");
    host.report({state: "connecting"});
    await linkText().getByText("Connecting…", {exact: true}).waitFor();
    await page.clock.runFor(1000);
    // Each report comes over the event stream: the clock goes on only once the page has shown it.
    host.report({state: "connected"});
    await linkText().getByText("On desk", {exact: true}).waitFor();
    host.report({state: "connecting"});
    await linkText().getByText("Connecting…", {exact: true}).waitFor();
    await page.clock.runFor(1000);
    assert.equal(await banner().count(), 0);
    await page.clock.runFor(600);
    await banner().getByText("Connecting to desk…", {exact: true}).waitFor();
    host.report({state: "connected"});
    await banner().waitFor({state: "detached"});
    host.release("list");
    // Past the limit of the refresh that connected report asked for.
    await page.clock.runFor(1600);

    // Every read so far answered, the next ones are kept at the host, so that no answer marks the link
    // connected before the page has shown that it handled all the reports below.
    await eventually(lists, (l) => l.sent === l.answered, {what: "the reads so far"});
    const before = {page: (await lists()).sent, host: host.count("list")};
    host.keep("list");
    for (let i = 0; i < 5; i++) host.report({state: "connected"});
    host.report({state: "app_closed"});
    await linkText().getByText("Tallowreach is closed on your computer", {exact: true}).waitFor();
    assert.equal((await lists()).sent, before.page + 1);
    host.release("list");
    await eventually(lists, (l) => l.sent === l.answered, {what: "the kept read"});
    await linkText().getByText("On desk", {exact: true}).waitFor();
    // A read queued behind the first one would have been sent as soon as it was answered.
    assert.equal((await lists()).sent, before.page + 1);
    await eventually(() => host.inFlight(), (n) => n === 0, {what: "the answered read"});
    assert.equal(host.count("list"), before.host + 1);
    // A resync lifts the limit at once.
    host.resync();
    await eventually(() => host.count("list"), (n) => n === before.host + 2, {what: "the list read after a resync"});
    host.report({state: "connected"});
    await linkText().getByText("On desk", {exact: true}).waitFor();
  } finally {
    host.release("list");
    await page.clock.resume();
  }
});

// The screen without a known session list, on a phone that has none stored yet.
const kScreens = [
  {state: "waking", title: "Waking desk…", detail: "It looks asleep. Your phone is waking it.", tryNow: false, pairAgain: false},
  {
    state: "app_closed",
    title: "Tallowreach isn't open on desk",
    detail: "Open Tallowreach on your computer. Your phone connects by itself as soon as it's running.",
    tryNow: true,
    pairAgain: true,
  },
  {
    state: "offline",
    title: "Can't reach desk",
    detail: "It may be asleep on battery, turned off, or offline. Your phone keeps trying.",
    tryNow: true,
    pairAgain: true,
  },
];

test("without a known list each link state shows its own screen, and Try now reaches the computer", async () => {
  for (const row of kScreens) {
    host.down(row.state);
    const {page: other} = await watchedPage(browser, iPhone);
    await other.goto(host.otherPageUrl());
    const screen = other.getByRole("region", {name: "Link"});
    await screen.getByRole("heading", {name: row.title}).waitFor();
    await screen.getByText(row.detail, {exact: true}).waitFor();
    assert.equal(await screen.getByRole("button", {name: "Try now"}).count(), row.tryNow ? 1 : 0, row.state);
    assert.equal(await screen.getByText("Checking again every few seconds").count(), row.tryNow ? 1 : 0, row.state);
    const again = screen.getByRole("button", {name: "Tallowreach is open but this won't connect? Pair again"});
    assert.equal(await again.count(), row.pairAgain ? 1 : 0, row.state);
    await other.screenshot({path: shotPath(`phone-link-${row.state}.png`)});
    if (row.pairAgain) {
      await again.click();
      await other
        .getByText("If you reinstalled Tallowreach, changed computers, or paired with a different copy of Tallowreach, pair again here.")
        .waitFor();
      await other.getByRole("button", {name: "Back to sessions"}).click();
    }
    if (row.tryNow) await screen.getByRole("button", {name: "Try now"}).click();
    else await other.evaluate(() => window.dispatchEvent(new Event("online")));
    await other.getByRole("button", {name: "Choose a session"}).getByText(tabs[0].title, {exact: true}).waitFor({timeout: 20000});
    await other.close();
  }
  await linkText().getByText("On desk", {exact: true}).waitFor({timeout: 20000});
});

test("a session closed on the computer moves the phone to the next one with a notice", async () => {
  await picker().getByText(tabs[0].title, {exact: true}).waitFor();
  await desktop.session("close", {id: tabs[0].id});
  await page.getByRole("status").getByText("That session was closed on your computer.").waitFor({timeout: 20000});
  await picker().getByText(tabs[1].title, {exact: true}).waitFor();
  await page.screenshot({path: shotPath("phone-session-closed.png")});
  await page.getByRole("button", {name: "Dismiss"}).click();
});

test("the read-only terminal follows the computer's shell", async () => {
  await page.getByRole("tablist", {name: "Session view"}).getByRole("tab", {name: "Terminal"}).click();
  const screen = page.locator('pre[aria-label="Terminal"]');
  await screen.waitFor({timeout: 20000});
  await page.getByText("Read-only on the phone. Type in this terminal on your computer.").waitFor();
  await desktop.session("write", {id: tabs[1].id, data: "echo phone-$((6*7))\n"});
  await eventually(() => screen.textContent(), (t) => /^phone-42$/m.test(t), {ms: 20000, what: "the shell's answer on the phone"});
  await page.screenshot({path: shotPath("phone-terminal.png")});
});

test("removing the phone on the computer brings the pairing screen with the removal notice", async () => {
  const {value} = await desktop.invoke("api", {name: "sync_status", args: {}});
  const phone = value.devices.find((d) => d.name === "phone");
  assert.ok(phone, JSON.stringify(value.devices));
  assert.equal((await desktop.invoke("api", {name: "sync_revoke", args: {id: phone.id}})).ok, true);
  await page.getByText("This phone was removed from desk. Pair again to continue.").waitFor({timeout: 30000});
  await page.getByRole("heading", {name: "Pair with your computer"}).waitFor();
  assert.equal(host.link().state, "unpaired");
  await page.screenshot({path: shotPath("phone-removed.png")});
  assert.deepEqual(problems, []);
});
