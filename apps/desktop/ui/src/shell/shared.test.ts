import {describe, expect, it} from "vitest";
import type {Settings} from "../host/types";
import {parseDefaultKind} from "./model";
import {newOpensText} from "./shared";

const settings = (over: Partial<Settings> = {}): Settings => ({
  mode: "terminal",
  theme: "system",
  custom_commands: [{id: "my-tool", label: "My Tool!", command: "tool --go"}],
  ...over,
});

describe("what New opens", () => {
  const labels = new Map([["gemini", "Gemini CLI"]]);
  it.each([
    ["agent", settings(), "Tallowreach agent"],
    ["agent", settings({agent: "reviewer"}), "reviewer agent"],
    ["shell", settings(), "shell"],
    ["command:my-tool", settings(), "My Tool!"],
    ["command:gone", settings(), "gone"],
    ["engine:gemini", settings(), "Gemini CLI session"],
    ["engine:kiro", settings(), "kiro session"],
    ["agent", null, "Tallowreach agent"],
  ])("%s", (stored, s, want) => {
    expect(newOpensText({defaultKind: parseDefaultKind(stored), settings: s, engineLabels: labels})).toBe(want);
  });
});
