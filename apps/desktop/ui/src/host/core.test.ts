import {afterEach, describe, expect, it} from "vitest";
import {bridgeTransport, host, postAction, resetHostForTests} from "./core";
import type {PageEnv} from "./core";

interface Sent {
  url: string;
  init: RequestInit;
}

function env(over: Partial<PageEnv>, replies: Array<{status: number; body: unknown}> = []): PageEnv & {sent: Sent[]} {
  const sent: Sent[] = [];
  const fetchStub = (async (url: string, init: RequestInit) => {
    sent.push({url, init});
    const r = replies.shift() ?? {status: 200, body: {ok: true, value: null}};
    const text = typeof r.body === "string" ? r.body : JSON.stringify(r.body);
    return new Response(text, {status: r.status});
  }) as unknown as typeof fetch;
  return {shell: null, pathname: "/", search: "", fetch: fetchStub, EventSource: null, tokenMeta: null, sent, ...over};
}

const header = (s: Sent, name: string) => (s.init.headers as Record<string, string>)[name];

afterEach(() => resetHostForTests());

describe("postAction", () => {
  it("sends the page's token, or an empty one without the element", async () => {
    for (const [meta, want] of [
      ["abc123", "abc123"],
      [null, ""],
      ["", ""],
    ] as const) {
      const e = env({tokenMeta: meta}, [{status: 200, body: {ok: true, value: {tasks: []}}}]);
      await expect(postAction(e, "today", {count: 20})).resolves.toEqual({tasks: []});
      expect(e.sent[0].url).toBe("/api/today");
      expect(header(e.sent[0], "x-tr-token")).toBe(want);
      expect(header(e.sent[0], "content-type")).toBe("application/json");
      expect(JSON.parse(e.sent[0].init.body as string)).toEqual({count: 20});
    }
  });

  it.each([
    [403, {ok: false}, "request failed (403)"],
    [500, "not json", "request failed (500)"],
    [400, {ok: false, error: "no goal g1"}, "no goal g1"],
    [403, {ok: false, error: ""}, "request failed (403)"],
  ])("status %i with %j fails with %j", async (status, body, text) => {
    const e = env({}, [{status, body}]);
    await expect(postAction(e, "goals", {})).rejects.toBe(text);
  });
});

describe("the bridge transport", () => {
  it("calls POST /invoke/<command> with the token of the page's address", async () => {
    const e = env({pathname: "/page/index.html", search: "?token=tok-1234567890abcdef"}, [
      {status: 200, body: {ok: true, value: {sessions: []}}},
      {status: 200, body: {ok: false, error: "Command nope not found"}},
    ]);
    const t = bridgeTransport(e);
    await expect(t.invoke("session", {name: "list", args: {}})).resolves.toEqual({sessions: []});
    expect(e.sent[0].url).toBe("/invoke/session");
    expect(header(e.sent[0], "x-tr-token")).toBe("tok-1234567890abcdef");
    expect(JSON.parse(e.sent[0].init.body as string)).toEqual({name: "list", args: {}});
    await expect(t.invoke("nope", {})).rejects.toBe("Command nope not found");
  });

  it("reads events from one stream with the token and hands them to each listener", async () => {
    const sources: FakeSource[] = [];
    class FakeSource {
      handlers = new Map<string, (m: MessageEvent) => void>();
      constructor(public url: string) {
        sources.push(this);
      }
      addEventListener(name: string, fn: (m: MessageEvent) => void) {
        this.handlers.set(name, fn);
      }
      emit(name: string, data: string) {
        this.handlers.get(name)?.({data} as MessageEvent);
      }
    }
    const e = env({
      pathname: "/page/index.html",
      search: "?token=a b",
      EventSource: FakeSource as unknown as PageEnv["EventSource"],
    });
    const t = bridgeTransport(e);
    const got: unknown[] = [];
    const stop = await t.listen("session", (ev) => got.push(["one", ev.payload]));
    await t.listen("session", (ev) => got.push(["two", ev.payload]));
    await t.listen("menu", (ev) => got.push(["menu", ev.payload]));
    expect(sources.length).toBe(1);
    expect(sources[0].url).toBe("/events?token=a%20b");
    sources[0].emit("session", '{"type":"sessions_changed"}');
    stop();
    sources[0].emit("session", '{"type":"pty_reset","id":"s1"}');
    sources[0].emit("menu", '"session:new"');
    expect(got).toEqual([
      ["one", {type: "sessions_changed"}],
      ["two", {type: "sessions_changed"}],
      ["two", {type: "pty_reset", id: "s1"}],
      ["menu", "session:new"],
    ]);
  });
});

describe("host", () => {
  it("uses the shell's bridge object, else the test bridge under /page/, else none", async () => {
    const calls: unknown[] = [];
    const shell = {
      invoke: async (name: string, args?: unknown) => {
        calls.push([name, args]);
        return "from shell";
      },
      listen: async () => async () => undefined,
    };
    const inShell = host(env({shell, pathname: "/page/index.html"}));
    await expect(inShell!.invoke("usage", {})).resolves.toBe("from shell");
    expect(calls).toEqual([["usage", {}]]);
    resetHostForTests();
    expect(host(env({pathname: "/page/index.html"}))).not.toBeNull();
    resetHostForTests();
    expect(host(env({pathname: "/index.html"}))).toBeNull();
  });
});
