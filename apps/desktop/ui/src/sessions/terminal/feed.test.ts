import {describe, expect, test} from "vitest";
import {InputPump, OutputFeed, decodeBase64} from "./feed";
import type {Snapshot} from "./feed";

const utf8 = (text: string) => [...new TextEncoder().encode(text)];
const b64 = (bytes: string | number[]) =>
  btoa(String.fromCharCode(...(typeof bytes === "string" ? utf8(bytes) : bytes)));
const settle = () => new Promise((r) => setTimeout(r, 0));

// The emulator as a byte log: what it shows since its last reset.
class Screen {
  bytes: number[] = [];
  replayed: number[] = [];
  resets = 0;
  reset() {
    this.bytes = [];
    this.replayed = [];
    this.resets++;
  }
  write(b: Uint8Array) {
    this.bytes.push(...b);
  }
  replay(b: Uint8Array) {
    this.bytes.push(...b);
    this.replayed.push(...b);
  }
  get text() {
    return new TextDecoder().decode(new Uint8Array(this.bytes));
  }
}

function harness() {
  const screen = new Screen();
  const asked: {resolve: (s: Snapshot) => void; reject: (e: unknown) => void}[] = [];
  const feed = new OutputFeed(
    screen,
    () =>
      new Promise<Snapshot>((resolve, reject) => {
        asked.push({resolve, reject});
      }),
  );
  return {screen, asked, feed};
}

type Step =
  | {pty: [number, string]}
  | {answer: number; offset: number; text: string}
  | {fail: number}
  | "reset"
  | "load";

interface Case {
  name: string;
  steps: Step[];
  screen: string;
  applied: number;
  snapshots: number;
  loaded?: boolean;
}

const x = (n: number, c = "x") => c.repeat(n);

const cases: Case[] = [
  {
    name: "an event overlapping the applied bytes writes only the new ones (offset 100 + 50 bytes, 120 applied)",
    steps: ["load", {answer: 0, offset: 120, text: x(120)}, {pty: [100, x(20) + x(30, "n")]}],
    screen: x(120) + x(30, "n"),
    applied: 150,
    snapshots: 1,
  },
  {
    name: "an event wholly before the applied offset is ignored",
    steps: ["load", {answer: 0, offset: 10, text: "0123456789"}, {pty: [4, "456789"]}, {pty: [0, "0123"]}],
    screen: "0123456789",
    applied: 10,
    snapshots: 1,
  },
  {
    name: "events arriving before the snapshot wait for it and apply after it in order",
    steps: [
      "load",
      {pty: [3, "def"]},
      {pty: [6, "gh"]},
      {pty: [8, "ij"]},
      {answer: 0, offset: 7, text: "abcdefg"},
    ],
    screen: "abcdefghij",
    applied: 10,
    snapshots: 1,
  },
  {
    name: "a gap takes exactly one new snapshot, and events during it apply after it",
    steps: [
      "load",
      {answer: 0, offset: 3, text: "abc"},
      {pty: [5, "fg"]},
      {pty: [9, "jk"]},
      {pty: [11, "l"]},
      {answer: 1, offset: 10, text: "abcdefghij"},
    ],
    screen: "abcdefghijkl",
    applied: 12,
    snapshots: 2,
  },
  {
    name: "a gap among the queued events takes one snapshot, which covers the rest of the queue",
    steps: [
      "load",
      {pty: [0, "ab"]},
      {pty: [5, "fg"]},
      {pty: [7, "hi"]},
      {answer: 0, offset: 2, text: "ab"},
      {pty: [9, "j"]},
      {answer: 1, offset: 9, text: "abcdefghi"},
    ],
    screen: "abcdefghij",
    applied: 10,
    snapshots: 2,
  },
  {
    name: "a failed snapshot starts from 0: output from 0 is applied",
    steps: ["load", {pty: [0, "hi"]}, {fail: 0}, {pty: [2, "!"]}],
    screen: "hi!",
    applied: 3,
    snapshots: 1,
  },
  {
    name: "a failed snapshot starts from 0: output beyond it takes another snapshot",
    steps: ["load", {fail: 0}, {pty: [40, "later"]}],
    screen: "",
    applied: 0,
    snapshots: 2,
    loaded: false,
  },
  {
    name: "a restart empties the screen and its stream begins at 0",
    steps: ["load", {answer: 0, offset: 5, text: "hello"}, "reset", {pty: [0, "new"]}],
    screen: "new",
    applied: 3,
    snapshots: 1,
  },
  {
    name: "a restart while a snapshot loads drops that snapshot and takes a fresh one",
    steps: [
      "load",
      {pty: [5, "old"]},
      "reset",
      {pty: [0, "ne"]},
      {answer: 0, offset: 8, text: "former!!"},
      {pty: [2, "w"]},
      {answer: 1, offset: 2, text: "ne"},
    ],
    screen: "new",
    applied: 3,
    snapshots: 2,
  },
  {
    name: "a snapshot of a long stream keeps its offset",
    steps: ["load", {answer: 0, offset: 600000, text: "tail"}, {pty: [600000, "+"]}],
    screen: "tail+",
    applied: 600001,
    snapshots: 1,
  },
];

