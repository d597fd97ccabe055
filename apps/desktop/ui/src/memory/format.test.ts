import {describe, expect, it} from "vitest";
import {dayText, duration, savedText, tabNames, tokens} from "./format";

describe("memory formats", () => {
  it.each([
    [1234567, "1.2M"],
    [999, "999"],
    [2500000000, "2.50B"],
    [1500, "1.5K"],
  ])("%d tokens read %s", (n, text) => expect(tokens(n)).toBe(text));

  it("reads days in UTC and leaves others as they are", () => {
    expect(dayText("2026-03-01")).toBe(new Date(Date.UTC(2026, 2, 1)).toLocaleDateString(undefined, {month: "short", day: "numeric", timeZone: "UTC"}));
    expect(dayText("yesterday")).toBe("yesterday");
  });

  it.each([
    [59, "0m 59s"],
    [61, "1m 01s"],
    [3600, "1h 00m"],
    [7322, "2h 02m"],
  ])("%d seconds last %s", (s, text) => expect(duration(s)).toBe(text));

  it("says what was saved", () => {
    expect(savedText({skipped: 3})).toBe("3 lookups answered from memory");
    expect(savedText({warm_hits: 1, answered: 1, skipped: 9})).toBe("1 cache kept warm across a break · 1 lookup answered from memory");
    expect(savedText({})).toBe("caches kept warm across breaks, and lookups answered from memory");
  });

  it.each([
    [{tab: "08dcead8", project: "-home-ann-code-shop", title: "Checkout fix", folder: "/home/ann/code/shop"}, "Checkout fix", "~/code/shop"],
    [{tab: "08dcead8", project: "-tmp-shop", title: "Checkout fix", folder: "/tmp/shop"}, "Checkout fix", "/tmp/shop"],
    [{tab: "08dcead8", project: "-tmp-shop", title: " ", folder: ""}, "08dcead8", "-tmp-shop"],
    [{tab: "08dcead8", project: "-tmp-shop"}, "08dcead8", "-tmp-shop"],
  ])("names the tab of %o as %s in %s", (row, tab, project) => expect(tabNames(row)).toEqual({tab, project}));
});
