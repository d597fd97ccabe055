// The settings views in the real page against a running desktop: each saved
// setting changed through the view and read back from "sessions.json" and
// `list`, a failing change that shows its error and changes nothing, the
// permission policy, theme and text size, the usage counts switch, and About
// with the updater against a local update server whose manifest is signed
// with the wrong bytes.
// Leaves screenshots in TR_SCREENSHOT_DIR.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {generateKeyPairSync, randomBytes, sign} from "node:crypto";
import {chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync} from "node:fs";
import {createServer} from "node:http";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "./support/desktop.mjs";
import {launch, shotPath, watchedPage} from "./support/browser.mjs";

let folder, desktop, browser, page, problems, server, claude;

const saved = () => JSON.parse(readFileSync(join(folder.home, "sessions.json"), "utf8")).settings;
const listed = async () => (await desktop.session("list")).settings;
const settings = () => page.getByRole("region", {name: "Settings", exact: true});
const tab = (name) => settings().getByRole("tab", {name});
const saveBar = () => settings().getByRole("region", {name: "Unsaved settings"});

// A minisign key, and signature files as minisign writes them.
function signingKey() {
  const {publicKey, privateKey} = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({format: "jwk"}).x, "base64url");
  const id = randomBytes(8);
  const file = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from("Ed"), id, raw]).toString("base64")}\n`;
  return {
    setting: Buffer.from(file).toString("base64"),
    sign(data) {
      const sig = sign(null, data, privateKey);
      const comment = "timestamp:1700000000\tfile:update.tar";
      const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey);
      return [
        "untrusted comment: signature from minisign secret key",
        Buffer.concat([Buffer.from("Ed"), id, sig]).toString("base64"),
        `trusted comment: ${comment}`,
        global.toString("base64"),
        "",
      ].join("\n");
    },
  };
}

before(async () => {
  folder = testFolder();
  // A stand-in `claude` that waits, so a Claude tab has a program and nothing leaves the machine.
  claude = join(folder.dir, "bin", "claude");
  mkdirSync(join(folder.dir, "bin"));
  writeFileSync(claude, "#!/bin/sh\nexec sleep 600\n");
  chmodSync(claude, 0o755);
  mkdirSync(join(folder.dir, "work"));
  mkdirSync(join(folder.home, ".claude", "agents"), {recursive: true});
  writeFileSync(
    join(folder.home, ".claude", "agents", "reviewer.md"),
    "---\nname: reviewer\ndescription: Reviews the change before it lands.\n---\nReview carefully.\n",
  );
  writeFileSync(
    join(folder.home, "sessions.json"),
    JSON.stringify({settings: {claude_path: claude, auto_titles: true}, sessions: [], recent: [], active: null}),
  );

  // The update server: version 9.0.0, signed over other bytes than it serves.
  const key = signingKey();
  const artifact = Buffer.from("not really an archive");
  server = createServer((req, res) => {
    const {port} = server.address();
    if (req.url === "/updates/latest.json") {
      res.setHeader("content-type", "application/json");
      res.end(
        JSON.stringify({
          version: "9.0.0",
          notes: "Faster search in the files panel.",
          pub_date: "2026-12-17T00:00:00Z",
          platforms: {
            [process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64"]: {
              url: `http://127.0.0.1:${port}/update.tar`,
              signature: Buffer.from(key.sign(Buffer.concat([artifact, Buffer.from("tampered")]))).toString("base64"),
            },
          },
        }),
      );
    } else if (req.url === "/update.tar") res.end(artifact);
    else res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  writeFileSync(
    join(folder.home, "config.toml"),
    `[updater]\nendpoint = "http://127.0.0.1:${server.address().port}/updates/latest.json"\npubkey = "${key.setting}"\n` +
      // A collection service where nothing listens: usage is counted, and nothing is sent.
      '[telemetry]\nendpoint = "http://127.0.0.1:9"\n',
  );

  desktop = await startDesktop(folder, {env: {CLAUDE_CONFIG_DIR: join(folder.home, ".claude")}});
  browser = await launch();
  ({page, problems} = await watchedPage(browser, {viewport: {width: 1280, height: 900}}));
  // No silent check while the test checks by hand.
  await page.addInitScript(() => {
    window.__trUpdateCheckAfterMs = 3600000;
  });
  await page.goto(desktop.pageUrl);
  await page.getByRole("button", {name: "Settings", exact: true}).click();
  await settings().waitFor();
});

