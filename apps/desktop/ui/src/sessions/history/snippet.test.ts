import {describe, expect, it} from "vitest";
import {codePointIndex, markSnippet, sourceLead} from "./snippet";

describe("marking a snippet's match", () => {
  it.each([
    // text, start, len (in code points, as the host counts), marked part
    ["find the zebra here", 9, 5, "zebra"],
    ["…über die Zebra", 10, 5, "Zebra"],
    // Characters outside the basic plane are two UTF-16 units each.
    ["🦓🦓 zebra 🦓", 3, 5, "zebra"],
    ["a 🦓 b", 2, 1, "🦓"],
    ["日本語のテキスト", 3, 1, "の"],
    ["café zebra", 0, 4, "café"],
    // Decomposed accents are two code points, as the host counts them.
    ["cafe\u0301 zebra", 6, 5, "zebra"],
  ])("%j from %i for %i marks %j", (text, start, len, want) => {
    const m = markSnippet(text, start, len);
    expect(m.match).toBe(want);
    expect(m.before + m.match + m.after).toBe(text);
  });

  it.each([
    ["short", 10, 3, {before: "short", match: "", after: ""}],
    ["short", 3, 10, {before: "sho", match: "rt", after: ""}],
    ["short", -2, 2, {before: "", match: "sh", after: "ort"}],
    ["short", Number.NaN, 2, {before: "", match: "sh", after: "ort"}],
  ])("keeps %j whole for out-of-range counts (%s, %s)", (text, start, len, want) => {
    expect(markSnippet(text, start, len)).toEqual(want);
  });

  it("walks a lone surrogate as one character", () => {
    expect(codePointIndex("\ud83dx", 1)).toBe(1);
    expect(codePointIndex("x\ud83d", 5)).toBe(2);
  });

  it.each([
    ["title", "Title: "],
    ["prompt", "You: "],
    ["reply", "Agent: "],
    ["other", ""],
  ])("a match in the %s is led by %j", (source, want) => {
    expect(sourceLead(source)).toBe(want);
  });
});
