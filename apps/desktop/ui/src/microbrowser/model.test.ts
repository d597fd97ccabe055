import {describe, expect, it} from "vitest";
import {
  addRecent,
  adoptState,
  applyRunEvent,
  type BrowserState,
  capturedText,
  clampPip,
  clampZoom,
  controls,
  elapsed,
  type Gesture,
  gestureEnd,
  gestureMove,
  gestureStart,
  kNoZoom,
  type Mode,
  panZoom,
  pinchZoom,
  type Point,
  zoomLabel,
  hostAndPath,
  readCommands,
  readPip,
  readSize,
  replayRuns,
  type Runs,
  snapPip,
  frameWidth,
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

describe("what each frame offers", () => {
  it.each<[Mode, Partial<ReturnType<typeof controls>>]>([
    ["pip", {minimize: true, popOut: true, dock: false, closePanel: true, forward: true, fullScreen: true, keyboard: false, reveal: true, tapToType: false, pollMs: 700}],
    ["floating", {minimize: false, popOut: false, dock: true, closePanel: false, forward: true, fullScreen: true, keyboard: false, reveal: true, tapToType: false, pollMs: 700}],
    ["phone", {minimize: false, popOut: false, dock: false, closePanel: false, forward: false, fullScreen: false, keyboard: true, reveal: false, tapToType: true, pollMs: 2000}],
  ])("%s", (mode, offers) => expect(controls(mode)).toEqual(offers));

  it("the captured notice names the file, on the phone as kept on the computer", () => {
    expect(capturedText("pip", "/home/a/.tallowreach/shots/page-1.png")).toBe("Saved page-1.png");
    expect(capturedText("phone", "/home/a/.tallowreach/videos/run.webm")).toBe("Saved on your computer: run.webm");
  });
});

describe("touch on the picture", () => {
  const drag = (to: Point[], pinched = false): Gesture => {
    const g = to.reduce(gestureMove, gestureStart({x: 100, y: 300}));
    return pinched ? {...g, pinched: true} : g;
  };
  it.each<[string, Gesture, number, number, ReturnType<typeof gestureEnd>]>([
    ["no movement taps", drag([]), 1, 2, {kind: "tap"}],
    ["a wobble of 8 px still taps", drag([{x: 108, y: 300}]), 1, 2, {kind: "tap"}],
    ["a finger that wandered off and came most of the way back still drags", drag([{x: 100, y: 320}, {x: 100, y: 305}]), 1, 2, {kind: "wheel", dy: -10}],
    ["dragging up 100 px scrolls the page down by 100 × scale", drag([{x: 100, y: 250}, {x: 101, y: 200}]), 1, 2, {kind: "wheel", dy: 200}],
    ["dragging down scrolls up", drag([{x: 100, y: 340}]), 1, 1.5, {kind: "wheel", dy: -60}],
    ["a drag of a zoomed picture only pans it", drag([{x: 100, y: 200}]), 2, 2, {kind: "none"}],
    ["the last finger up after a pinch sends nothing", drag([], true), 1, 2, {kind: "none"}],
  ])("%s", (_, g, zoom, scale, end) => expect(gestureEnd(g, zoom, scale)).toEqual(end));

  it("keeps zoom between 1× and 5× and the picture over its whole frame", () => {
    expect(clampZoom({zoom: 9, x: -1000, y: 20}, 100, 200)).toEqual({zoom: 5, x: -400, y: 0});
    expect(clampZoom({zoom: 0.4, x: -30, y: -30}, 100, 200)).toEqual(kNoZoom);
    expect(clampZoom({zoom: Number.NaN, x: 5, y: 5}, 100, 200)).toEqual(kNoZoom);
    expect(panZoom({zoom: 2, x: -50, y: -50}, -80, 30, 100, 200)).toEqual({zoom: 2, x: -100, y: -20});
  });

  it("pinching zooms around the fingers' midpoint", () => {
    // The spot under the midpoint (50, 80) stays under it at twice the size.
    const z = pinchZoom(kNoZoom, {x: 50, y: 80}, 100, {x: 50, y: 80}, 200, 100, 200);
    expect(z).toEqual({zoom: 2, x: -50, y: -80});
    // Moving the fingers while pinching carries the spot along, inside the frame.
    expect(pinchZoom(kNoZoom, {x: 50, y: 80}, 100, {x: 60, y: 70}, 200, 100, 200)).toEqual({zoom: 2, x: -40, y: -90});
    expect(pinchZoom(z, {x: 10, y: 10}, 50, {x: 10, y: 10}, 1000, 100, 200).zoom).toBe(5);
    // Pinching in past 1× gives back the whole picture.
    expect(pinchZoom(z, {x: 10, y: 10}, 100, {x: 10, y: 10}, 10, 100, 200)).toEqual(kNoZoom);
  });

  it.each([
    [2, "2.0× · Reset"],
    [2.46, "2.5× · Reset"],
    [5, "5.0× · Reset"],
  ])("zoom %s reads %s", (zoom, label) => expect(zoomLabel(zoom)).toBe(label));
});

describe("frameWidth", () => {
  it.each([
    // An area taller than the picture needs: the whole width.
    [372, 600, 1280 / 800, 372],
    // A short area: narrower, so that the bar and the whole picture fit its height.
    [372, 136, 1280 / 800, (136 - 34) * 1.6],
    // A phone-sized page in a wide area.
    [800, 500, 390 / 844, (500 - 34) * (390 / 844)],
    // Never under 40 px.
    [372, 30, 1280 / 800, 40],
  ])("in %d × %d at aspect %f is %f", (w, h, aspect, expected) => {
    expect(frameWidth(w, h, aspect)).toBeCloseTo(expected, 6);
  });
});

describe("the state an answer leaves shown", () => {
  const steps = [{command: "open", target: "https://shop.example", value: ""}];
  const polled = {open: true, frame: "f2", steps};
  it.each([
    ["a poll after a save keeps the saved path", {open: true, steps, saved: "/h/recordings/a.side"}, polled, "/h/recordings/a.side", null],
    [
      "a poll after a screenshot keeps the captured note",
      {open: true, steps, captured: {kind: "screenshot" as const, path: "/h/captures/s.png"}},
      polled,
      null,
      "/h/captures/s.png",
    ],
    ["a new step forgets the saved path", {open: true, steps, saved: "/h/recordings/a.side"}, {...polled, steps: [...steps, {command: "click", target: "id=go", value: ""}]}, null, null],
    ["a closed browser forgets both", {open: true, steps, saved: "/h/recordings/a.side", captured: {kind: "video" as const, path: "/h/c.mp4"}}, {open: false}, undefined, undefined],
    ["a new save names its own file", {open: true, steps, saved: "/h/recordings/a.side"}, {...polled, saved: "/h/recordings/b.side"}, "/h/recordings/b.side", null],
  ] as [string, BrowserState, BrowserState, string | null | undefined, string | null | undefined][])("%s", (_, shown, answer, saved, captured) => {
    const next = adoptState(shown, answer);
    expect(next.saved).toBe(saved);
    expect(next.captured?.path ?? next.captured).toBe(captured);
    expect(next.frame).toBe(answer.frame);
  });
});
