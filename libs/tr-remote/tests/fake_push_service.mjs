// A push service for the Web Push tests, checked with web-push's own libraries: it makes the subscriptions' keys,
// listens with TLS on 127.0.0.1:443, decrypts every POST with http_ece and checks its VAPID token with jws.
//   node fake_push_service.mjs WEB_PUSH_DIR CERT KEY COUNT
// Prints "subscriptions" and a JSON array of COUNT {p256dh, auth} (unpadded base64url), then "ready"; then one line
// "request" and a JSON object for each request. A path "/<n>/<status>" is answered with that status, "/<n>/hang"
// never, others with 201; "/<n>/<status>,<status>,..." with each status in turn, one a request, the last one after.
// A status with "!" after it comes with a head whose body never comes.
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";

const [dir, cert, key, count] = process.argv.slice(2);
const require = createRequire(path.join(dir, "node_modules", "web-push", "package.json"));
const ece = require("http_ece");
const jws = require("jws");

const subscriptions = [];
for (let i = 0; i < Number(count); i++) {
  const ecdh = crypto.createECDH("prime256v1");
  ecdh.generateKeys();
  subscriptions.push({ ecdh, auth: crypto.randomBytes(16) });
}
console.log(
  "subscriptions " +
    JSON.stringify(
      subscriptions.map((s) => ({
        p256dh: s.ecdh.getPublicKey().toString("base64url"),
        auth: s.auth.toString("base64url"),
      })),
    ),
);

// The token and key of "vapid t=..., k=...", and what jws makes of them.
function vapid(header) {
  const m = /^vapid t=([^,\s]+),\s*k=(\S+)$/.exec(header || "");
  if (!m) return { parsed: false };
  const [, token, k] = m;
  const point = Buffer.from(k, "base64url");
  const publicKey = crypto.createPublicKey({
    key: { kty: "EC", crv: "P-256", x: point.subarray(1, 33).toString("base64url"), y: point.subarray(33).toString("base64url") },
    format: "jwk",
  });
  const pem = publicKey.export({ type: "spki", format: "pem" });
  const decoded = jws.decode(token);
  return {
    parsed: true,
    k,
    verified: jws.verify(token, "ES256", pem),
    header: decoded ? decoded.header : null,
    claims: decoded ? (typeof decoded.payload === "string" ? JSON.parse(decoded.payload) : decoded.payload) : null,
  };
}

// The requests each path has had.
const seen = new Map();

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const [, index, status] = req.url.split("/");
    const sub = subscriptions[Number(index)];
    let plaintext = null;
    let error = null;
    try {
      plaintext = ece.decrypt(body, { version: "aes128gcm", privateKey: sub.ecdh, authSecret: sub.auth }).toString();
    } catch (e) {
      error = String(e);
    }
    const turn = seen.get(req.url) || 0;
    seen.set(req.url, turn + 1);
    const statuses = (status || "").split(",");
    const current = statuses[Math.min(turn, statuses.length - 1)];
    const endless = current.endsWith("!");
    const answer = current === "hang" ? null : Number(endless ? current.slice(0, -1) : current) || 201;
    console.log(
      "request " +
        JSON.stringify({
          method: req.method,
          host: req.headers.host,
          path: req.url,
          headers: req.headers,
          length: body.length,
          plaintext,
          error,
          vapid: vapid(req.headers.authorization),
          now: Math.floor(Date.now() / 1000),
          status: answer,
        }),
    );
    if (answer === null) return;
    res.writeHead(answer, { "content-type": "text/plain" });
    if (endless) {
      res.flushHeaders();
      return;
    }
    res.end();
  });
});
server.listen(443, "127.0.0.1", () => console.log("ready"));
