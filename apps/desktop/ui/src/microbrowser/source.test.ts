import {afterEach, describe, expect, it} from "vitest";
import {resetHostForTests} from "../host/core";
import type {Transport} from "../host/core";
import {sourceFor} from "./source";

function recording(answers: Record<string, unknown>): Transport & {calls: [string, unknown][]} {
  const calls: [string, unknown][] = [];
  return {
    calls,
    invoke: async (name, args) => {
      calls.push([name, args]);
      const key = name === "session" ? `session:${(args as {name: string}).name}` : name;
      return answers[key];
    },
    listen: async () => () => undefined,
  };
}

afterEach(() => resetHostForTests());

describe("the browser's source", () => {
  const tap = {action: "tap", x: 0.5, y: 0.25};

  it("on the phone, browses and replays through the session channel with the action itself as arguments", async () => {
    const t = recording({"session:browse": {open: true, editable: true}, "session:microbrowser_replay": {events: [{type: "saved"}]}});
    resetHostForTests(t);
    await expect(sourceFor("phone").browse(tap)).resolves.toEqual({open: true, editable: true});
    await expect(sourceFor("phone").replay()).resolves.toEqual([{type: "saved"}]);
    expect(t.calls).toEqual([
      ["session", {name: "browse", args: tap}],
      ["session", {name: "microbrowser_replay", args: {}}],
    ]);
  });

  it.each(["pip", "floating"] as const)("in mode %s, through the desktop's own commands", async (mode) => {
    const t = recording({microbrowser_browse: {open: false}, microbrowser_replay: {}});
    resetHostForTests(t);
    await expect(sourceFor(mode).browse(tap)).resolves.toEqual({open: false});
    // An answer without events replays nothing.
    await expect(sourceFor(mode).replay()).resolves.toEqual([]);
    expect(t.calls).toEqual([
      ["microbrowser_browse", {args: tap}],
      ["microbrowser_replay", {}],
    ]);
  });
});
