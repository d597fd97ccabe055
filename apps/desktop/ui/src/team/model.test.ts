import {describe, expect, it} from "vitest";
import {
  Refresher,
  addedLine,
  backupFolderOf,
  backupStatus,
  byteSize,
  capitalised,
  collectionLine,
  hitPlace,
  joinedSince,
  libraryLine,
  librarySyncNotice,
  memberStatus,
  membersLine,
  openingLine,
  readPlace,
  restoredNotice,
  teamSyncNotice,
} from "./model";
import type {Collection, Member, SyncResult} from "./model";

const now = Date.UTC(2026, 2, 20, 12, 0, 0);
const member = (m: Partial<Member>): Member => ({
  id: "m1",
  name: "Bob",
  role: "member",
  this_device: false,
  last_sync_at: null,
  last_error: null,
  ...m,
});
const ok = (received: number, collections = 0, library_error?: string): SyncResult => ({
  ok: true,
  report: {received, collections, ...(library_error ? {library_error} : {})},
});
// A result that also sent learnings and shared collections.
const sent = (received: number, sentLearnings: number, collections = 0, collections_sent = 0): SyncResult => ({
  ok: true,
  report: {received, sent: sentLearnings, collections, collections_sent},
});
const failed: SyncResult = {ok: false, error: "connection refused"};

describe("member status", () => {
  it.each([
    [{this_device: true, last_error: "x", last_sync_at: "2026-03-20T11:00:00Z"}, "This computer", undefined],
    [{last_error: "timed out", last_sync_at: "2026-03-20T11:00:00Z"}, "Not reachable right now", "timed out"],
    [{last_sync_at: "2026-03-20T11:55:00Z"}, "Synced 5 min ago", undefined],
    [{last_sync_at: "not a time"}, "Not synced yet", undefined],
    [{}, "Not synced yet", undefined],
  ])("%j reads %s", (m, text, title) => expect(memberStatus(member(m), now)).toEqual({text, title}));

  it("on the phone this device is the computer it is paired with", () => {
    expect(memberStatus(member({this_device: true}), now, true)).toEqual({text: "Your computer"});
    expect(memberStatus(member({last_sync_at: "2026-03-20T11:55:00Z"}), now, true)).toEqual({text: "Synced 5 min ago"});
  });

  it.each([
    [1, "admin", "1 member · you're an admin"],
    [2, "member", "2 members · you're a member"],
  ] as const)("%i members as %s", (n, role, want) =>
    expect(membersLine({role, members: Array.from({length: n}, (_, i) => member({id: String(i)}))})).toBe(want),
  );
});

describe("sync results", () => {
  it.each([
    [[], "No teammates yet. Invite someone to start sharing.", false],
    [[failed, failed], "Couldn't reach any teammate. They sync when you're both online.", true],
    [[failed, ok(1)], "Synced · 1 new learning", false],
    [[ok(2), ok(3, 0, "the library is locked")], "Synced · 5 new learnings", false],
    [[ok(0)], "Synced · 0 new learnings", false],
  ])("team sync of %j", (results, text, error) => expect(teamSyncNotice(results)).toEqual({text, error}));

  // What was sent is said too, so a sync that only gave is not "0 new".
  it.each([
    [[sent(0, 1)], "Synced · 1 learning sent"],
    [[sent(0, 2), sent(0, 1)], "Synced · 3 learnings sent"],
    [[sent(2, 1), failed], "Synced · 2 new learnings · 1 learning sent"],
  ])("team sync that sent, %j", (results, text) => expect(teamSyncNotice(results)).toEqual({text, error: false}));

  it.each([
    [[sent(0, 0, 0, 1)], "Synced · 1 collection shared"],
    [[sent(0, 0, 0, 1), sent(0, 0, 0, 1)], "Synced · 2 collections shared"],
    [[sent(0, 0, 1, 2)], "Synced · 1 collection updated · 2 collections shared"],
  ])("library sync that shared, %j", (results, text) => expect(librarySyncNotice(results)).toEqual({text, error: false}));

  it.each([
    [[], "Synced · 0 collections updated", false],
    [[failed, ok(4, 2, "the library is locked")], "Couldn't reach any teammate. The library syncs when you're both online.", true],
    [[failed, ok(0, 1)], "Synced · 1 collection updated", false],
    [[ok(0, 2), ok(0, 1, "the library is locked")], "Synced · 3 collections updated", false],
  ])("library sync of %j", (results, text, error) => expect(librarySyncNotice(results)).toEqual({text, error}));
});

describe("backup status", () => {
  it.each([
    [null, "Off. Back up to a folder your cloud drive syncs; it's encrypted on this computer first."],
    [{dir: "~/Nextcloud", last_at: "2026-03-20T12:00:00Z", last_error: "disk full"}, "Last backup failed: disk full"],
    [{dir: "~/Nextcloud", last_at: "2026-03-20T10:00:00Z", last_error: null}, "To ~/Nextcloud · last 2 h ago"],
    [{dir: "~/Nextcloud", last_at: null, last_error: null}, "To ~/Nextcloud"],
  ])("%j reads %s", (b, want) => expect(backupStatus(b, now)).toBe(want));
});

