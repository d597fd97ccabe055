// Runs edit scripts on Automerge and prints what each replica shows.
// Usage: node crdt_oracle.mjs AUTOMERGE_DIR < scripts (one JSON script a line)
// Prints one JSON array of contents (one text per replica) a line.
//
// The scripts drive Automerge's document handles (the module the package loads
// in Node) with the calls its change proxy makes, so that no JavaScript copy
// of each document is built and patched after every change and sync message.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const require = createRequire(process.argv[2] + "/");
const A = require("@automerge/automerge");
const W = require(
  process.argv[2] + "/node_modules/@automerge/automerge/dist/mjs/wasm_bindgen_output/nodejs/automerge_wasm.cjs",
);

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const textHex = (s) => Buffer.from(s, "utf8").toString("hex");

function f64(bitsHex) {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt("0x" + bitsHex));
  return view.getFloat64(0);
}
function f64Bits(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x);
  return view.getBigUint64(0).toString(16).padStart(16, "0");
}

// A value and its datatype, as the proxy passes them on for each kind.
function scalar(v) {
  switch (v.t) {
    case "null": return [null, "null"];
    case "int": return [new A.Int(Number(v.v)).value, "int"];
    case "uint": return [new A.Uint(Number(v.v)).value, "uint"];
    case "f64": return [new A.Float64(f64(v.v)).value, "f64"];
    case "bool": return [v.v, "boolean"];
    case "str": return [v.v, "str"];
    case "bytes": return [Uint8Array.from(Buffer.from(v.v, "hex")), "bytes"];
  }
  throw new Error("kind " + v.t);
}

function mapAt(h, obj, key) {
  const v = h.getWithType(obj, key);
  return v !== null && v[0] === "map" ? v[1] : null;
}

function edit(h, e) {
  let o = "_root";
  for (const k of e.path) {
    let m = mapAt(h, o, k);
    if (m === null) {
      if (e.e === "del") return;
      m = h.putObjectFromHydrate(o, k, {});
    }
    o = m;
  }
  if (e.e === "put") h.put(o, e.key, ...scalar(e.v));
  else if (e.e === "map") h.putObjectFromHydrate(o, e.key, {});
  else if (e.e === "del") h.delete(o, e.key);
}

function show(b) {
  const walk = (obj) => {
    let s = "{";
    for (const k of b.keys(obj)) {
      const [t, v] = b.getWithType(obj, k);
      s += textHex(k) + "=";
      switch (t) {
        case "map": s += walk(v); break;
        case "int": s += "int:" + String(v); break;
        case "uint": s += "uint:" + String(v); break;
        case "f64": s += "f64:" + f64Bits(v); break;
        case "boolean": s += "bool:" + String(v); break;
        case "null": s += "null"; break;
        case "str": s += "str:" + textHex(v); break;
        case "bytes": s += "bytes:" + hex(v); break;
        default: s += "other:" + t;
      }
      s += ";";
    }
    return s + "}";
  };
  return walk("_root");
}

function sync(docs, a, b) {
  const sa = W.initSyncState();
  const sb = W.initSyncState();
  try {
    for (let round = 0; round < 200; round++) {
      const ma = docs[a].generateSyncMessage(sa);
      if (ma) docs[b].receiveSyncMessage(sb, ma);
      const mb = docs[b].generateSyncMessage(sb);
      if (mb) docs[a].receiveSyncMessage(sa, mb);
      if (!ma && !mb) return;
    }
    throw new Error("sync did not settle");
  } finally {
    sa.free();
    sb.free();
  }
}

function run(script) {
  const docs = script.actors.map((actor) => W.create({ actor }));
  try {
    for (const step of script.steps) {
      if (step.op === "change") {
        const h = docs[step.r];
        for (const e of step.edits) edit(h, e);
        // As Automerge.change: no change without an operation, and the time
        // is now unless given.
        if (h.pendingOps() > 0) {
          const time = step.time === null ? Math.floor(Date.now() / 1e3) : step.time;
          h.commit(step.msg === null ? undefined : step.msg, time);
        }
      } else if (step.op === "reload") {
        const bytes = docs[step.r].save();
        docs[step.r].free();
        docs[step.r] = W.load(bytes, { actor: step.actor });
      } else if (step.op === "sync") {
        sync(docs, step.a, step.b);
      }
    }
    return docs.map(show);
  } finally {
    for (const d of docs) d.free();
  }
}

const out = [];
for (const line of readFileSync(0, "utf8").split("\n")) {
  if (line.trim() === "") continue;
  out.push(JSON.stringify(run(JSON.parse(line))));
}
process.stdout.write(out.join("\n") + "\n");
