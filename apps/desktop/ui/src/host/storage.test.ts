import {describe, expect, it} from "vitest";
import {carryOver, read, readJson, write} from "./storage";
import type {KeyValueStore} from "./storage";
import {memoryStore} from "./testStore";

const broken: KeyValueStore = {
  getItem: () => {
    throw new Error("storage is off");
  },
  setItem: () => {
    throw new Error("quota");
  },
  removeItem: () => {
    throw new Error("storage is off");
  },
  key: () => {
    throw new Error("storage is off");
  },
  get length(): number {
    throw new Error("storage is off");
  },
};

describe("carryOver", () => {
  it("copies former keys once and keeps values already under the new prefix", () => {
    const s = memoryStore({"eg.theme": "dark", "eg.sidebar.open": "0", "tr.sidebar.open": "1", other: "x"});
    carryOver(s);
    expect(s.data.get("tr.theme")).toBe("dark");
    expect(s.data.get("tr.sidebar.open")).toBe("1");
    expect(s.data.get("tr.storage.carried-over")).toBe("1");
    expect([...s.data.keys()].filter((k) => k.startsWith("tr.")).sort()).toEqual([
      "tr.sidebar.open",
      "tr.storage.carried-over",
      "tr.theme",
    ]);
    // A later start copies nothing, even keys that appeared since.
    s.data.set("eg.new.default", "shell");
    carryOver(s);
    expect(s.data.has("tr.new.default")).toBe(false);
  });

  it("does not stop the page when storage fails", () => {
    expect(() => carryOver(broken)).not.toThrow();
    expect(() => carryOver(null)).not.toThrow();
  });
});

describe("read and write", () => {
  it("fall back to the default when storage fails", () => {
    expect(read("tr.theme", "system", broken)).toBe("system");
    expect(() => write("tr.theme", "dark", broken)).not.toThrow();
    expect(readJson("tr.toolbar.pins", ["files"], broken)).toEqual(["files"]);
  });

  it("read JSON values and fall back on text that is not JSON", () => {
    const s = memoryStore({"tr.files.treeWidth": "300", "tr.toolbar.pins": "[not json"});
    expect(readJson("tr.files.treeWidth", 0, s)).toBe(300);
    expect(readJson("tr.toolbar.pins", ["files"], s)).toEqual(["files"]);
    expect(read("tr.missing", null, s)).toBeNull();
  });
});
