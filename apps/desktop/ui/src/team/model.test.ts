import {describe, expect, it} from "vitest";
import {
  Refresher,
  addedLine,
  backupStatus,
  byteSize,
  capitalised,
  hitPlace,
  librarySyncNotice,
  memberStatus,
  membersLine,
  openingLine,
  readPlace,
  teamSyncNotice,
} from "./model";
import type {Member, SyncResult} from "./model";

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
const failed: SyncResult = {ok: false, error: "connection refused"};

describe("member status", () => {
  it.each([
    [{this_device: true, last_error: "x", last_sync_at: "2026-03-20T11:00:00Z"}, "This computer", undefined],
    [{last_error: "timed out", last_sync_at: "2026-03-20T11:00:00Z"}, "Not reachable right now", "timed out"],
    [{last_sync_at: "2026-03-20T11:55:00Z"}, "Synced 5 min ago", undefined],
    [{last_sync_at: "not a time"}, "Not synced yet", undefined],
    [{}, "Not synced yet", undefined],
  ])("%j reads %s", (m, text, title) => expect(memberStatus(member(m), now)).toEqual({text, title}));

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
    [{collection: "docs", files: 1, skipped: [".env", "key.pem"]}, "Added docs: 1 files (2 skipped)"],
  ])("%j reads %s", (a, want) => expect(addedLine(a)).toBe(want));

  it.each([
    ["not a Tallowreach team invite", "Not a Tallowreach team invite"],
    ["élan", "Élan"],
    ["`x` is required", "`x` is required"],
    ["", ""],
  ])("%j shows as %j", (text, want) => expect(capitalised(text)).toBe(want));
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
