import {describe, expect, it} from "vitest";
import {UsageQueue, endpointOrigin, kindOf} from "./usage";
import type {UsageEnv} from "./usage";
import type {KeyValueStore} from "./storage";
import {memoryStore} from "./testStore";

const broken = {
  getItem: () => {
    throw new Error("storage is off");
  },
  setItem: () => {
    throw new Error("storage is off");
  },
} as unknown as KeyValueStore;

// A window whose timers run when told and whose posts are kept.
function fakeEnv(over: Partial<UsageEnv> = {}) {
  const timers: {fn: () => void; ms: number}[] = [];
  const posts: {url: string; body: unknown}[] = [];
  const hidden: (() => void)[] = [];
  const env: UsageEnv = {
    port: "",
    endpoint: "https://collect.example",
    store: memoryStore(),
    post: (url, body) => {
      posts.push({url, body: JSON.parse(body)});
      return Promise.resolve();
    },
    later: (fn, ms) => void timers.push({fn, ms}),
    onHidden: (fn) => void hidden.push(fn),
    randomBytes: (n) => Uint8Array.from({length: n}, (_, i) => i * 17),
    ...over,
  };
  const runTimers = () => timers.splice(0).forEach((t) => t.fn());
  const hide = () => hidden.forEach((fn) => fn());
  return {env, timers, posts, runTimers, hide};
}

describe("UsageQueue", () => {
  it("posts the queued hits in one batch five seconds after the first", () => {
    const f = fakeEnv();
    const q = new UsageQueue("ios", f.env);
    q.record("pwa_opened", {display: "installed"});
    q.record("tab_viewed", {tab: "memory"});
    q.record("message_sent");
    expect(f.timers.map((t) => t.ms)).toEqual([5000]);
    expect(f.posts).toEqual([]);
    f.runTimers();
    const uid = "00112233445566778899aabbccddeeff";
    expect(f.posts).toEqual([
      {
        url: "https://collect.example/collect/batch",
        body: {
          sid: "emberglade-pwa",
          hits: [
            {e: "pwa_opened", ep: '{"display":"installed"}', eg: "ios", uid},
            {e: "tab_viewed", ep: '{"tab":"memory"}', eg: "ios", uid},
            {e: "message_sent", ep: "{}", eg: "ios", uid},
          ],
        },
      },
    ]);
    // The install id was stored, and the next batch waits for a hit of its own.
    expect(f.env.store?.getItem("tr.usage.id")).toBe(uid);
    q.record("tab_viewed", {tab: "session"});
    expect(f.timers).toHaveLength(1);
  });

  it("flushes at once when the page is hidden and sends nothing for an empty queue", () => {
    const f = fakeEnv();
    const q = new UsageQueue("android", f.env);
    f.hide();
    expect(f.posts).toEqual([]);
    q.record("tab_viewed", {tab: "apps"});
    f.hide();
    expect(f.posts).toHaveLength(1);
    expect((f.posts[0].body as {hits: {eg: string}[]}).hits[0].eg).toBe("android");
    f.runTimers();
    expect(f.posts).toHaveLength(1);
  });

  it("keeps at most 50 hits between flushes", () => {
    const f = fakeEnv();
    const q = new UsageQueue("ios", f.env);
    for (let i = 0; i < 60; i++) q.record("tab_viewed", {tab: String(i)});
    f.runTimers();
    const hits = (f.posts[0].body as {hits: {ep: string}[]}).hits;
    expect(hits).toHaveLength(50);
    expect(hits.at(-1)?.ep).toBe('{"tab":"49"}');
  });

  it.each([
    ["a development server's port", {port: "5173"}],
    ["no endpoint", {endpoint: null}],
  ])("records nothing with %s", (_, over) => {
    const f = fakeEnv(over as Partial<UsageEnv>);
    const q = new UsageQueue("ios", f.env);
    q.record("pwa_opened");
    f.hide();
    f.runTimers();
    expect(f.posts).toEqual([]);
    expect(f.timers).toEqual([]);
  });

  it.each([
    ["a stored id", memoryStore({"tr.usage.id": "ffffffffffffffffffffffffffffffff"}), "ffffffffffffffffffffffffffffffff"],
    ["a malformed stored id", memoryStore({"tr.usage.id": "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"}), "00112233445566778899aabbccddeeff"],
    ["failing storage", broken, undefined],
    ["no storage", null, undefined],
  ])("gives the hit the install id of %s", (_, store, uid) => {
    const f = fakeEnv({store});
    new UsageQueue("ios", f.env).record("pwa_opened");
    f.hide();
    expect((f.posts[0].body as {hits: {uid?: string}[]}).hits[0].uid).toBe(uid);
  });

  it("reads the stored install id once for all its hits", () => {
    const kept = memoryStore({"tr.usage.id": "ffffffffffffffffffffffffffffffff"});
    let reads = 0;
    const store = {...kept, getItem: (key: string) => (reads++, kept.getItem(key))} as KeyValueStore;
    const f = fakeEnv({store});
    const q = new UsageQueue("ios", f.env);
    for (const tab of ["memory", "team", "files"]) q.record("tab_viewed", {tab});
    f.hide();
    expect(reads).toBe(1);
    expect((f.posts[0].body as {hits: {uid?: string}[]}).hits.map((h) => h.uid)).toEqual(Array(3).fill("ffffffffffffffffffffffffffffffff"));
  });

  it("drops the hits of a send that fails", async () => {
    let calls = 0;
    const f = fakeEnv({
      post: () => {
        calls++;
        return Promise.reject(new Error("offline"));
      },
    });
    const q = new UsageQueue("ios", f.env);
    q.record("pwa_opened");
    f.hide();
    await Promise.resolve();
    f.hide();
    expect(calls).toBe(1);
  });
});

describe("endpointOrigin", () => {
  it.each([
    ["https://collect.example/some/path", "https://collect.example"],
    [" https://collect.example:8443 ", "https://collect.example:8443"],
    ["http://127.0.0.1:9", "http://127.0.0.1:9"],
    ["http://localhost:9/", "http://localhost:9"],
    ["http://[::1]:9", "http://[::1]:9"],
    ["http://collect.example", null],
    ["https://user:pw@collect.example", null],
    ["ftp://collect.example", null],
    ["not a url", null],
    ["", null],
    [null, null],
  ])("%s names %s", (text, origin) => {
    expect(endpointOrigin(text)).toBe(origin);
  });
});

describe("kindOf", () => {
  it.each([
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8)", "android"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "ios"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "ios"],
  ])("%s is %s", (ua, kind) => {
    expect(kindOf(ua)).toBe(kind);
  });
});
