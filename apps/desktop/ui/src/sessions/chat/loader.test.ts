import {describe, expect, test} from "vitest";
import {ChatLoader} from "./loader";
import type {LogAnswer} from "./loader";
import type {ChatItem} from "./items";

const text = (t: string): ChatItem => ({kind: "text", text: t});
const texts = (items: ChatItem[]) => items.map((i) => (i as {text: string}).text);

// A loader whose loads the test answers one by one.
function harness(options = {}) {
  const pending: {full: boolean; resolve: (a: LogAnswer) => void; reject: (e: unknown) => void}[] = [];
  let changes = 0;
  const loader = new ChatLoader(
    (full) => new Promise((resolve, reject) => pending.push({full, resolve, reject})),
    () => changes++,
    options,
  );
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {loader, pending, settle, changes: () => changes};
}

describe("loading the log", () => {
  test("events that arrive during the load are applied to its answer", async () => {
    const h = harness();
    h.loader.load();
    h.loader.handle({type: "chat", seq: 2, item: text("c")});
    h.loader.handle({type: "chat_update", seq: 0, item: text("A")});
    h.loader.handle({type: "chat", seq: 1, item: text("repeat")});
    expect(h.loader.state.items).toEqual([]);
    h.pending[0].resolve({items: [text("a"), text("b")], truncated: true});
    await h.settle();
    expect(texts(h.loader.state.items)).toEqual(["A", "b", "c"]);
    expect(h.loader.state).toMatchObject({loaded: true, truncated: true, error: null});
    expect(h.pending).toHaveLength(1);
  });

  test("a held-back gap loads the log again", async () => {
    const h = harness();
    h.loader.load();
    h.loader.handle({type: "chat", seq: 5, item: text("far")});
    h.pending[0].resolve({items: [text("a")]});
    await h.settle();
    expect(texts(h.loader.state.items)).toEqual(["a"]);
    expect(h.pending).toHaveLength(2);
    h.pending[1].resolve({items: ["a", "b", "c", "d", "e", "far"].map(text)});
    await h.settle();
    expect(h.loader.state.items).toHaveLength(6);
  });

  test("only the latest load counts", async () => {
    const h = harness();
    h.loader.load();
    h.loader.load();
    h.pending[1].resolve({items: [text("new")]});
    await h.settle();
    h.pending[0].resolve({items: [text("old"), text("older")]});
    await h.settle();
    expect(texts(h.loader.state.items)).toEqual(["new"]);
  });

  test("a trimmed answer maps later seqs past its first item", async () => {
    const h = harness();
    h.loader.load();
    h.pending[0].resolve({items: [text("dropped"), text("a"), text("b")], trimmed: 40});
    await h.settle();
    h.loader.handle({type: "chat_update", seq: 39, item: text("X")});
    h.loader.handle({type: "chat_update", seq: 40, item: text("A")});
    h.loader.handle({type: "chat", seq: 42, item: text("c")});
    expect(texts(h.loader.state.items)).toEqual(["dropped", "A", "b", "c"]);
  });

  test("a failed first load shows its error; a later failure keeps what is shown", async () => {
    const h = harness();
    h.loader.load();
    h.loader.handle({type: "chat", seq: 0, item: text("live")});
    h.pending[0].reject("no session s1");
    await h.settle();
    expect(h.loader.state).toMatchObject({loaded: false, error: "no session s1"});
    expect(texts(h.loader.state.items)).toEqual(["live"]);

    h.loader.load();
    h.pending[1].resolve({items: [text("live"), text("b")]});
    await h.settle();
    h.loader.handle({type: "chat_reset"});
    h.loader.handle({type: "chat", seq: 2, item: text("c")});
    h.pending[2].reject(new Error("busy"));
    await h.settle();
    expect(h.loader.state).toMatchObject({loaded: true, error: null});
    expect(texts(h.loader.state.items)).toEqual(["live", "b", "c"]);
  });

  test("a reset while loaded loads again and asks for the whole log once asked", async () => {
    const h = harness();
    h.loader.load();
    h.pending[0].resolve({items: [], truncated: true});
    await h.settle();
    h.loader.loadFull();
    h.loader.handle({type: "chat_reset"});
    expect(h.pending.map((p) => p.full)).toEqual([false, true]);
    h.pending[1].resolve({items: [text("all")], truncated: false});
    await h.settle();
    expect(h.pending.map((p) => p.full)).toEqual([false, true, true]);
  });

  test("a cached view starts from its cache and is never truncated", async () => {
    const h = harness({caching: true, initial: {items: [text("cached")], at: {offset: 0, first: 0}}});
    expect(texts(h.loader.state.items)).toEqual(["cached"]);
    h.loader.load();
    h.pending[0].resolve({items: [text("fresh")], truncated: true});
    await h.settle();
    expect(h.loader.state).toMatchObject({truncated: false, loaded: true});
  });

  test("a stopped loader changes nothing", async () => {
    const h = harness();
    h.loader.load();
    h.loader.stop();
    h.pending[0].resolve({items: [text("late")]});
    await h.settle();
    h.loader.handle({type: "chat", seq: 0, item: text("x")});
    expect(h.loader.state.items).toEqual([]);
    expect(h.changes()).toBe(0);
  });
});
