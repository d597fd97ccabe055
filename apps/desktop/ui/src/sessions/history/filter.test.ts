import {describe, expect, it} from "vitest";
import type {HistoryEntry} from "../../host/types";
import {entryMatches, listed, sections} from "./filter";

const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
  id: "a",
  title: "Payments",
  cwd: "/home/ana/code/shop",
  preview: "Add an Idempotency key",
  open: false,
  shell: false,
  ...over,
});

describe("history entries kept for a query", () => {
  it.each([
    ["", true],
    ["   ", true],
    ["payments", true],
    ["  PAYMENTS ", true],
    ["code/shop", true],
    ["idempotency", true],
    // The three texts are joined by one blank, so a query may span two of them.
    ["payments /home", true],
    ["shop add", true],
    ["paymentsadd", false],
    ["refund", false],
  ])("%j → %s", (q, want) => {
    expect(entryMatches(entry({}), q)).toBe(want);
  });

  it("reads a missing preview as empty, not as the word null", () => {
    expect(entryMatches(entry({preview: null}), "null")).toBe(false);
    expect(entryMatches(entry({preview: undefined}), "payments")).toBe(true);
  });

  it("lists the open entries first, each group in the host's order", () => {
    const all = [
      entry({id: "r1"}),
      entry({id: "o1", open: true}),
      entry({id: "r2", title: "Docs"}),
      entry({id: "o2", open: true, title: "Docs"}),
    ];
    const s = sections(all, "");
    expect(s.open.map((e) => e.id)).toEqual(["o1", "o2"]);
    expect(s.recent.map((e) => e.id)).toEqual(["r1", "r2"]);
    expect(listed(sections(all, "docs")).map((e) => e.id)).toEqual(["o2", "r2"]);
  });
});
