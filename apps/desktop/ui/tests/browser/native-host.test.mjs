// Browser Link's native-messaging host in real Chromium: `tr browser-link install` registers it in the profile
// folder, and two unpacked extensions call chrome.runtime.connectNative from their service workers: one made with
// the tree's public key (so Chromium gives it Browser Link's id) starts and stops a tunnel through a stand-in for
// ssh; another, listed in the manifest too, is refused by the host itself.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync} from "node:child_process";
import {createHash, generateKeyPairSync} from "node:crypto";
import {chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from "node:fs";
import {tmpdir} from "node:os";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {chromium} from "playwright-core";

const root = join(dirname(fileURLToPath(import.meta.url)), "../../../../..");
const hostName = "com.tallowreach.browser_link";
const binDir = process.env.TR_BIN_DIR;
const home = process.env.HOME;
const profile = join(home, ".config/chromium");

let work;
let context;

// The public key the tree keeps for Browser Link, as a manifest's "key".
function treeKey() {
  const header = readFileSync(join(root, "libs/tr-browser/include/tr_browser/tunnel_host.hpp"), "utf8");
  const literal = /kExtensionKey =((?:\s*"[^"]*")+);/.exec(header);
  return [...literal[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
}

// The id Chromium gives an extension with this key.
function extensionId(key) {
  const digest = createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
  return [...digest].map((c) => String.fromCharCode(97 + parseInt(c, 16))).join("");
}

function extension(name, key) {
  const dir = join(work, name);
  mkdirSync(dir);
  const manifest = {
    manifest_version: 3,
    name,
    version: "1",
    key,
    permissions: ["nativeMessaging"],
    background: {service_worker: "worker.js"},
  };
  writeFileSync(join(dir, "manifest.json"), JSON.stringify(manifest));
  writeFileSync(join(dir, "worker.js"), "self.addEventListener('install', () => self.skipWaiting());\n");
  return dir;
}

// The browser in a network namespace of its own when this runs as root, so the local relay's fixed port is its own.
function browserProgram() {
  if (process.getuid() !== 0) return "/usr/bin/chromium";
  const wrapper = join(work, "chromium");
  writeFileSync(
    wrapper,
    '#!/bin/sh\nexec unshare --net -- /bin/sh -c \'ip link set lo up && exec "$0" "$@"\' ' +
      `${process.env.TR_CHROMIUM ?? "/usr/bin/chromium"} "$@"\n`,
  );
  chmodSync(wrapper, 0o755);
  return wrapper;
}

const realKey = treeKey();
const realId = extensionId(realKey);
const foreignKey = generateKeyPairSync("rsa", {modulusLength: 2048})
  .publicKey.export({type: "spki", format: "der"})
  .toString("base64");
const foreignId = extensionId(foreignKey);

before(async () => {
  if (!binDir) throw new Error("TR_BIN_DIR names the folder of the built executable");
  work = mkdtempSync(join(tmpdir(), "tr-nmh-"));
  mkdirSync(profile, {recursive: true});
  const out = execFileSync(join(binDir, "tr"), ["browser-link", "install"], {
    encoding: "utf8",
    env: {...process.env, TALLOWREACH_CHROME_NMH_DIR: "", TALLOWREACH_HOME: join(work, "tr-home")},
  });
  const file = join(profile, "NativeMessagingHosts", `${hostName}.json`);
  assert.equal(
    out,
    `Registered with Chrome: ${file}\nChrome may now start ${join(binDir, "tr")} for the Browser Link extension, ` +
      `to open the SSH tunnel of "Over SSH". The extension is not part of this build: once you have it, reload it ` +
      `in chrome://extensions, then use Over SSH \u2192 Connect.\n`,
  );
  const manifest = JSON.parse(readFileSync(file, "utf8"));
  assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${realId}/`]);
  // Chromium lets the other extension start the host too; the host must still refuse it.
  manifest.allowed_origins.push(`chrome-extension://${foreignId}/`);
  writeFileSync(file, JSON.stringify(manifest, null, 2));

  const ssh = join(work, "ssh");
  writeFileSync(
    ssh,
    `#!/bin/sh\nprintf '%s\\n' "$@" > ${join(work, "ssh-args")}\n` +
      'echo "debug1: remote forward success for: listen 127.0.0.1:3340, connect 127.0.0.1:3340" >&2\n' +
      "exec sleep 120\n",
  );
  chmodSync(ssh, 0o755);
  const dirs = [extension("browser-link", realKey), extension("other", foreignKey)].join(",");
  context = await chromium.launchPersistentContext(profile, {
    executablePath: browserProgram(),
    headless: false,
    args: ["--headless=new", "--no-sandbox", `--disable-extensions-except=${dirs}`, `--load-extension=${dirs}`],
    env: {...process.env, TALLOWREACH_SSH: ssh},
  });
});

after(async () => {
  await context?.close();
  if (work) rmSync(work, {recursive: true, force: true});
});

async function worker(id) {
  const url = `chrome-extension://${id}/worker.js`;
  for (let i = 0; i < 100; i++) {
    const found = context.serviceWorkers().find((w) => w.url() === url);
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`no service worker at ${url}; workers: ${context.serviceWorkers().map((w) => w.url())}`);
}

// Connects to the host, sends each step's message and waits for as many answers as it names; then disconnects
// (or, with `untilClosed`, waits for the host to go). Gives the answers and Chromium's reason for a disconnect.
function talk(w, steps, untilClosed = false) {
  return w.evaluate(
    ({hostName, steps, untilClosed}) =>
      new Promise((resolve) => {
        const got = [];
        const port = chrome.runtime.connectNative(hostName);
        let step = -1;
        let wanted = 0;
        const finish = (closed) => resolve({got, closed});
        const next = () => {
          while (got.length >= wanted) {
            step += 1;
            if (step === steps.length) {
              if (!untilClosed) {
                port.disconnect();
                finish("");
              }
              return;
            }
            wanted += steps[step].answers;
            port.postMessage(steps[step].send);
          }
        };
        port.onMessage.addListener((m) => {
          got.push(m);
          next();
        });
        port.onDisconnect.addListener(() => finish(chrome.runtime.lastError?.message ?? "closed"));
        setTimeout(() => finish("timed out"), 30000);
        if (steps.length) next();
      }),
    {hostName, steps, untilClosed},
  );
}

test("Chromium gives the extension with the tree's key the id the manifest allows", async () => {
  assert.equal((await worker(realId)).url(), `chrome-extension://${realId}/worker.js`);
});

test("another extension is refused by the host even when the manifest lists it", async () => {
  const {got, closed} = await talk(await worker(foreignId), [], true);
  assert.deepEqual(got, [{error: "unknown extension", host: "", state: "error", type: "status"}]);
  assert.notEqual(closed, "timed out");
});

test("Browser Link starts and stops a tunnel through connectNative", async () => {
  const {got, closed} = await talk(await worker(realId), [
    {send: {type: "start", host: "me@-x y"}, answers: 1},
    {send: {type: "start", host: " me@box.example "}, answers: 2},
    {send: {type: "stop"}, answers: 1},
  ]);
  assert.equal(closed, "");
  assert.deepEqual(got, [
    {error: "that isn't a host name or IP address", host: "me@-x y", state: "error", type: "status"},
    {host: "me@box.example", state: "connecting", type: "status"},
    {host: "me@box.example", state: "up", type: "status"},
    {host: "", state: "off", type: "status"},
  ]);
  const args = readFileSync(join(work, "ssh-args"), "utf8").trimEnd().split("\n");
  assert.deepEqual(args.slice(-3), ["127.0.0.1:3340:127.0.0.1:3340", "--", "me@box.example"]);
});
