import {describe, expect, it} from "vitest";
import {clampSelection, panelKey} from "./selection";

describe("sessions panel keys", () => {
  it.each([
    ["ArrowDown", 0, 3, {kind: "select", index: 1}],
    ["ArrowDown", 2, 3, {kind: "select", index: 2}],
    ["ArrowUp", 2, 3, {kind: "select", index: 1}],
    ["ArrowUp", 0, 3, {kind: "select", index: 0}],
    ["Enter", 1, 3, {kind: "open", index: 1}],
    // A selection left beyond a list that shrank opens its last row.
    ["Enter", 7, 3, {kind: "open", index: 2}],
    ["ArrowUp", 7, 3, {kind: "select", index: 1}],
    ["Escape", 0, 0, {kind: "close"}],
    ["Escape", 1, 3, {kind: "close"}],
    ["Enter", 0, 0, null],
    ["ArrowDown", 0, 0, null],
    ["a", 1, 3, null],
  ])("%s at %i of %i", (key, selected, count, want) => {
    expect(panelKey(key, selected, count)).toEqual(want);
  });

  it.each([
    [5, 3, 2],
    [-1, 3, 0],
    [1, 3, 1],
    [4, 0, 0],
  ])("selection %i in %i rows stays at %i", (selected, count, want) => {
    expect(clampSelection(selected, count)).toBe(want);
  });
});
