import {describe, expect, it} from "vitest";
import type {HistoryEntry, Session} from "../host/types";
import {
  ListReads,
  afterRead,
  banner,
  cachedActive,
  cachedList,
  closeOne,
  computerName,
  folderChoices,
  hold,
  keepActive,
  keepList,
  linkTexts,
  mainContent,
  otherAgents,
  readLink,
  restoreTabs,
  runningTest,
  screenFontSize,
  screenText,
  sessionViews,
  sheetEntries,
  takePairCode,
  testBanner,
} from "./model";
import type {Run} from "../microbrowser/model";
import type {LinkName, Tab} from "./model";
import {memoryStore} from "../host/testStore";

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id,
  title: id,
  title_source: "auto",
  cwd: "/w",
  mode: "chat",
  status: "ready",
  agent: true,
  shell: false,
  ...extra,
});

describe("link texts", () => {
  it.each<[LinkName, string, string, string]>([
    ["connected", "On desk", "", ""],
    ["connecting", "Connecting…", "Connecting to desk…", ""],
    ["waking", "Waking your computer…", "Waking desk…", "It looks asleep. Your phone is waking it."],
    [
      "app_closed",
      "Tallowreach is closed on your computer",
      "Tallowreach isn't open on desk",
      "Open Tallowreach on your computer. Your phone connects by itself as soon as it's running.",
    ],
    ["offline", "Can't reach your computer", "Can't reach desk", "It may be asleep on battery, turned off, or offline. Your phone keeps trying."],
    ["unpaired", "Not paired", "This phone was removed from desk", "Pair again to continue."],
  ])("%s", (state, short, title, detail) => {
    expect(linkTexts(state, "desk")).toEqual({short, title, detail});
  });

  it.each([
    [{state: "offline", mac: "laptop"}, {paired: true, mac: {id: "1", name: "desk"}, macs: []}, "laptop"],
    [{state: "offline"}, {paired: true, mac: {id: "1", name: "desk"}, macs: []}, "desk"],
    [{state: "offline", mac: ""}, null, "your computer"],
    [null, {paired: false, mac: null, macs: []}, "your computer"],
  ] as const)("the link %j with the status %j names %j", (link, status, name) => {
    expect(computerName(link as never, status as never)).toBe(name);
  });

  it("reads only the link states the host reports", () => {
    expect(readLink({state: "waking", mac: "desk"})?.state).toBe("waking");
    expect(readLink({state: "asleep"})).toBeNull();
    expect(readLink(null)).toBeNull();
  });
});

describe("the link banner", () => {
  const at = (state: LinkName, since: number) => ({link: {state}, since});
  it.each<[LinkName, number, boolean, number, boolean, number | null]>([
    // A connecting state shows only once it has lasted 1500 ms, list or not.
    ["connecting", 0, false, 1499, false, 1500],
    ["connecting", 0, false, 1500, true, null],
    ["waking", 0, true, 1000, false, 1500],
    ["waking", 0, true, 1600, true, null],
    // Without a known list only connecting shows.
    ["waking", 0, false, 5000, false, null],
    ["offline", 0, false, 5000, false, null],
    // The other states show at once with a known list.
    ["offline", 0, true, 0, true, null],
    ["app_closed", 0, true, 0, true, null],
    ["connected", 0, true, 9000, false, null],
    ["unpaired", 0, true, 9000, false, null],
  ])("%s since %d, list known %s, at %d: shown %s", (state, since, known, now, shown, when) => {
    expect(banner(at(state, since), known, now)).toEqual({shown, at: when});
  });

  it("a state reported again keeps its start, another one starts anew", () => {
    const first = hold(null, {state: "connecting"}, 100);
    expect(hold(first, {state: "connecting", mac: "desk"}, 900).since).toBe(100);
    expect(hold(first, {state: "connecting"}, 900)).toBe(first);
    expect(hold(first, {state: "connected"}, 900).since).toBe(900);
  });

  it("a connecting state that ends within 1500 ms never shows the banner", () => {
    let held = hold(null, {state: "connecting"}, 0);
    expect(banner(held, true, 1000).shown).toBe(false);
    held = hold(held, {state: "connected"}, 1400);
    expect(banner(held, true, 1600).shown).toBe(false);
  });
});

