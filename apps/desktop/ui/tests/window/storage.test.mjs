// The real window's web view keeps the page's local storage (and with it the
// drafts of unsaved edits) in the user's data folder across a restart of the
// desktop: what the page wrote in one run is on disk, and the next run's page
// reads it back, moving a draft left under the former key prefix to its
// "tr.fileDraft:" key.
import {after, before, test} from "node:test";
import assert from "node:assert/strict";
import {execFileSync, spawnSync} from "node:child_process";
import {existsSync, readdirSync, readlinkSync} from "node:fs";
import {join} from "node:path";
import {eventually, startDesktop, testFolder} from "../browser/support/desktop.mjs";

const display = process.env.DISPLAY ? false : "no X display (run under scripts/with-display)";
const sqlite = spawnSync("which", ["sqlite3"]).status === 0 ? false : "sqlite3 is not installed";
const skip = display || sqlite;

let folder, desktop;
const store = () => join(folder.home, "data", "tallowreach", "localstorage", "tallowreach_app_0.localstorage");
// With a busy timeout, as every client of a store that another process may be writing.
const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 5000", store(), query], {encoding: "utf8"}).trim();
// WebKit keeps each value as UTF-16LE.
const utf16 = (text) => Buffer.from(text, "utf16le").toString("hex").toUpperCase();
// Read while the web view runs, the store may be locked by its write of the moment: null then.
const value = (key) => {
  let hex;
  try {
    hex = sql(`select hex(value) from ItemTable where key = '${key}'`);
  } catch {
    return null;
  }
  return hex ? Buffer.from(hex, "hex").toString("utf16le") : null;
};
// The processes that hold the store open: the web view's own, which end after the desktop.
function holders(path) {
  const out = [];
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(path)) out.push(pid);
      } catch {
        // closed meanwhile
      }
    }
  }
  return out;
}

before(() => {
  folder = testFolder();
});

after(async () => {
  await desktop?.stop();
  await folder?.remove();
});

test("the page's local storage survives a restart of the desktop", {skip}, async () => {
  desktop = await startDesktop(folder);
  // The page marks its store once it has carried the former keys over.
  await eventually(() => existsSync(store()) && value("tr.storage.carried-over"), (v) => v === "1", {
    ms: 30000,
    what: "the page's store on disk",
  });
  await desktop.stop();
  await eventually(() => holders(store()), (p) => p.length === 0, {what: "the web view's processes ended"});

  const draft = JSON.stringify({text: "kept across the restart", base: "h1", at: 1});
  sql(`delete from ItemTable where key = 'tr.storage.carried-over'`);
  sql(`insert into ItemTable values ('eg.fileDraft:/work/a.txt', X'${utf16(draft)}')`);

  desktop = await startDesktop(folder);
  await eventually(() => value("tr.fileDraft:/work/a.txt"), (v) => v === draft, {
    ms: 30000,
    what: "the draft read back and kept under its own key",
  });
  assert.equal(value("tr.storage.carried-over"), "1");
});
