// `tr serve` without --static: the page the executable carries, on a free loopback port,
// file for file the front end's build, with the token its actions take, and shown in
// headless Chromium.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {readFileSync, readdirSync} from "node:fs";
import {join} from "node:path";
import {fileURLToPath} from "node:url";
import {homeEnv, program, servingPort, stopProcess, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

const dist = fileURLToPath(new URL("../../../dist", import.meta.url));
const types = {".js": "text/javascript", ".css": "text/css", ".html": "text/html; charset=utf-8"};
const typeOf = (name) => types[name.slice(name.lastIndexOf("."))] ?? "application/octet-stream";

let folder, server, base, browser;

before(async () => {
  folder = testFolder("tr-serve-page-");
  server = spawn(program(), ["tr", "serve", "--port", "0", "--no-sync"], {
    env: homeEnv(folder.home, join(folder.dir, "run")),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const port = await servingPort(server);
  assert.notEqual(port, 0);
  base = `http://127.0.0.1:${port}`;
});

after(async () => {
  await browser?.close();
  await stopProcess(server);
  await folder?.remove();
});

test("the index page comes with the token its actions take, and every file of the build beside it", async () => {
  const index = await fetch(`${base}/`);
  assert.equal(index.status, 200);
  assert.equal(index.headers.get("content-type"), "text/html; charset=utf-8");
  assert.equal(index.headers.get("cache-control"), "no-store");
  const body = await index.text();
  const token = /<meta name="tr-token" content="([0-9a-f]{32})">/.exec(body)?.[1];
  assert.ok(token, body);
  const built = readFileSync(join(dist, "index.html"), "utf8");
  assert.equal(body, built.replace('<meta name="tr-token" content="">', `<meta name="tr-token" content="${token}">`));

  const goals = await fetch(`${base}/api/goals`, {
    method: "POST",
    headers: {"content-type": "application/json", "x-tr-token": token},
    body: "{}",
  });
  const answer = await goals.json();
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.deepEqual(answer.value.goals, []);

  const files = readdirSync(join(dist, "assets"));
  assert.ok(files.length > 100, `${files.length} files in ${dist}/assets`);
  for (const name of files) {
    const res = await fetch(`${base}/assets/${name}`);
    assert.equal(res.status, 200, name);
    assert.equal(res.headers.get("content-type"), typeOf(name), name);
    assert.equal(res.headers.get("cache-control"), null, name);
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(readFileSync(join(dist, "assets", name))), name);
  }

  // The page's own routes and a missing file get the index page; a path out of the table does not.
  for (const path of ["/tasks/42", "/assets/missing.js"]) {
    const res = await fetch(`${base}${path}`);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8", path);
    assert.match(await res.text(), /<meta name="tr-token" content="[0-9a-f]{32}">/, path);
  }
});

test("Chromium shows the tasks view from it, with nothing failing", async () => {
  browser = await launch();
  const {page, problems} = await watchedPage(browser, {viewport: {width: 390, height: 844}});
  await page.goto(`${base}/`);
  await page.getByRole("tab", {name: /^Devices/}).click();
  // Its call reached this server with the token: the answer is the one of a server without sync.
  await page.getByRole("alert").getByText("sync is not running").waitFor();
  await page.screenshot({path: shotPath("serve-embedded-page.png")});
  assert.deepEqual(problems, []);
});
