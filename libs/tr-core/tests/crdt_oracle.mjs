// Runs edit scripts on Automerge and prints what each replica shows.
// Usage: node crdt_oracle.mjs AUTOMERGE_DIR < scripts (one JSON script a line)
// Prints one JSON array of contents (one text per replica) a line.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const A = createRequire(process.argv[2] + "/")("@automerge/automerge");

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

function scalar(v) {
  switch (v.t) {
    case "null": return null;
    case "int": return new A.Int(Number(v.v));
    case "uint": return new A.Uint(Number(v.v));
    case "f64": return new A.Float64(f64(v.v));
    case "bool": return v.v;
    case "str": return new A.ImmutableString(v.v);
    case "bytes": return Uint8Array.from(Buffer.from(v.v, "hex"));
  }
  throw new Error("kind " + v.t);
}

const isMap = (v) =>
  v !== null && typeof v === "object" && !(v instanceof Uint8Array) && !A.isImmutableString(v) &&
  !(v instanceof A.Int) && !(v instanceof A.Uint) && !(v instanceof A.Float64);

function edit(d, e) {
  let o = d;
  for (const k of e.path) {
    if (e.e === "del") {
      if (!isMap(o[k])) return;
      o = o[k];
    } else {
      if (!isMap(o[k])) o[k] = {};
      o = o[k];
    }
  }
  if (e.e === "put") o[e.key] = scalar(e.v);
  else if (e.e === "map") o[e.key] = {};
  else if (e.e === "del") delete o[e.key];
}

function show(doc) {
  const b = A.getBackend(doc);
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
  let sa = A.initSyncState();
  let sb = A.initSyncState();
  for (let round = 0; round < 200; round++) {
    const [sa2, ma] = A.generateSyncMessage(docs[a], sa);
    sa = sa2;
    if (ma) [docs[b], sb] = A.receiveSyncMessage(docs[b], sb, ma);
    const [sb2, mb] = A.generateSyncMessage(docs[b], sb);
    sb = sb2;
    if (mb) [docs[a], sa] = A.receiveSyncMessage(docs[a], sa, mb);
    if (!ma && !mb) return;
  }
  throw new Error("sync did not settle");
}

function run(script) {
  const docs = script.actors.map((actor) => A.init({ actor }));
  for (const step of script.steps) {
    if (step.op === "change") {
      const opts = {};
      if (step.msg !== null) opts.message = step.msg;
      if (step.time !== null) opts.time = step.time;
      docs[step.r] = A.change(docs[step.r], opts, (d) => {
        for (const e of step.edits) edit(d, e);
      });
    } else if (step.op === "reload") {
      docs[step.r] = A.load(A.save(docs[step.r]), { actor: step.actor });
    } else if (step.op === "sync") {
      sync(docs, step.a, step.b);
    }
  }
  return docs.map(show);
}

const out = [];
for (const line of readFileSync(0, "utf8").split("\n")) {
  if (line.trim() === "") continue;
  out.push(JSON.stringify(run(JSON.parse(line))));
}
process.stdout.write(out.join("\n") + "\n");
