import {describe, expect, test} from "vitest";
import type {KeyValueStore} from "../../host/storage";
import {readChat, readDraft, writeChat, writeDraft} from "./store";
import {memoryStore} from "../../host/testStore";

const chat = (text: string) => ({items: [{kind: "text" as const, text}], at: {offset: 0, first: 0}});

describe("the chat cache", () => {
  test("keeps six sessions, newest first", () => {
    const s = memoryStore();
    for (let i = 1; i <= 7; i++) writeChat(`s${i}`, chat(`t${i}`), s);
    expect(JSON.parse(s.data.get("tr.chat.index")!)).toEqual(["s7", "s6", "s5", "s4", "s3", "s2"]);
    expect(readChat("s1", s)).toBeNull();
    expect(s.data.has("tr.chat.s1")).toBe(false);
    expect(readChat("s7", s)).toEqual(chat("t7"));
    writeChat("s3", chat("again"), s);
    expect(JSON.parse(s.data.get("tr.chat.index")!)).toEqual(["s3", "s7", "s6", "s5", "s4", "s2"]);
  });

  test("a log over 1,500,000 characters is not kept and its old entry goes", () => {
    const s = memoryStore();
    writeChat("a", chat("small"), s);
    writeChat("b", chat("other"), s);
    const big = chat("x".repeat(1_500_000));
    writeChat("a", big, s);
    expect(s.data.has("tr.chat.a")).toBe(false);
    expect(JSON.parse(s.data.get("tr.chat.index")!)).toEqual(["b"]);
    const fits = chat("x".repeat(1_500_000 - JSON.stringify(chat("")).length));
    writeChat("a", fits, s);
    expect(readChat("a", s)).toEqual(fits);
  });

  test("an unreadable entry reads as none", () => {
    const s = memoryStore();
    s.data.set("tr.chat.a", "{not json");
    s.data.set("tr.chat.b", JSON.stringify({items: "x", at: {offset: 0, first: 0}}));
    expect(readChat("a", s)).toBeNull();
    expect(readChat("b", s)).toBeNull();
  });

  test("a failing storage stops nothing", () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error("off");
      },
      setItem: () => {
        throw new Error("full");
      },
      removeItem: () => {
        throw new Error("off");
      },
      key: () => null,
      length: 0,
    };
    expect(() => writeChat("a", chat("t"), broken)).not.toThrow();
    expect(readChat("a", broken)).toBeNull();
    expect(() => writeDraft("a", "x", broken)).not.toThrow();
    expect(readDraft("a", broken)).toBe("");
  });
});

describe("drafts", () => {
  test("are kept per session and removed when empty", () => {
    const s = memoryStore();
    writeDraft("a", "half a thought", s);
    writeDraft("b", "other", s);
    expect(readDraft("a", s)).toBe("half a thought");
    writeDraft("a", "", s);
    expect(s.data.has("tr.draft.a")).toBe(false);
    expect(readDraft("a", s)).toBe("");
    expect(readDraft("b", s)).toBe("other");
  });
});
