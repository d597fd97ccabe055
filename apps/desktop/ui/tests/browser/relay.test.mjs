// Browsers reach the relay too: two WebSockets of a Chromium page upgrade at
// `tallowreach-relay`, answer its challenge with signatures made here (Node's
// Ed25519) and exchange a datagram through it; a wrong signature is refused.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {generateKeyPairSync, sign} from "node:crypto";
import {join} from "node:path";
import {stopProcess} from "./support/desktop.mjs";
import {launch, watchedPage} from "./support/browser.mjs";

let relay;
let url;
let browser;

before(async () => {
  const binDir = process.env.TR_BIN_DIR;
  if (!binDir) throw new Error("TR_BIN_DIR names the folder of the built executable");
  relay = spawn(join(binDir, "tallowreach-relay"), ["--listen", "127.0.0.1:0"], {stdio: ["ignore", "pipe", "inherit"]});
  url = await new Promise((resolve, reject) => {
    let out = "";
    relay.stdout.on("data", (d) => {
      out += d;
      const m = /relay listening on (\S+)\n/.exec(out);
      if (m) resolve(m[1]);
    });
    relay.once("exit", (code) => reject(new Error(`the relay ended with ${code}`)));
  });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await stopProcess(relay);
});

function key() {
  const {publicKey, privateKey} = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({format: "jwk"}).x, "base64url");
  return {id: [...raw], privateKey};
}

// What the client signs: the fixed context, a zero byte, the nonce.
function signature(privateKey, nonce) {
  const text = Buffer.concat([Buffer.from("tallowreach relay challenge v1"), Buffer.from([0]), Buffer.from(nonce)]);
  return [...sign(null, text, privateKey)];
}

test("a page's WebSockets are admitted by signature and exchange a datagram", async () => {
  const {page, problems} = await watchedPage(browser);
  const a = key();
  const b = key();
  const wrong = key();
  await page.exposeFunction("signAs", (who, nonce) => signature({a, b, wrong}[who].privateKey, nonce));
  const result = await page.evaluate(
    async ({wsUrl, ids}) => {
      const open = (claimed, signer) =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(wsUrl);
          ws.binaryType = "arraybuffer";
          const inbox = [];
          let admitted;
          const ready = new Promise((r) => (admitted = r));
          ws.onerror = () => reject(new Error("websocket error"));
          ws.onclose = (e) => admitted({closed: e.code, reason: e.reason});
          ws.onmessage = async (e) => {
            const m = new Uint8Array(e.data);
            if (m[1] === 0x01) {
              const sig = await window.signAs(signer, [...m.slice(2)]);
              ws.send(new Uint8Array([1, 0x02, ...ids[claimed], ...sig]));
            } else if (m[1] === 0x03) {
              admitted({ok: true});
            } else {
              inbox.push([...m]);
            }
          };
          resolve({ws, inbox, ready});
        });
      const refused = await open("a", "wrong");
      const first = await open("a", "a");
      const second = await open("b", "b");
      const states = [await refused.ready, await first.ready, await second.ready];
      first.ws.send(new Uint8Array([1, 0x10, ...ids.b, ...new TextEncoder().encode("from a page")]));
      for (let i = 0; i < 100 && second.inbox.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      first.ws.close();
      second.ws.close();
      return {states, got: second.inbox};
    },
    {wsUrl: url.replace(/^http/, "ws") + "/relay", ids: {a: a.id, b: b.id}},
  );
  assert.deepEqual(result.states, [{closed: 4003, reason: "signature refused"}, {ok: true}, {ok: true}]);
  assert.equal(result.got.length, 1);
  const got = result.got[0];
  assert.deepEqual(got.slice(0, 2), [1, 0x11]);
  assert.deepEqual(got.slice(2, 34), a.id);
  assert.equal(Buffer.from(got.slice(34)).toString(), "from a page");
  assert.deepEqual(problems, []);
});