after(async () => {
  await browser?.close();
  await desktop?.stop();
  await new Promise((r) => server?.close(r));
  await folder?.remove();
});

test("theme and text size apply to the page at once; the theme is saved without the save bar", async () => {
  await settings().getByRole("radio", {name: "Dark"}).click();
  await eventually(() => page.evaluate(() => document.documentElement.dataset.theme), (t) => t === "dark", {what: "the dark theme"});
  await eventually(saved, (s) => s.theme === "dark", {what: "the saved theme"});
  assert.equal((await listed()).theme, "dark");
  assert.equal(await saveBar().count(), 0);

  const before = await page.evaluate(() => parseFloat(getComputedStyle(document.body).fontSize));
  await settings().getByRole("button", {name: "Larger text"}).click();
  await settings().getByRole("button", {name: "Larger text"}).click();
  assert.equal(await settings().getByLabel("Text size", {exact: true}).last().innerText(), "110%");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--tr-text")), "1.1");
  assert.equal(await page.evaluate(() => localStorage.getItem("tr.desktop.textScale")), "110");
  const after = await page.evaluate(() => parseFloat(getComputedStyle(document.body).fontSize));
  assert.ok(Math.abs(after - before * 1.1) < 0.01, `${before} -> ${after}`);
  await page.screenshot({path: shotPath("settings-general-dark.png")});
  await settings().getByRole("radio", {name: "Light"}).click();
  await eventually(saved, (s) => s.theme === "light", {what: "the light theme"});
});

test("the settings that wait for Save are written whole and read back", async () => {
  await settings().getByRole("switch", {name: "Name sessions automatically"}).click();
  await settings().getByRole("switch", {name: "Start agents in the home folder"}).click();
  await settings().getByRole("textbox", {name: "Default folder"}).fill(join(folder.dir, "work"));
  await saveBar().waitFor();
  await tab("Claude").click();
  const agent = settings().getByRole("combobox", {name: "Default agent"});
  await agent.locator("option", {hasText: "reviewer"}).waitFor({state: "attached"});
  await agent.selectOption("reviewer");
  await settings().getByText("Reviews the change before it lands.").waitFor();
  await settings().getByRole("textbox", {name: "Model"}).fill(" opus ");
  const mode = settings().getByRole("combobox", {name: "Permissions"});
  await mode.selectOption({label: "Allow everything"});
  await settings().getByText("Claude can run any command without asking.").waitFor();
  assert.match(await mode.getAttribute("class"), /danger/);
  await page.screenshot({path: shotPath("settings-claude.png")});
  await mode.selectOption({label: "Accept file edits"});
  await settings().getByRole("textbox", {name: "Address"}).fill("http://localhost:5173");
  await settings().getByRole("textbox", {name: "Start command"}).fill("   ");
  await saveBar().getByRole("button", {name: "Save"}).click();
  // Saved, the shell returns to the sessions.
  await settings().waitFor({state: "detached"});

  const want = {
    auto_titles: false,
    allow_home: true,
    default_cwd: join(folder.dir, "work"),
    agent: "reviewer",
    model: " opus ",
    permission_mode: "acceptEdits",
    app_url: "http://localhost:5173",
    app_start: null,
    claude_path: claude,
  };
  for (const read of [saved, listed]) {
    const s = await read();
    for (const [k, v] of Object.entries(want)) assert.deepEqual(s[k] ?? null, v, k);
  }
  assert.deepEqual(problems, []);
});

test("the permission policy is saved at once and the track record is shown", async () => {
  await page.getByRole("button", {name: "Settings", exact: true}).click();
  await tab("Permissions").click();
  await settings().getByText("Nothing yet. Approvals you give are remembered per project.").waitFor();
  await settings().getByText("None yet.").waitFor();
  assert.match(await settings().getByRole("region", {name: "Track record"}).innerText(), /G4 · beyond the project\s+Always asks/);
  await settings().getByRole("radio", {name: /^Careful/}).check();
  await eventually(saved, (s) => s.permissions === "careful", {what: "the careful policy"});
  assert.equal((await listed()).permissions, "careful");
  assert.equal((await desktop.session("permissions", {cwd: null})).mode, "careful");
  assert.equal(await saveBar().count(), 0);
  await page.screenshot({path: shotPath("settings-permissions.png")});
});

