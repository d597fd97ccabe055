import {describe, expect, it} from "vitest";
import {relativeTime} from "./relativeTime";

const now = Date.UTC(2026, 2, 20, 12, 0, 0);
const at = (secondsAgo: number) => now / 1000 - secondsAgo;

describe("relative time", () => {
  it.each([
    [0, "just now"],
    [59, "just now"],
    [60, "1 min ago"],
    [3599, "59 min ago"],
    [3600, "1 h ago"],
    [86399, "23 h ago"],
    [86400, "yesterday"],
    [2 * 86400 - 1, "yesterday"],
    [2 * 86400, "2 days ago"],
    [7 * 86400 - 1, "6 days ago"],
    [-3600, "just now"],
  ])("%i seconds ago reads %s", (ago, want) => {
    expect(relativeTime(at(ago), now, "en-GB")).toBe(want);
  });

  it("counts a fraction of a second as a whole second ago rounded down", () => {
    expect(relativeTime(at(60.9), now, "en-GB")).toBe("1 min ago");
    expect(relativeTime(at(59.9), now, "en-GB")).toBe("just now");
  });

  it("writes a week or more ago as the day and short month in the locale", () => {
    expect(relativeTime(at(7 * 86400), now, "en-GB")).toBe("13 Mar");
    expect(relativeTime(Date.UTC(2025, 11, 25, 12) / 1000, now, "en-US")).toBe("Dec 25");
  });

  it.each([null, undefined, Number.NaN])("an empty time (%s) gives an empty text", (t) => {
    expect(relativeTime(t, now)).toBe("");
  });
});
