// The replica's work done by Automerge on the same rows, for bench/replica_bench.cpp.
// Usage: node replica_automerge.mjs AUTOMERGE_DIR ROWS.json
// ROWS.json: {"tables": {name: {rowKey: {column: [kind, value]}}}, "edits": [[table, rowKey, column, text]]}
// Prints one JSON object: save_ms, load_ms, file_bytes, first_sync_bytes, first_sync_rounds, edit_sync_bytes,
// edit_sync_rounds; the sync after the edits starts from the states both sides kept from the first.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const A = createRequire(process.argv[2] + "/")("@automerge/automerge");
const input = JSON.parse(readFileSync(process.argv[3], "utf8"));

const value = ([kind, v]) =>
  kind === "null" ? null : kind === "int" ? new A.Int(v) : kind === "f64" ? new A.Float64(v) : new A.ImmutableString(v);

// Syncs until neither side has anything to say; gives the states each side keeps of the other.
function sync(a, b, sa = A.initSyncState(), sb = A.initSyncState()) {
  let bytes = 0;
  for (let round = 1; round <= 200; round++) {
    const [sa2, ma] = A.generateSyncMessage(a, sa);
    sa = sa2;
    if (ma) { bytes += ma.length; [b, sb] = A.receiveSyncMessage(b, sb, ma); }
    const [sb2, mb] = A.generateSyncMessage(b, sb);
    sb = sb2;
    if (mb) { bytes += mb.length; [a, sa] = A.receiveSyncMessage(a, sa, mb); }
    if (!ma && !mb) return { a, b, sa, sb, bytes, rounds: round };
  }
  throw new Error("sync did not settle");
}

let doc = A.change(A.init(), (d) => {
  for (const [name, rows] of Object.entries(input.tables)) {
    d[name] = {};
    for (const [key, cols] of Object.entries(rows)) {
      d[name][key] = {};
      for (const [c, v] of Object.entries(cols)) d[name][key][c] = value(v);
    }
  }
});
let t = performance.now();
const saved = A.save(doc);
const save_ms = performance.now() - t;
t = performance.now();
A.load(saved);
const load_ms = performance.now() - t;
const first = sync(doc, A.init());
const edited = A.change(first.a, (d) => {
  for (const [table, key, col, text] of input.edits) d[table][key][col] = new A.ImmutableString(text);
});
const second = sync(edited, first.b, first.sa, first.sb);
console.log(JSON.stringify({ save_ms, load_ms, file_bytes: saved.length, first_sync_bytes: first.bytes,
  first_sync_rounds: first.rounds, edit_sync_bytes: second.bytes, edit_sync_rounds: second.rounds }));