test("a change the host refuses shows its error and changes nothing", async () => {
  // A Claude tab runs; the program its settings name then goes missing.
  const gone = join(folder.dir, "bin", "gone");
  mkdirSync(join(folder.dir, "bin"), {recursive: true});
  writeFileSync(gone, "#!/bin/sh\nexit 0\n");
  chmodSync(gone, 0o755);
  await desktop.session("create_agent", {cwd: join(folder.dir, "work"), agent: null});
  await tab("Claude").click();
  await settings().getByRole("textbox", {name: "Claude CLI"}).fill(gone);
  await saveBar().getByRole("button", {name: "Save"}).click();
  await settings().waitFor({state: "detached"});
  await eventually(saved, (s) => s.claude_path === gone, {what: "the new path"});
  rmSync(gone);

  // Switching the mode restarts the tab, which can't start: refused, nothing saved.
  await page.getByRole("button", {name: "Settings", exact: true}).click();
  await settings().getByRole("radio", {name: /^Chat/}).click();
  const banner = page.getByRole("alert");
  await banner.waitFor();
  assert.match(await banner.innerText(), /gone/);
  assert.equal(saved().mode ?? "terminal", "terminal");
  assert.equal((await listed()).mode, "terminal");
  await eventually(() => settings().getByRole("radio", {name: /^Terminal/}).getAttribute("aria-checked"), (v) => v === "true", {
    what: "the view back on Terminal",
  });
  await page.screenshot({path: shotPath("settings-refused.png")});
  await banner.getByRole("button", {name: "Dismiss"}).click();
});

test("the usage counts switch is saved in config.toml and stops the counting at once", async () => {
  const outbox = join(folder.home, "telemetry", "outbox.jsonl");
  const counted = () => (existsSync(outbox) ? readFileSync(outbox, "utf8").split("\n").filter((l) => l.includes("panel_viewed")).length : 0);
  const usage = settings().getByRole("switch", {name: "Anonymous usage counts"});
  await tab("General").click();
  assert.equal(await usage.getAttribute("aria-checked"), "true");
  const before = counted();
  assert.equal((await desktop.invoke("telemetry_panel", {panel: "library"})).ok, true);
  assert.equal(counted(), before + 1);

  await usage.click();
  await eventually(() => usage.getAttribute("aria-checked"), (v) => v === "false", {what: "the switch off"});
  assert.match(readFileSync(join(folder.home, "config.toml"), "utf8"), /^enabled = false$/m);
  assert.equal((await desktop.invoke("telemetry_panel", {panel: "library"})).ok, true);
  assert.equal(counted(), before + 1);
  await page.screenshot({path: shotPath("settings-usage-off.png")});

  await usage.click();
  await eventually(() => usage.getAttribute("aria-checked"), (v) => v === "true", {what: "the switch on"});
  assert.match(readFileSync(join(folder.home, "config.toml"), "utf8"), /^enabled = true$/m);
});

test("About offers the update from the signed manifest and refuses one whose signature doesn't verify", async () => {
  await tab("About").click();
  const card = settings().getByRole("region", {name: "Software update"});
  await card.getByText(/^You have version \d+\.\d+\.\d+\.$/).waitFor();
  await card.getByRole("button", {name: "Check for updates"}).click();
  await card.getByText("Version 9.0.0 is ready. Open sessions reopen and resume after the restart.").waitFor();
  assert.equal(await card.locator("pre.notes").innerText(), "Faster search in the files panel.");
  // The tab bar offers it too, with the notes in its tooltip.
  const offer = page.getByRole("banner").getByRole("button", {name: "Update to 9.0.0"});
  assert.equal(await offer.getAttribute("title"), "Install version 9.0.0 and restart\nWhat's new:\nFaster search in the files panel.");
  await page.screenshot({path: shotPath("settings-update-offered.png")});
  await card.getByRole("button", {name: "Install 9.0.0 and restart"}).click();
  await card
    .getByText("Could not update: The update to 9.0.0 did not install: the update's signature does not verify against the updater's key")
    .waitFor();
  await page.screenshot({path: shotPath("settings-update-refused.png")});
  assert.equal(await offer.count(), 0);
  // The desktop still runs the program it started with.
  assert.equal(desktop.exitCode(), null);
});
