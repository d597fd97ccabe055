import {describe, expect, it} from "vitest";
import {noHitsText, searchSummary} from "./summary";

describe("search summary", () => {
  it.each([
    [1, false, "zebra", "1 session mentions “zebra”"],
    [1, true, "zebra", "1+ sessions mention “zebra”"],
    [2, false, "zebra", "2 sessions mention “zebra”"],
    [30, true, "  two words ", "30+ sessions mention “two words”"],
  ])("%i hits, truncated %s", (n, truncated, q, want) => {
    expect(searchSummary(n, truncated, q)).toBe(want);
  });

  it("names the trimmed query when nothing was found", () => {
    expect(noHitsText("  zebra ")).toBe("No past session mentions “zebra”.");
  });
});
