import {describe, expect, it} from "vitest";
import {Swipe, firstFailure, patternMeta, planFailed, planned, planning, problemsLine, thumbnails, todayMeta, visualLine} from "./model";
import type {Pattern, TestRun} from "./model";

describe("the swipe", () => {
  // Each case: the moves from (100, 100), the state after the last, the result on release.
  it.each([
    ["60 px right does nothing", [[130, 102], [160, 101]], "dragging", null],
    ["90 px right completes", [[130, 100], [190, 104]], "dragging", "done"],
    ["90 px left blocks", [[70, 100], [10, 98]], "dragging", "blocked"],
    ["80 px exactly does nothing", [[180, 100]], "dragging", null],
    ["vertical travel over 10 px gives up", [[104, 112], [190, 112]], "scrolling", null],
    ["a small wobble decides nothing", [[106, 108]], "pending", null],
    ["vertical not beyond horizontal still drags", [[115, 112], [195, 130]], "dragging", "done"],
    ["dragging stays dragging when the finger drifts down", [[120, 100], [195, 160]], "dragging", "done"],
  ] as const)("%s", (_name, moves, state, result) => {
    const s = new Swipe(100, 100);
    for (const [x, y] of moves) s.move(x, y);
    expect(s.state).toBe(state);
    expect(s.end()).toBe(result);
  });

  it("moves the row only while dragging", () => {
    const s = new Swipe(0, 0);
    s.move(8, 0);
    expect(s.dx).toBe(0);
    s.move(-40, 3);
    expect(s.dx).toBe(-40);
  });
});

describe("today rows", () => {
  it.each([
    [{goal_title: "Launch", parent_title: null, estimate_minutes: null}, "Launch"],
    [{goal_title: "Launch", parent_title: "", estimate_minutes: 30}, "Launch · ~30 min"],
    [{goal_title: "Launch", parent_title: "Set up DNS", estimate_minutes: 0}, "Launch › Set up DNS · ~0 min"],
  ])("%j reads %j", (over, want) => {
    expect(todayMeta({id: "t", title: "t", status: "todo", ...over})).toBe(want);
  });

  it("words the plan job lines", () => {
    expect(planning("Launch")).toBe("Planning “Launch”…");
    expect(planned(4, "Launch")).toBe("Planned 4 tasks for “Launch”");
    expect(planFailed("Launch", "no model")).toBe("Couldn't plan “Launch” yet: no model");
  });
});

describe("pattern cards", () => {
  const p = (over: Partial<Pattern>): Pattern => ({
    id: "p", trigger: "t", guidance: "g", scope: "global", scope_value: "", confidence: 0.5, origin: "learned", ...over,
  });
  it.each([
    [{}, "50% confidence · learned"],
    [{scope: "repo", scope_value: "acme/shop", confidence: 0.666, origin: "user"}, "repo: acme/shop · 67% confidence · yours"],
    [{scope: "site", scope_value: "shop.example.com", confidence: 0.3}, "site: shop.example.com · 30% confidence · learned"],
  ])("%j reads %j", (over, want) => {
    expect(patternMeta(p(over))).toBe(want);
  });
});

describe("test run cards", () => {
  it.each([
    [[{ok: true, command: "open", target: "/"}], null],
    [[{ok: true, command: "open", target: "/"}, {ok: false, command: "click", target: "#buy", error: "not found"},
      {ok: false, command: "type", target: "#q", error: "later"}], "click #buy: not found"],
    [[{ok: false, command: "assertTitle", target: "", error: "was Home"}], "assertTitle: was Home"],
    [[{ok: false, command: "click", target: "#x", error: null}], "click #x"],
  ])("steps %j give %j", (steps, want) => {
    expect(firstFailure(steps)).toBe(want);
  });

  it.each([
    [0, 0, null],
    [1, 0, "1 console error"],
    [0, 1, "1 failed request"],
    [3, 2, "3 console errors · 2 failed requests"],
  ])("%i console errors and %i failed requests read %j", (c, n, want) => {
    expect(problemsLine(c, n)).toBe(want);
  });

  it.each([
    [null, null],
    [{verdict: "ok", issues: []}, "Visual check: ok"],
    [{verdict: "issues", issues: ["button cut off", "low contrast"]}, "Visual check: issues — button cut off; low contrast"],
  ])("visual %j reads %j", (visual, want) => {
    expect(visualLine(visual)).toBe(want);
  });

  it("shows the last two screenshots", () => {
    const run = (screenshots: string[]) =>
      ({outcome: {steps: [], console_errors: [], network_failures: [], screenshots}}) as unknown as TestRun;
    expect(thumbnails(run(["a", "b", "c"]))).toEqual(["b", "c"]);
    expect(thumbnails(run(["a"]))).toEqual(["a"]);
  });
});
