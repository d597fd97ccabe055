import {describe, expect, it} from "vitest";
import {makeFanout} from "./events";
import type {SessionEvent} from "./types";

const changed: SessionEvent = {type: "sessions_changed"};

describe("makeFanout", () => {
  it("registers one listener on the first subscription and delivers in subscription order", async () => {
    let registrations = 0;
    let deliver: ((e: SessionEvent) => void) | null = null;
    const f = makeFanout(async (d) => {
      registrations++;
      deliver = d;
    });
    await f.ready(); // nothing started yet: already resolved
    expect(registrations).toBe(0);
    const got: string[] = [];
    f.subscribe(() => got.push("a"));
    f.subscribe(() => got.push("b"));
    await f.ready();
    expect(registrations).toBe(1);
    deliver!(changed);
    expect(got).toEqual(["a", "b"]);
  });

  it("stops delivering to a subscriber removed during a delivery", async () => {
    const f = makeFanout(async () => undefined);
    const got: string[] = [];
    let stopB = () => {};
    f.subscribe(() => {
      got.push("a");
      stopB();
    });
    stopB = f.subscribe(() => got.push("b"));
    f.deliver(changed);
    f.deliver(changed);
    expect(got).toEqual(["a", "a"]);
  });

  it("keeps delivering to the others when one subscriber throws", () => {
    const f = makeFanout(async () => undefined);
    const got: string[] = [];
    const error = console.error;
    console.error = () => {};
    try {
      f.subscribe(() => {
        throw new Error("a broken view");
      });
      f.subscribe(() => got.push("b"));
      f.deliver(changed);
    } finally {
      console.error = error;
    }
    expect(got).toEqual(["b"]);
  });

  it("becomes ready even when the registration fails", async () => {
    const f = makeFanout(() => Promise.reject("no shell"));
    f.subscribe(() => {});
    await expect(f.ready()).resolves.toBeUndefined();
  });
});
