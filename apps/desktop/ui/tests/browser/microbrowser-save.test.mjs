// Saving the microbrowser's recorded steps as a test, in the real page against a running
// desktop and a site on this computer: the view says where the test was written, and keeps
// saying it while the page polls the browser's state; a screenshot's note stays the same way.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {existsSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";
import {serveSite} from "./support/site.mjs";

let folder, desktop, site, browser, page, problems;

const pages = {
  "/": "<!doctype html><title>Start</title><a id=go href=/next style='display:block;height:400px;background:#cde'>go</a>",
  "/next": "<!doctype html><title>Next</title><p id=p>two</p>",
};

async function browse(args) {
  const reply = await desktop.invoke("microbrowser_browse", {args});
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}

before(async () => {
  site = await serveSite(pages);
  folder = testFolder("tr-microbrowser-save-");
  desktop = await startDesktop(folder);
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1300, height: 900}}));
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await site?.close();
  await folder?.remove();
});

// Resolves once the page has had `n` answers of the browser's state after now.
function polls(n) {
  let seen = 0;
  return new Promise((resolve) => {
    const heard = async (r) => {
      if (!r.url().includes("/invoke/microbrowser_browse") || !(r.request().postData() ?? "").includes('"state"')) return;
      await r.finished();
      if (++seen < n) return;
      page.off("response", heard);
      resolve();
    };
    page.on("response", heard);
  });
}

test("Save as test says where the test was written, and still says it after the next polls", async () => {
  await browse({action: "open", url: site.url});
  await browse({action: "tap", x: 0.5, y: 0.1});
  await eventually(() => browse({action: "state"}), (s) => s.url === `${site.url}/next` && s.steps.length === 2, {what: "the click recorded"});

  await page.goto(desktop.pageUrl);
  await page.getByRole("button", {name: /^Tools/}).click();
  await page.getByRole("menuitem", {name: /^Browser/}).click();
  const view = page.getByRole("region", {name: "Microbrowser"});
  await view.getByRole("img", {name: "Next"}).waitFor({timeout: 20000});
  await view.getByText("Recorded steps").waitFor();

  const saved = page.waitForResponse((r) => (r.request().postData() ?? "").includes('"save"'));
  await view.getByRole("button", {name: "Save as test"}).click();
  const path = (await (await saved).json()).value.saved;
  assert.ok(path.startsWith(join(folder.home, "recordings") + "/") && path.endsWith(".side"), path);
  assert.match(readFileSync(path, "utf8"), /"command":\s*"click"/);
  // The polls that follow the save answer the state without the saved path.
  await polls(2);
  await view.getByText(`Saved to ${path}`, {exact: true}).waitFor({timeout: 1000});
  await page.screenshot({path: shotPath("microbrowser-saved.png")});

  // A new step: the line no longer speaks for what is recorded.
  await browse({action: "go", url: site.url});
  await view.getByText("Saved to", {exact: false}).waitFor({state: "detached", timeout: 10000});

  // The screenshot's note stays until it is dismissed.
  await view.getByRole("button", {name: "Take a screenshot"}).click();
  const note = view.getByRole("status").filter({hasText: "Saved Screenshot"});
  await note.waitFor();
  await polls(2);
  assert.equal(await note.count(), 1);
  const shot = await note.locator("span[title]").getAttribute("title");
  assert.ok(existsSync(shot), shot);
  await note.getByRole("button", {name: "Dismiss"}).click();
  await note.waitFor({state: "detached"});
  await polls(2);
  assert.equal(await note.count(), 0);
  assert.deepEqual(problems, []);
});
