// `tr test --side` while the desktop runs: every progress line it writes to the
// live socket reaches the page as a "microbrowser" event, in order, tagged with
// its run, followed by the command's final "saved" line.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {createServer} from "node:http";
import {writeFileSync} from "node:fs";
import {join} from "node:path";
import {homeEnv, startDesktop, testFolder} from "./support/desktop.mjs";

let folder;
let desktop;
let site;
let siteUrl;

before(async () => {
  folder = testFolder("tr-webtest-live-");
  desktop = await startDesktop(folder);
  site = createServer((req, res) => {
    res.writeHead(200, {"content-type": "text/html"});
    res.end(req.url === "/next" ? "<!doctype html><title>Next</title><p id=p>two</p>"
                                : "<!doctype html><title>Start</title><a id=go href=/next>go</a>");
  });
  await new Promise((r) => site.listen(0, "127.0.0.1", r));
  siteUrl = `http://127.0.0.1:${site.address().port}`;
});

after(async () => {
  await desktop?.stop();
  await new Promise((r) => site?.close(r));
  await folder?.remove();
});


function run(args) {
  return new Promise((resolve) => {
    const child = spawn(join(process.env.TR_BIN_DIR, "tr"), args, {
      env: {...homeEnv(folder.home, join(folder.dir, "run")), ANTHROPIC_API_KEY: ""},
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.once("exit", (status) => resolve({status, out, err}));
  });
}

test("a .side run streams run_start, its steps, run_end and saved through the desktop", async () => {
  const side = join(folder.dir, "live.side");
  const cmd = (id, command, target, value = "") => ({id, comment: "", command, target, targets: [], value});
  writeFileSync(side, JSON.stringify({
    id: "p", version: "2.0", name: "Live", url: siteUrl,
    tests: [{id: "t", name: "Follow the link", commands: [
      cmd("1", "open", "/"), cmd("2", "click", "id=go"), cmd("3", "assertText", "id=p", "two")]}],
    suites: [], urls: [siteUrl], plugins: [],
  }));
  const {seen} = await desktop.listen("microbrowser", (events) => events.some((e) => e.type === "saved"), 180000);
  const result = await run(["test", "--side", side, "--no-visual", "--no-reflect"]);
  assert.equal(result.status, 0, result.out + result.err);
  const events = await seen;

  const steps = events.filter((e) => e.type !== "frame").map((e) => (e.type === "step" ? `${e.index} ${e.state}` : e.type));
  assert.deepEqual(steps, ["run_start", "0 running", "0 ok", "1 running", "1 ok", "2 running", "2 ok", "run_end", "saved"]);
  assert.ok(events.some((e) => e.type === "frame"), "a picture of the page came with the steps");
  assert.equal(events.find((e) => e.type === "run_end").passed, true);
  const start = events.find((e) => e.type === "run_start");
  assert.equal(start.popped, false);
  const runId = /\[run ([2-9a-z]{6}),/.exec(result.out)[1];
  for (const e of events.filter((e) => e.type !== "saved")) assert.equal(e.run_id, runId);
  assert.deepEqual(events.at(-1), {ok: true, type: "saved"});
});
