import {describe, expect, it} from "vitest";
import {
  addRecent,
  applyRunEvent,
  clampPip,
  elapsed,
  hostAndPath,
  readCommands,
  readPip,
  readSize,
  replayRuns,
  type Runs,
  snapPip,
} from "./model";

const start = (run_id: string, name = run_id) => ({
  type: "run_start",
  run_id,
  name,
  base_url: "http://127.0.0.1:5173",
  steps: [
    {index: 0, command: "open", target: "/", value: ""},
    {index: 1, command: "click", target: "id=go", value: ""},
  ],
});
const empty: Runs = {runs: [], fresh: true};
const apply = (events: unknown[], from: Runs = empty) => events.reduce<Runs>((l, e) => applyRunEvent(l, e), from);

describe("runs from run events", () => {
  it("follows a run's steps, picture and end", () => {
    const l = apply([
      start("a"),
      {type: "step", run_id: "a", index: 0, state: "running"},
      {type: "step", run_id: "a", index: 0, state: "ok", error: null, ms: 12},
      {type: "step", run_id: "a", index: 1, state: "fail", error: "no such element", ms: 30},
      {type: "frame", run_id: "a", png: "AAAA", url: "http://127.0.0.1:5173/next"},
      {type: "run_end", run_id: "a", passed: false, final_url: "http://127.0.0.1:5173/last"},
    ]);
    expect(l.runs).toHaveLength(1);
    const r = l.runs[0];
    expect(r.steps.map((s) => [s.state, s.error, s.ms])).toEqual([
      ["ok", null, 12],
      ["fail", "no such element", 30],
    ]);
    expect(r.frame).toBe("data:image/png;base64,AAAA");
    expect([r.done, r.passed, r.url]).toEqual([true, false, "http://127.0.0.1:5173/last"]);
  });

  it("appends a new run, replaces a known one in place, and starts over after saved", () => {
    const two = apply([start("a"), start("b")]);
    expect(two.runs.map((r) => r.run_id)).toEqual(["a", "b"]);
    const again = apply([start("a", "renamed")], two);
    expect(again.runs.map((r) => r.name)).toEqual(["renamed", "b"]);
    const saved = apply([{type: "saved"}, start("c")], again);
    expect(saved.runs.map((r) => r.run_id)).toEqual(["c"]);
  });

  it("two replays in a row leave one copy of each run; an empty replay keeps the list", () => {
    const events = [start("a"), start("b"), {type: "run_end", run_id: "b", passed: true}];
    const once = replayRuns(empty, events);
    const twice = replayRuns(once, events);
    expect(twice.runs.map((r) => r.run_id)).toEqual(["a", "b"]);
    expect(replayRuns(twice, []).runs).toHaveLength(2);
  });
});

describe("stored view settings", () => {
  it.each([
    [{hidden: "yes"}, {hidden: false, height: 220}],
    [{hidden: true, height: 300}, {hidden: true, height: 300}],
    [null, {hidden: false, height: 220}],
  ])("commands %j read as %j", (stored, read) => expect(readCommands(stored)).toEqual(read));

  it("a size or panel place of the wrong shape counts as missing", () => {
    expect(readSize({w: "1"})).toEqual({w: 1280, h: 800});
    expect(readPip({right: 1})).toEqual({right: 16, bottom: 16, width: 440, height: 640});
  });

  it("recent addresses: newest first, no duplicates, at most five", () => {
    expect(addRecent(["b", "a", "c", "d", "e"], "a")).toEqual(["a", "b", "c", "d", "e"]);
    expect(addRecent(["1", "2", "3", "4", "5"], "6")).toEqual(["6", "1", "2", "3", "4"]);
  });
});

describe("the floating panel's place", () => {
  it("stays inside the area and keeps its least size", () => {
    expect(clampPip({right: 900, bottom: -5, width: 2000, height: 100}, 1000, 700)).toEqual({
      right: 16,
      bottom: 0,
      width: 984,
      height: 380,
    });
  });
  it("an edge dragged to 10 px from a side snaps to 16 px", () => {
    expect(snapPip({right: 10, bottom: 200, width: 440, height: 640}, 1200, 900).right).toBe(16);
    expect(snapPip({right: 200, bottom: 240, width: 440, height: 640}, 1200, 900).bottom).toBe(244);
  });
});

describe("labels", () => {
  it.each([
    [null, "about:blank"],
    ["http://127.0.0.1:5173/", "127.0.0.1:5173"],
    ["https://example.com/a/b?q=1", "example.com/a/b"],
  ])("%s shows as %s", (url, shown) => expect(hostAndPath(url)).toBe(shown));
  it("elapsed recording time as m:ss", () => expect([elapsed(0), elapsed(65.7), elapsed(600)]).toEqual(["0:00", "1:05", "10:00"]));
});
