// The phone's Browser tab on an iPhone, hosted by the phone host of support/phone-host.mjs and paired with a
// running desktop: the computer's shared browser opened and driven by touch (a drag scrolls, a pinch zooms and
// sends nothing, a zoomed drag pans, a tap follows a link, "Tap to type" types into a field), a screenshot saved
// on the computer, and a test run streamed through the desktop's live socket and over the session protocol to the
// phone: the tab's dot and the Sessions tab's banner while it runs, "Watch", and the last run's address suggested.
// Leaves screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {connect} from "node:net";
import {writeFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {iPhone, pasteCode, startPhoneHost} from "./support/phone-host.mjs";
import {serveSite} from "./support/site.mjs";

let folder, desktop, host, site, browser, page, problems;
// The session-channel calls the page made, in order: {name, args}.
const sent = [];

const pages = {
  // A link as tall as the page, so that a tap follows it however far the page was scrolled.
  "/": "<!doctype html><title>Start</title><a id=go href=/next style='display:block;height:4000px;background:#cde'>go</a>",
  "/next":
    "<!doctype html><title>Next</title><input id=q style='display:block;width:1200px;height:400px;font-size:40px'>" +
    "<script>document.getElementById('q').addEventListener('input', (e) => (document.title = 'Typed ' + e.target.value))</script>",
};

const tabs = () => page.getByRole("tablist", {name: "Tabs"});
const view = () => page.getByRole("region", {name: "Microbrowser"});
const browses = (action) => sent.filter((c) => c.name === "browse" && c.args?.action === action);

// A line to the desktop's live socket, as `tr test --side` sends its run events.
function live(message) {
  return new Promise((resolve, reject) => {
    const socket = connect(join(folder.home, "live.sock"));
    socket.on("error", reject);
    socket.write(JSON.stringify(message) + "\n", () => {
      socket.end();
      resolve();
    });
  });
}

// Touch points sent straight to the browser, as a finger gives them.
async function fingers() {
  const cdp = await page.context().newCDPSession(page);
  return (type, points) =>
    cdp.send("Input.dispatchTouchEvent", {type, touchPoints: points.map(([x, y], id) => ({x, y, id}))});
}

before(async () => {
  site = await serveSite(pages);
  folder = testFolder("tr-phone-browser-");
  writeFileSync(join(folder.home, "config.toml"), '[sync]\nrelay = false\ndevice_name = "desk"\n');
  desktop = await startDesktop(folder);
  await eventually(() => desktop.invoke("api", {name: "sync_status", args: {}}), (r) => r.ok, {ms: 30000, what: "sync"});
  host = await startPhoneHost({pages: desktop.base, folder: folder.dir});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, iPhone));
  page.on("request", (r) => {
    if (!r.url().endsWith("/invoke/session")) return;
    sent.push(JSON.parse(r.postData() ?? "{}"));
  });
  await page.goto(host.pageUrl);
  await pasteCode(page, desktop);
  await host.until("connected");
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await desktop?.stop();
  await site?.close();
  await folder?.remove();
});

