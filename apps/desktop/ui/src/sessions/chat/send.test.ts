import {describe, expect, test} from "vitest";
import {canSend, sendMessage} from "./send";
import type {Status} from "../../host/types";

describe("sending", () => {
  test.each<[string, Status, boolean]>([
    ["hi", "ready", true],
    ["hi", "busy", true],
    ["  \n ", "ready", false],
    ["hi", "waiting", false],
    ["hi", "starting", false],
    ["hi", "exited", false],
    ["hi", "stopped", false],
  ])("%j while %s: %s", (text, status, ok) => expect(canSend(text, status)).toBe(ok));

  function deps(fail: {interrupt?: unknown; send?: unknown} = {}) {
    const log: string[] = [];
    return {
      log,
      interrupt: async () => {
        log.push("interrupt");
        if (fail.interrupt) throw fail.interrupt;
      },
      send: async (t: string) => {
        log.push(`send ${JSON.stringify(t)}`);
        if (fail.send) throw fail.send;
      },
      wait: async (ms: number) => void log.push(`wait ${ms}`),
      record: (name: string) => void log.push(`record ${name}`),
    };
  }

  test("a busy agent is interrupted and given 600 ms before the untrimmed text goes out", async () => {
    const d = deps();
    expect(await sendMessage("  next  ", "busy", d)).toBeNull();
    expect(d.log).toEqual(["interrupt", "wait 600", 'send "  next  "', "record message_sent"]);
  });

  test("a ready agent gets the message at once", async () => {
    const d = deps();
    expect(await sendMessage("go", "ready", d)).toBeNull();
    expect(d.log).toEqual(['send "go"', "record message_sent"]);
  });

  test.each<[string, Status, {interrupt?: unknown; send?: unknown}, string, string[]]>([
    ["send", "ready", {send: "claude is not reading input"}, "claude is not reading input", ['send "go"']],
    ["interrupt", "busy", {interrupt: new Error("session is not running")}, "session is not running", ["interrupt"]],
  ])("a failed %s gives its text and records nothing", async (_, status, fail, text, log) => {
    const d = deps(fail);
    expect(await sendMessage("go", status, d)).toBe(text);
    expect(d.log).toEqual(log);
  });
});