describe("list reads", () => {
  function setup() {
    let now = 0;
    const pending: (() => void)[] = [];
    let reads = 0;
    let refreshes = 0;
    const answers: number[] = [];
    const reader = new ListReads(
      () => {
        reads++;
        const n = reads;
        return new Promise<number>((r) => pending.push(() => r(n)));
      },
      {answer: (n) => answers.push(n), failed: () => undefined, refreshed: () => refreshes++},
      () => now,
    );
    const settle = async () => {
      pending.shift()?.();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return {reader, settle, answers, tick: (ms: number) => (now += ms), reads: () => reads, refreshes: () => refreshes};
  }

  it("rapid refreshes within 1500 ms read the list once", async () => {
    const t = setup();
    t.reader.refresh();
    await t.settle();
    for (const ms of [100, 400, 900]) {
      t.tick(ms);
      t.reader.refresh();
      await t.settle();
    }
    expect([t.reads(), t.refreshes()]).toEqual([1, 1]);
    t.tick(200);
    t.reader.refresh();
    expect([t.reads(), t.refreshes()]).toEqual([2, 2]);
  });

  it("a resync refreshes at once, inside the 1500 ms", async () => {
    const t = setup();
    t.reader.refresh();
    await t.settle();
    t.tick(10);
    t.reader.resync();
    expect([t.reads(), t.refreshes()]).toEqual([2, 2]);
  });

  it("one read runs at a time and the reads asked for meanwhile run once after it", async () => {
    const t = setup();
    t.reader.read();
    t.reader.read();
    t.reader.read();
    expect(t.reads()).toBe(1);
    await t.settle();
    expect(t.reads()).toBe(2);
    await t.settle();
    expect(t.reads()).toBe(2);
  });

  it("a failed read is reported and does not stop the next", async () => {
    let n = 0;
    const seen: string[] = [];
    const reader = new ListReads(() => (++n === 1 ? Promise.reject(new Error("gone")) : Promise.resolve(n)), {
      answer: (v) => seen.push(`list ${v}`),
      failed: (e) => seen.push(String(e)),
      refreshed: () => undefined,
    });
    reader.read();
    reader.read();
    for (let i = 0; i < 8; i++) await Promise.resolve();
    expect(seen).toEqual(["Error: gone", "list 2"]);
  });

  it("once stopped it reads nothing more and drops an answer still on its way", async () => {
    const t = setup();
    t.reader.read();
    t.reader.read();
    t.reader.stop();
    await t.settle();
    t.reader.read();
    t.reader.refresh();
    expect([t.reads(), t.answers]).toEqual([1, []]);
    // Started again (the same screen shown again), it reads as before.
    t.reader.start();
    t.reader.read();
    await t.settle();
    expect([t.reads(), t.answers]).toEqual([2, [2]]);
  });
});

describe("the active session after a read", () => {
  const list = [session("a"), session("b")];
  it.each([
    [list, "b", "b", false],
    // Closed on the computer: the first one, with the notice.
    [list, "gone", "a", true],
    [[], "gone", null, true],
    // None active: the first one, without a notice.
    [list, null, "a", false],
    [[], null, null, false],
  ])("of %j with %j active: %j, closed %s", (l, active, next, closed) => {
    expect(afterRead(l as Session[], active as string | null)).toEqual({active: next, closed});
  });
});

describe("what the phone keeps per computer", () => {
  it("keeps each computer's list under its own id, never showing another's", () => {
    const store = memoryStore();
    keepList("desk", [session("a")], store);
    keepList("laptop", [session("b")], store);
    expect(cachedList("desk", store)?.map((s) => s.id)).toEqual(["a"]);
    expect(cachedList("laptop", store)?.map((s) => s.id)).toEqual(["b"]);
    expect(cachedList("other", store)).toBeNull();
  });

  it("reads a list without a computer only from the bare key", () => {
    const store = memoryStore({"tr.phone.list": JSON.stringify([session("x")])});
    expect(cachedList(null, store)?.map((s) => s.id)).toEqual(["x"]);
    expect(cachedList("desk", store)).toBeNull();
  });

  it("ignores a damaged list", () => {
    expect(cachedList("desk", memoryStore({"tr.phone.list.desk": "{not json"}))).toBeNull();
    expect(cachedList("desk", memoryStore({"tr.phone.list.desk": '{"a":1}'}))).toBeNull();
  });

  it("keeps the active session per computer, reading the bare key as a fallback", () => {
    const store = memoryStore({"tr.phone.active": "old"});
    expect(cachedActive("desk", store)).toBe("old");
    keepActive("desk", "a", store);
    keepActive("laptop", "b", store);
    expect([cachedActive("desk", store), cachedActive("laptop", store)]).toEqual(["a", "b"]);
    keepActive("desk", null, store);
    expect(store.data.has("tr.phone.active.desk")).toBe(false);
  });
});

describe("the handed-over pairing code", () => {
  it("is removed from session storage as it is read, and written nowhere", () => {
    const session = memoryStore({"tr.phone.pairCode": " tr1.abc \n"});
    expect(takePairCode(session)).toBe("tr1.abc");
    expect(session.data.size).toBe(0);
    expect(takePairCode(session)).toBeNull();
  });

  it("a blank code counts as none and is removed too", () => {
    const session = memoryStore({"tr.phone.pairCode": "  "});
    expect(takePairCode(session)).toBeNull();
    expect(session.data.size).toBe(0);
  });
});

describe("session views", () => {
  it.each([
    [{shell: true}, ["terminal", "files"]],
    [{shell: true, cli_agent: {engine: "codex"}}, ["chat", "terminal", "files"]],
    [{mode: "terminal"}, ["chat", "terminal", "files"]],
    [{mode: "chat"}, ["chat", "files"]],
  ])("%j offers %j", (extra, views) => {
    expect(sessionViews({...session("a"), ...(extra as Partial<Session>)})).toEqual(views);
  });
});

describe("the read-only terminal", () => {
  it("drops the blanks that end lines and the screen", () => {
    expect(screenText("$ ls   \nfile  \t\n\n   \n")).toBe("$ ls\nfile");
    expect(screenText("  indented")).toBe("  indented");
  });

  it.each([
    [null, 80, 12],
    [390, 80, (390 - 24) / (80 * 0.602)],
    [2000, 80, 12],
    [200, 120, 7.5],
    [390, 0, 12],
  ])("%s px wide with %d columns: %d px", (width, cols, px) => {
    expect(screenFontSize(width, cols)).toBeCloseTo(px, 6);
  });
});

describe("what the Sessions tab shows", () => {
  const two = [session("a"), session("b")];
  it.each([
    // A known session shows whatever the link, from the phone's copy first.
    [two, "a", "offline", "session"],
    [two, "b", "connected", "session"],
    [two, "new", "connected", "opening"],
    [[], null, "connected", "empty"],
    [null, null, "connected", "loading"],
    [null, "a", "connecting", "loading"],
    [[], null, "connecting", "loading"],
    // Not connected and nothing to show: the link screen says why.
    [two, "new", "offline", "link"],
    [[], null, "app_closed", "link"],
    [null, null, "waking", "link"],
  ])("%j with %j active while %s: %s", (list, active, state, shows) => {
    expect(mainContent(list as Session[] | null, active as string | null, state as LinkName)).toBe(shows);
  });
});

describe("the sheets", () => {
  const past = (id: string, cwd: string, extra: Partial<HistoryEntry> = {}): HistoryEntry => ({
    id,
    title: id,
    cwd,
    open: false,
    shell: false,
    ...extra,
  });

  it("lists the open sessions with their history's activity and preview, then the closed ones", () => {
    const list = [session("a", {cwd: "/w/a", status: "busy"}), session("b", {cwd: "/w/b"})];
    const history = [past("c", "/w/c"), past("a", "/w/a", {open: true, last_active: 50, preview: "fixing"})];
    const {open, past: closed} = sheetEntries(list, history);
    expect(open.map((e) => [e.id, e.status, e.last_active, e.preview])).toEqual([
      ["a", "busy", 50, "fixing"],
      ["b", "ready", null, null],
    ]);
    expect(closed.map((e) => e.id)).toEqual(["c"]);
  });

  it("offers the open sessions' folders first, then the history's, each once", () => {
    const list = [session("a", {cwd: "/w/b"}), session("b", {cwd: "/w/a"}), session("c", {cwd: "/w/b"})];
    expect(folderChoices(list, [past("x", "/w/c"), past("y", "/w/a"), past("z", "")])).toEqual(["/w/b", "/w/a", "/w/c"]);
  });

  it.each([
    [[{id: "antigravity", label: "Antigravity", installed: true}, {id: "codex", label: "Codex", installed: false}], true, ["codex"]],
    [[{id: "antigravity", label: "Antigravity", installed: false}, {id: "codex", label: "Codex", installed: true}], false, ["antigravity", "codex"]],
    [[], false, []],
  ])("engines %j: Antigravity above %s, others %j", (engines, above, others) => {
    const r = otherAgents(engines);
    expect([r.antigravity, r.others.map((e) => e.id)]).toEqual([above, others]);
  });

  it.each([
    ["b", "b", ["a", "c"], "a"],
    ["b", "c", ["a", "c"], "c"],
    ["a", "a", ["b", "c"], "b"],
  ])("closing %s with %s active leaves %j with %s active", (id, active, left, next) => {
    const r = closeOne([session("a"), session("b"), session("c")], active, id);
    expect([r.list.map((s) => s.id), r.active]).toEqual([left, next]);
  });

  it("closing the last session leaves none active", () => {
    expect(closeOne([session("a")], "a", "a")).toEqual({list: [], active: null});
  });
});

describe("the tab restored at start", () => {
  it.each([
    ["projects", null, "projects", null],
    ["browser", "team", "browser", "team"],
    ["apps", "team", "apps", "team"],
    ["files", null, "session", null],
    ["memory", null, "apps", "memory"],
    ["settings", "team", "apps", "settings"],
    ["schedule", null, "apps", "schedule"],
    ["usage", "usage", "session", "usage"],
    ["session", "usage", "session", "usage"],
    ["nonsense", "nonsense", "session", null],
    [null, null, "session", null],
  ])("tab %j with app %j: %s, %j", (tab, app, t, a) => {
    expect(restoreTabs(tab, app)).toEqual({tab: t, app: a});
  });
});

describe("the running test", () => {
  const run = (name: string, done: boolean): Run => ({
    run_id: name,
    name,
    base_url: "http://127.0.0.1:5173",
    steps: [],
    frame: null,
    url: null,
    done,
    passed: done,
  });
  it.each<[string, Run[], Tab, string | null, boolean]>([
    ["no runs", [], "session", null, false],
    ["the last run still going", [run("old", true), run("login", false)], "session", "Running test login", true],
    ["the same, on the Browser tab", [run("login", false)], "browser", null, true],
    ["the same, on Apps", [run("login", false)], "apps", "Running test login", true],
    ["an earlier run unfinished, the last one done", [run("stuck", false), run("login", true)], "projects", null, false],
  ])("%s: banner %j, dot %s", (_, runs, tab, shown, dot) => {
    expect(testBanner(runs, tab)).toBe(shown);
    expect(runningTest(runs) !== null).toBe(dot);
  });
});