test("the Browser tab opens the computer's browser and drives it by touch", async () => {
  await tabs().getByRole("tab", {name: "Apps"}).waitFor({timeout: 30000});
  assert.deepEqual(await tabs().getByRole("tab").allInnerTexts(), ["Sessions", "Projects", "Browser", "Apps"]);
  await tabs().getByRole("tab", {name: "Browser"}).tap();
  await view().waitFor();
  for (const absent of ["Forward", /Full screen/, "Minimize", "Pop out", "Dock", "Close microbrowser"]) {
    assert.equal(await view().getByRole("button", {name: absent}).count(), 0, String(absent));
  }
  await view().getByRole("textbox", {name: "Address"}).fill(site.url);
  await view().getByRole("button", {name: "Open"}).tap();
  const start = view().getByRole("img", {name: "Start"});
  await start.waitFor({timeout: 60000});
  await view().getByRole("button", {name: "Keyboard"}).waitFor();
  assert.ok(host.count("browse") > 0, "browse went over the session protocol");
  await page.screenshot({path: shotPath("phone-browser-open.png")});

  // One finger dragged up 100 px scrolls the page by as much, in the page's pixels.
  const touch = await fingers();
  const box = await start.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height * 0.8;
  await touch("touchStart", [[x, y]]);
  for (let i = 1; i <= 5; i++) await touch("touchMove", [[x, y - i * 20]]);
  await touch("touchEnd", []);
  await eventually(() => browses("wheel"), (w) => w.length === 1, {what: "one wheel"});
  const wheel = browses("wheel")[0].args;
  assert.equal(wheel.dx, 0);
  assert.ok(Math.abs(wheel.dy - 100 * (1280 / box.width)) < 0.15 * 100 * (1280 / box.width), `dy ${wheel.dy}`);

  // Two fingers spread: zoomed, with its reset, and nothing sent; a zoomed drag pans and sends nothing.
  await touch("touchStart", [[x - 20, y - 100], [x + 20, y - 100]]);
  for (let i = 1; i <= 5; i++) await touch("touchMove", [[x - 20 - i * 12, y - 100], [x + 20 + i * 12, y - 100]]);
  await touch("touchEnd", [[x + 80, y - 100]]);
  await touch("touchEnd", []);
  const reset = view().getByRole("button", {name: /^\d\.\d× · Reset$/});
  await reset.waitFor();
  assert.ok(Number((await reset.innerText()).split("×")[0]) > 1);
  await page.screenshot({path: shotPath("phone-browser-zoomed.png")});
  await touch("touchStart", [[x, y - 100]]);
  for (let i = 1; i <= 4; i++) await touch("touchMove", [[x + i * 15, y - 100]]);
  await touch("touchEnd", []);
  assert.equal(browses("tap").length, 0, "the drag, the pinch and the pan sent no tap");
  assert.equal(browses("wheel").length, 1, "the pinch and the pan sent no wheel");
  // Chromium drops a tap's click that follows a synthetic drag at once; the button is pressed as a click.
  await reset.click();
  await reset.waitFor({state: "detached"});

  // A tap on the link follows it.
  const top = await start.boundingBox();
  await page.touchscreen.tap(top.x + top.width / 2, top.y + top.height / 2);
  await view().getByRole("img", {name: "Next"}).waitFor({timeout: 20000});

  // A tap on the field offers "Tap to type"; the keys reach the page on the computer.
  const next = await view().getByRole("img", {name: "Next"}).boundingBox();
  await page.touchscreen.tap(next.x + next.width / 2, next.y + 40);
  await view().getByRole("button", {name: "Tap to type"}).tap();
  await page.keyboard.type("hello");
  await view().getByRole("img", {name: "Typed hello"}).waitFor({timeout: 20000});
  await page.screenshot({path: shotPath("phone-browser-typed.png")});

  // A screenshot is saved on the computer, and the phone says so without offering to show it.
  await view().getByRole("button", {name: "Take a screenshot"}).tap();
  const notice = view().getByText(/^Saved on your computer: .+\.png$/);
  await notice.waitFor();
  assert.equal(await view().getByRole("button", {name: /Show in/}).count(), 0);
  await view().getByRole("button", {name: "Dismiss"}).first().tap();
  assert.deepEqual(problems, []);
});

test("a test run on the computer shows on the phone while it runs, and Watch opens it", async () => {
  const running = () => tabs().getByRole("tab", {name: /A test is running/});
  await tabs().getByRole("tab", {name: /^Sessions/}).tap();
  await live({
    run_id: "r1",
    type: "run_start",
    name: "login",
    base_url: site.url,
    steps: [{index: 0, command: "open", target: "/", value: ""}],
    popped: true,
  });
  // The run came from the desktop's live feed over the session protocol.
  await running().waitFor({timeout: 20000});
  const banner = page.getByRole("status", {name: "Running test"});
  await banner.getByText("Running test login").waitFor();
  await page.screenshot({path: shotPath("phone-browser-running.png")});
  await banner.getByRole("button", {name: "Watch"}).tap();
  await view().waitFor();
  assert.equal(await page.getByRole("status", {name: "Running test"}).count(), 0, "no banner on the Browser tab");

  await live({run_id: "r1", type: "run_end", passed: true});
  await running().waitFor({state: "detached"});
  await view().getByText("Passed").first().waitFor();
  await view().getByRole("button", {name: "Close browser"}).tap();
  await view().getByRole("button", {name: "Open"}).waitFor();
  assert.equal(await view().getByRole("textbox", {name: "Address"}).inputValue(), site.url, "the last run's address");

  // The host asking the page to read again replays the runs once.
  const replays = host.count("microbrowser_replay");
  host.resync();
  await eventually(() => host.count("microbrowser_replay"), (n) => n === replays + 1, {what: "a replay"});
  assert.deepEqual(problems, []);
});