describe("the output feed", () => {
  test.each(cases)("$name", async (c) => {
    const {screen, asked, feed} = harness();
    for (const step of c.steps) {
      if (step === "load") feed.load();
      else if (step === "reset") feed.reset();
      else if ("pty" in step) feed.pty({offset: step.pty[0], data: b64(step.pty[1])});
      else if ("answer" in step) asked[step.answer].resolve({offset: step.offset, data: b64(step.text)});
      else asked[step.fail].reject("no session");
      await settle();
    }
    expect(screen.text).toBe(c.screen);
    expect(feed.applied).toBe(c.applied);
    expect(asked.length).toBe(c.snapshots);
    expect(feed.loaded).toBe(c.loaded ?? true);
  });

  test("bytes go to the emulator as they are, so a character split across events stays whole", async () => {
    const {screen, asked, feed} = harness();
    const text = utf8("é€😀");
    feed.load();
    asked[0].resolve({offset: 1, data: b64(text.slice(0, 1))});
    await settle();
    // Overlaps the snapshot by one byte, and ends inside the four-byte character.
    feed.pty({offset: 0, data: b64(text.slice(0, 6))});
    feed.pty({offset: 6, data: b64(text.slice(6))});
    await settle();
    expect(screen.bytes).toEqual(text);
    expect(screen.text).toBe("é€😀");
  });

  test("a snapshot resets the emulator and is replayed, later output is written live, and a closed feed writes nothing more", async () => {
    const {screen, asked, feed} = harness();
    screen.write(new Uint8Array([1, 2, 3]));
    feed.load();
    asked[0].resolve({offset: 2, data: b64("ok")});
    await settle();
    expect(screen.text).toBe("ok");
    expect(screen.resets).toBe(1);
    // The snapshot is replayed output; what comes after it is live.
    feed.pty({offset: 2, data: b64("!")});
    await settle();
    expect(new TextDecoder().decode(new Uint8Array(screen.replayed))).toBe("ok");
    expect(screen.text).toBe("ok!");
    feed.pty({offset: 9, data: b64("gap")});
    feed.close();
    asked[1].resolve({offset: 12, data: b64("late answer!")});
    feed.pty({offset: 12, data: b64("more")});
    await settle();
    expect(screen.text).toBe("ok!");
  });

  test("base64 decodes to the exact bytes", () => {
    const all = Array.from({length: 256}, (_, i) => i);
    expect([...decodeBase64(b64(all))]).toEqual(all);
    expect(decodeBase64("").length).toBe(0);
  });
});

describe("the input pump", () => {
  function pump(fails = false) {
    const calls: {data: string; done: () => void}[] = [];
    const p = new InputPump(
      (data) =>
        new Promise<void>((resolve, reject) => {
          calls.push({data, done: fails ? () => reject("not running") : resolve});
        }),
    );
    return {calls, p};
  }

  test("keeps one write in flight and sends what was typed meanwhile together", async () => {
    const {calls, p} = pump();
    p.push("l");
    p.push("s");
    p.push(" -l");
    expect(calls.map((c) => c.data)).toEqual(["l"]);
    calls[0].done();
    await settle();
    expect(calls.map((c) => c.data)).toEqual(["l", "s -l"]);
    p.push("\r");
    expect(calls.length).toBe(2);
    calls[1].done();
    await settle();
    expect(calls.map((c) => c.data)).toEqual(["l", "s -l", "\r"]);
    calls[2].done();
    await settle();
    expect(calls.length).toBe(3);
    expect(p.pending).toBe(false);
  });

  test("a failed write is dropped and the next one still goes out", async () => {
    const {calls, p} = pump(true);
    p.push("a");
    p.push("b");
    calls[0].done();
    await settle();
    expect(calls.map((c) => c.data)).toEqual(["a", "b"]);
    calls[1].done();
    await settle();
    p.push("c");
    expect(calls.map((c) => c.data)).toEqual(["a", "b", "c"]);
  });

  test("a send that throws at once does not stop the pump", async () => {
    let n = 0;
    const sent: string[] = [];
    const p = new InputPump((data) => {
      sent.push(data);
      if (n++ === 0) throw new Error("boom");
      return Promise.resolve();
    });
    p.push("a");
    await settle();
    p.push("b");
    await settle();
    expect(sent).toEqual(["a", "b"]);
  });
});
