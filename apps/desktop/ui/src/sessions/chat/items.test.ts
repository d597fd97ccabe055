import {describe, expect, test} from "vitest";
import {applyChatEvent, applyChatEvents, positionMap, resultsById, rows} from "./items";
import type {ChatEvent, ChatItem} from "./items";

const text = (t: string): ChatItem => ({kind: "text", text: t});
const use = (id: string, name = "Read"): ChatItem => ({kind: "tool_use", id, name, input: {}});
const result = (id: string): ChatItem => ({kind: "tool_result", tool_use_id: id, content: "", is_error: false});

describe("position map", () => {
  test.each([
    [40, {offset: 39, first: 1}],
    [1, {offset: 0, first: 1}],
    [0, {offset: 0, first: 0}],
    [undefined, {offset: 0, first: 0}],
    ["40", {offset: 0, first: 0}],
  ])("trimmed %j", (trimmed, at) => expect(positionMap(trimmed)).toEqual(at));
});

describe("applying an event", () => {
  const trimmed = [text("dropped"), text("a"), text("b")];
  const at = positionMap(40);
  test.each<[string, ChatEvent, string[], boolean]>([
    ["an update of seq 40 lands on index 1", {type: "chat_update", seq: 40, item: text("A")}, ["dropped", "A", "b"], false],
    ["an update of seq 39 is ignored", {type: "chat_update", seq: 39, item: text("X")}, ["dropped", "a", "b"], false],
    ["an update beyond the end is ignored", {type: "chat_update", seq: 42, item: text("X")}, ["dropped", "a", "b"], false],
    ["the next seq appends", {type: "chat", seq: 42, item: text("c")}, ["dropped", "a", "b", "c"], false],
    ["a gap reloads", {type: "chat", seq: 43, item: text("d")}, ["dropped", "a", "b"], true],
    ["a repeat is ignored", {type: "chat", seq: 41, item: text("b again")}, ["dropped", "a", "b"], false],
    ["a reset reloads", {type: "chat_reset"}, ["dropped", "a", "b"], true],
  ])("%s", (_, e, texts, reload) => {
    const r = applyChatEvent(trimmed, at, e);
    expect(r.items.map((i) => (i as {text: string}).text)).toEqual(texts);
    expect(r.reload).toBe(reload);
    expect(trimmed.map((i) => (i as {text: string}).text)).toEqual(["dropped", "a", "b"]);
  });

  test("events after a gap still apply and the reload is kept", () => {
    const r = applyChatEvents([text("a")], positionMap(undefined), [
      {type: "chat", seq: 5, item: text("far")},
      {type: "chat", seq: 1, item: text("b")},
      {type: "chat_update", seq: 0, item: text("A")},
    ]);
    expect(r.items).toEqual([text("A"), text("b")]);
    expect(r.reload).toBe(true);
  });
});

describe("grouping tool calls", () => {
  const shape = (items: ChatItem[], from = 0) =>
    rows(items, from).map((r) => (r.type === "group" ? `group@${r.index}:${r.uses.map((u) => u.id).join("+")}` : `${r.type}@${r.index}`));
  test.each<[string, ChatItem[], number, string[]]>([
    ["one call is a single row", [text("x"), use("a"), result("a")], 0, ["item@0", "tool@1"]],
    ["results do not break a group", [use("a"), result("a"), use("b"), result("b")], 0, ["group@0:a+b"]],
    ["another item closes a group", [use("a"), use("b"), text("t"), use("c")], 0, ["group@0:a+b", "item@2", "tool@3"]],
    ["grouping starts at the first drawn item", [use("a"), use("b"), use("c")], 1, ["group@1:b+c"]],
    ["a result alone draws nothing", [result("a"), text("t")], 0, ["item@1"]],
  ])("%s", (_, items, from, expected) => expect(shape(items, from)).toEqual(expected));

  test("a call's result is the one with its id", () => {
    const m = resultsById([use("a"), result("b"), {kind: "tool_result", tool_use_id: "a", content: "A", is_error: true}]);
    expect(m.get("a")).toMatchObject({content: "A", is_error: true});
    expect(m.get("c")).toBeUndefined();
  });
});
