import {afterEach, beforeEach, describe, expect, it, vi} from "vitest";
import {createSearch} from "./search";
import type {SearchAnswer, SearchState} from "./search";

const hit = (id: string) => ({id, title: id, cwd: "/w", snippet: id, start: 0, len: 1, source: "title"});

// A search whose host calls are recorded and answered by the test.
function harness() {
  const calls: {query: string; resolve: (a: SearchAnswer) => void; reject: (e: unknown) => void}[] = [];
  const states: SearchState[] = [];
  const search = createSearch(
    (query) => new Promise<SearchAnswer>((resolve, reject) => calls.push({query, resolve, reject})),
    (s) => states.push(s),
  );
  return {calls, states, search, last: () => search.state()};
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("search inside past chats", () => {
  it("sends the trimmed query once, 200 ms after the last change", async () => {
    const h = harness();
    h.search.set("z");
    vi.advanceTimersByTime(150);
    h.search.set("ze");
    vi.advanceTimersByTime(199);
    expect(h.calls).toEqual([]);
    expect(h.last().searching).toBe(true);
    h.search.set(" ze ");
    vi.advanceTimersByTime(1);
    expect(h.calls.map((c) => c.query)).toEqual(["ze"]);
    h.calls[0].resolve({hits: [hit("a")], truncated: true});
    await vi.runAllTimersAsync();
    expect(h.last()).toEqual({result: {query: "ze", hits: [hit("a")], truncated: true}, searching: false, error: null});
  });

  it("drops the answer to an older query that arrives after the newer one", async () => {
    const h = harness();
    h.search.set("old");
    vi.advanceTimersByTime(200);
    h.search.set("new");
    vi.advanceTimersByTime(200);
    h.calls[1].resolve({hits: [hit("n")], truncated: false});
    await vi.runAllTimersAsync();
    h.calls[0].resolve({hits: [hit("o")], truncated: false});
    await vi.runAllTimersAsync();
    expect(h.last().result?.query).toBe("new");
    expect(h.last().result?.hits.map((x) => x.id)).toEqual(["n"]);
  });

  it("drops an older answer even while the newer query still waits for its delay", async () => {
    const h = harness();
    h.search.set("old");
    vi.advanceTimersByTime(200);
    h.search.set("new");
    h.calls[0].resolve({hits: [hit("o")], truncated: false});
    await Promise.resolve();
    await Promise.resolve();
    expect(h.last().result).toBeNull();
    expect(h.last().searching).toBe(true);
  });

  it("clears the result at once for an empty query and ignores what was on its way", async () => {
    const h = harness();
    h.search.set("zebra");
    vi.advanceTimersByTime(200);
    h.search.set("   ");
    expect(h.last()).toEqual({result: null, searching: false, error: null});
    h.calls[0].resolve({hits: [hit("a")], truncated: false});
    await vi.runAllTimersAsync();
    expect(h.last().result).toBeNull();
    expect(h.calls).toHaveLength(1);
  });

  it("shows a failure's text and keeps the last result", async () => {
    const h = harness();
    h.search.set("zebra");
    vi.advanceTimersByTime(200);
    h.calls[0].resolve({hits: [hit("a")], truncated: false});
    await vi.runAllTimersAsync();
    h.search.set("zebras");
    vi.advanceTimersByTime(200);
    h.calls[1].reject("history is busy");
    await vi.runAllTimersAsync();
    expect(h.last()).toEqual({
      result: {query: "zebra", hits: [hit("a")], truncated: false},
      searching: false,
      error: "history is busy",
    });
  });

  it("does not search again when only the blanks around the query changed", () => {
    const h = harness();
    h.search.set("zebra");
    vi.advanceTimersByTime(200);
    h.search.set("zebra  ");
    vi.advanceTimersByTime(500);
    expect(h.calls).toHaveLength(1);
  });

  it("sends nothing and reports nothing once disposed", async () => {
    const h = harness();
    h.search.set("zebra");
    vi.advanceTimersByTime(200);
    h.search.set("zebras");
    h.search.dispose();
    vi.advanceTimersByTime(500);
    h.calls[0].resolve({hits: [], truncated: false});
    await vi.runAllTimersAsync();
    expect(h.calls).toHaveLength(1);
    const seen = h.states.length;
    expect(h.states[seen - 1].searching).toBe(true);
  });
});
