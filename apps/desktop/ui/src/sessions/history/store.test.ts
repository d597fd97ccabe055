import {describe, expect, it} from "vitest";
import type {HistoryEntry} from "../../host/types";
import {cachedEntries, createHistoryStore} from "./store";

const entry = (id: string, open = false): HistoryEntry => ({id, title: id, cwd: "/w", open, shell: false});

// A store whose reads wait for the test to answer them, with an in-memory cache.
function harness(cached: unknown = null) {
  const reads: {resolve: (entries: HistoryEntry[]) => void; reject: (e: unknown) => void}[] = [];
  const saved: HistoryEntry[][] = [];
  let changes = 0;
  const store = createHistoryStore(
    () => new Promise((resolve, reject) => reads.push({resolve: (entries) => resolve({entries}), reject})),
    {load: () => cached, save: (e) => saved.push(e)},
  );
  store.subscribe(() => changes++);
  return {store, reads, saved, changes: () => changes};
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const ids = (s: {entries: HistoryEntry[]}) => s.entries.map((e) => e.id);

describe("the history store", () => {
  it("shows the stored answer at once and replaces and stores it with the new one", async () => {
    const h = harness([entry("cached")]);
    expect(h.store.get()).toEqual({entries: [entry("cached")], loaded: false});
    h.store.load();
    h.reads[0].resolve([entry("fresh")]);
    await settle();
    expect(h.store.get()).toEqual({entries: [entry("fresh")], loaded: true});
    expect(h.saved).toEqual([[entry("fresh")]]);
  });

  it.each([
    ["a failed read keeps the cached list", [entry("cached")], ["cached"]],
    ["a failed read with nothing cached shows an empty list", null, []],
    ["an unreadable cache counts as empty", {entries: "x"}, []],
  ])("%s", async (_, cached, want) => {
    const h = harness(cached);
    h.store.load();
    h.reads[0].reject("the host is gone");
    await settle();
    expect(h.store.get()).toEqual({entries: want.map((id) => entry(id)), loaded: true});
    expect(h.saved).toEqual([]);
  });

  it("keeps what it shows when a later read fails", async () => {
    const h = harness();
    h.store.load();
    h.reads[0].resolve([entry("a")]);
    await settle();
    h.store.refresh();
    h.reads[1].reject("busy");
    await settle();
    expect(ids(h.store.get())).toEqual(["a"]);
  });

  it("joins a read on its way but a refresh starts a new one whose answer wins", async () => {
    const h = harness();
    h.store.load();
    h.store.load();
    expect(h.reads).toHaveLength(1);
    h.store.refresh();
    expect(h.reads).toHaveLength(2);
    h.reads[1].resolve([entry("new")]);
    await settle();
    h.reads[0].resolve([entry("old")]);
    await settle();
    expect(ids(h.store.get())).toEqual(["new"]);
    expect(h.saved).toEqual([[entry("new")]]);
  });

  it("reads again when the number of open sessions changes, not when it is noted again", () => {
    const h = harness();
    h.store.noteOpenCount(0);
    h.store.noteOpenCount(0);
    expect(h.reads).toHaveLength(0);
    h.store.noteOpenCount(2);
    h.store.noteOpenCount(2);
    expect(h.reads).toHaveLength(1);
    h.store.noteOpenCount(1);
    expect(h.reads).toHaveLength(2);
  });

  it("reads again when the host says the sessions changed, and only then", () => {
    const h = harness();
    h.store.sessionEvent({type: "status", id: "a", status: "ready", mode: "terminal"});
    h.store.sessionEvent({type: "title", id: "a", title: "t", title_source: "user"});
    expect(h.reads).toHaveLength(0);
    h.store.sessionEvent({type: "sessions_changed"});
    expect(h.reads).toHaveLength(1);
  });

  it("tells its listeners of each change and no more", async () => {
    const h = harness();
    h.store.load();
    h.reads[0].resolve([entry("a")]);
    await settle();
    expect(h.changes()).toBe(1);
    h.store.refresh();
    h.reads[1].reject("x");
    await settle();
    expect(h.changes()).toBe(1);
  });

  it("takes from a stored value only entries with an id and a title", () => {
    expect(cachedEntries([entry("a"), null, {id: 3, title: "x"}, {title: "no id"}, "a"])).toEqual([entry("a")]);
  });
});
