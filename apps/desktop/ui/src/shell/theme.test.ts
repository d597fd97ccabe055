import {describe, expect, it} from "vitest";
import {effectiveTheme, readTextScale, readTheme} from "./theme";

describe("theme", () => {
  it("reads anything but light or dark as system, which follows the system", () => {
    expect(readTheme("dark")).toBe("dark");
    expect(readTheme("Dark")).toBe("system");
    expect(readTheme(null)).toBe("system");
    expect(effectiveTheme("system", true)).toBe("dark");
    expect(effectiveTheme("system", false)).toBe("light");
    expect(effectiveTheme("light", true)).toBe("light");
  });
});

describe("text size", () => {
  it.each([
    [null, 100],
    ["112", 110],
    ["113", 115],
    ["40", 80],
    ["400", 150],
    ["large", 115],
    ["xlarge", 130],
    ["huge", 100],
    ["", 100],
  ])("%j reads %i", (text, want) => {
    expect(readTextScale(text)).toBe(want);
  });
});