describe("library texts", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024 - 1, "1024.0 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 * 1024 + 104858, "5.1 MB"],
  ])("%i bytes read %s", (n, want) => expect(byteSize(n)).toBe(want));

  it.each([
    [{collection: "docs", path: "a/b.md", start_line: 3, end_line: 9, snippet: ""}, "docs/a/b.md:3-9"],
    [{collection: "docs", path: "logo.svg", start_line: 0, end_line: 0, snippet: ""}, "docs/logo.svg"],
  ])("a hit reads %s", (h, want) => expect(hitPlace(h)).toBe(want));

  it.each([
    [{collection: "docs", path: "logo.svg", start_line: 0, end_line: 0, snippet: ""}, 1],
    [{collection: "docs", path: "a.md", start_line: 1967, end_line: 2000, snippet: ""}, 1],
    [{collection: "docs", path: "a.md", start_line: 1973, end_line: 2012, snippet: ""}, 1973],
  ])("a hit at %j opens its file at line %d", (h, want) => expect(openingLine(h)).toBe(want));

  it.each([
    [1, 3, 3, "docs/a.md"],
    [1, 1, 0, "docs/a.md"],
    [1, 2000, 2500, "docs/a.md:1-2000 of 2500 lines"],
    [1973, 2500, 2500, "docs/a.md:1973-2500 of 2500 lines"],
  ])("an opened file of lines %d-%d of %d reads %s", (start, end, total, want) =>
    expect(readPlace({collection: "docs", path: "a.md", start_line: start, end_line: end, total_lines: total, text: ""})).toBe(want),
  );

  it.each([
    [{collection: "docs", files: 3, skipped: []}, "Added docs: 3 files"],
    [{collection: "docs", files: 1, skipped: [".env", "key.pem"]}, "Added docs: 1 file (2 skipped)"],
  ])("%j reads %s", (a, want) => expect(addedLine(a)).toBe(want));

  const docs: Collection = {id: "docs", title: "Docs", files: 1, bytes: 10, author: "Ann", pending: true};
  it.each([
    [[docs], 1, "1 collection · 1 searchable chunk", "1 file · 10 B · by Ann · not shared yet"],
    [[docs, {...docs, id: "b"}], 7, "2 collections · 7 searchable chunks", "1 file · 10 B · by Ann · not shared yet"],
    [[{...docs, files: 2, pending: false}], 0, "1 collection · 0 searchable chunks", "2 files · 10 B · by Ann"],
  ])("a library of %j with %i chunks", (collections, chunks, line, first) => {
    expect(libraryLine({collections, chunks})).toBe(line);
    expect(collectionLine(collections[0])).toBe(first);
  });

  it.each([
    ["not a Tallowreach team invite", "Not a Tallowreach team invite"],
    ["élan", "Élan"],
    ["`x` is required", "`x` is required"],
    ["", ""],
  ])("%j shows as %j", (text, want) => expect(capitalised(text)).toBe(want));
});

describe("restore and invites", () => {
  const report = {team: "t1", learnings: 1, file: "/h/Nextcloud/Tallowreach backups/web-t1/20261230T110028.123Z-t1.trbackup"};
  it.each([
    [
      {...report, new_team: true},
      null,
      "Restored 1 learning into a new team Web with you as its admin. Invite your teammates again. Backup is off on this computer: " +
        "turn it on again under Backup; the new team has a new recovery key. The team library starts empty: add its folders again.",
    ],
    [{...report, new_team: false, learnings: 3}, null, "Restored 3 learnings into Web. Backup is off on this computer: turn it on again under Backup."],
    [{...report, new_team: false, learnings: 0}, {dir: "/h/Nextcloud", last_at: null, last_error: null}, "Restored 0 learnings into Web."],
  ])("%j with backup %j says what came back and what to turn on", (r, backup, text) =>
    expect(restoredNotice(r, {name: "Web", backup})).toEqual({text, error: false}),
  );

  it.each([
    [report.file, "/h/Nextcloud"],
    ["/h/Nextcloud/web.trbackup", undefined],
    ["/h/Tallowreach backups/x.trbackup", undefined],
  ])("the backup folder of %s is %s", (file, want) => expect(backupFolderOf(file)).toBe(want));

  it("a member not there when the invite was made is the one who joined with it", () => {
    const me = member({id: "a", this_device: true});
    const bob = member({id: "b", name: "Bob"});
    expect(joinedSince(new Set(["a"]), [me])).toBeUndefined();
    expect(joinedSince(new Set(["a"]), [me, bob])?.name).toBe("Bob");
    expect(joinedSince(new Set(["a", "b"]), [me, bob])).toBeUndefined();
  });
});

// A read the test answers when it likes.
function pending() {
  const calls: ((v: number) => void)[] = [];
  const read = () => new Promise<number>((resolve) => calls.push(resolve));
  return {calls, read};
}

describe("refresher", () => {
  it("skips a tick while a read runs, and reads again after it", async () => {
    const {calls, read} = pending();
    const seen: number[] = [];
    const r = new Refresher(read, (v) => seen.push(v), () => undefined);
    const first = r.tick();
    expect(first).not.toBeNull();
    expect(r.tick()).toBeNull();
    expect(calls.length).toBe(1);
    calls[0](1);
    await first;
    const second = r.tick();
    expect(calls.length).toBe(2);
    calls[1](2);
    await second;
    expect(seen).toEqual([1, 2]);
  });

  it("reads once more after the running read when an action asks, however often it asks", async () => {
    const {calls, read} = pending();
    const seen: number[] = [];
    const r = new Refresher(read, (v) => seen.push(v), () => undefined);
    void r.tick();
    const a = r.now();
    const b = r.now();
    expect(calls.length).toBe(1);
    calls[0](1);
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls.length).toBe(2);
    expect(r.tick()).toBeNull();
    calls[1](2);
    await Promise.all([a, b]);
    expect(seen).toEqual([1, 2]);
  });

  it("hands a failing read to its handler and reads again on the next tick", async () => {
    let n = 0;
    const errors: unknown[] = [];
    const r = new Refresher(
      () => (++n === 1 ? Promise.reject(new Error("teams are not available")) : Promise.resolve(n)),
      () => undefined,
      (e) => errors.push(e),
    );
    await r.tick();
    expect(errors).toHaveLength(1);
    await r.tick();
    expect(n).toBe(2);
  });
});
