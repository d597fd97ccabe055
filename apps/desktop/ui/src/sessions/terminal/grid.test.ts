import {describe, expect, test} from "vitest";
import {homeFolderPrompt} from "../prompt";
import {FrameCoalescer, GridReport, exitedText} from "./grid";
import type {Grid} from "./grid";

function frames() {
  const queued = new Map<number, () => void>();
  let next = 1;
  const c = new FrameCoalescer(
    (fn) => {
      queued.set(next, fn);
      return next++;
    },
    (h) => queued.delete(h),
  );
  const tick = () => {
    const now = [...queued.values()];
    queued.clear();
    now.forEach((fn) => fn());
  };
  return {c, queued, tick};
}

describe("frame coalescing", () => {
  test("many requests within a frame run the latest job once", () => {
    const {c, queued, tick} = frames();
    const ran: string[] = [];
    c.schedule(() => ran.push("a"));
    c.schedule(() => ran.push("b"));
    c.schedule(() => ran.push("c"));
    expect(queued.size).toBe(1);
    tick();
    expect(ran).toEqual(["c"]);
    tick();
    expect(ran).toEqual(["c"]);
    c.schedule(() => ran.push("d"));
    tick();
    expect(ran).toEqual(["c", "d"]);
  });

  test("a disposed coalescer cancels its frame", () => {
    const {c, queued, tick} = frames();
    const ran: string[] = [];
    c.schedule(() => ran.push("a"));
    c.dispose();
    expect(queued.size).toBe(0);
    tick();
    expect(ran).toEqual([]);
  });
});

describe("grid report", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const g = (cols: number, rows: number): Grid => ({cols, rows});

  // Each step is a fitted grid (or none), or "done" to answer the oldest call.
  type Step = Grid | undefined | "done" | "fail";
  const cases: {name: string; steps: Step[]; sent: Grid[]}[] = [
    {name: "the first real grid is sent", steps: [g(80, 24)], sent: [g(80, 24)]},
    {
      name: "the same grid again is not",
      steps: [g(80, 24), "done", g(80, 24), g(80, 24)],
      sent: [g(80, 24)],
    },
    {
      name: "a change of either side is, and so is going back",
      steps: [g(80, 24), "done", g(81, 24), "done", g(81, 30), "done", g(80, 24)],
      sent: [g(80, 24), g(81, 24), g(81, 30), g(80, 24)],
    },
    {
      name: "no proposal or an empty grid (a hidden element) is not sent",
      steps: [undefined, g(0, 0), g(NaN, 5), g(100, 40), "done", undefined],
      sent: [g(100, 40)],
    },
    {
      name: "changes while a call is on its way go out after it, as the latest grid only",
      steps: [g(100, 30), g(102, 36), g(110, 37), g(117, 38), "done"],
      sent: [g(100, 30), g(117, 38)],
    },
    {
      name: "a change that comes back to the grid on its way sends nothing more",
      steps: [g(100, 30), g(90, 30), g(100, 30), "done"],
      sent: [g(100, 30)],
    },
    {
      name: "a failed call does not stop later ones",
      steps: [g(100, 30), g(90, 30), "fail", "done"],
      sent: [g(100, 30), g(90, 30)],
    },
  ];
  test.each(cases)("$name", async ({steps, sent}) => {
    const calls: {grid: Grid; answer: (ok: boolean) => void}[] = [];
    let answered = 0;
    const r = new GridReport(
      (grid) => new Promise((resolve, reject) => calls.push({grid, answer: (ok) => (ok ? resolve(0) : reject("gone"))})),
    );
    for (const step of steps) {
      if (step === "done" || step === "fail") calls[answered++].answer(step === "done");
      else r.update(step);
      await settle();
    }
    expect(calls.map((c) => c.grid)).toEqual(sent);
  });
});

test.each([
  [{shell: true, custom_command: null}, "The shell exited."],
  [{shell: false, custom_command: "deploy"}, "The command exited."],
  [{shell: false, custom_command: null}, "Claude stopped in this session."],
  [{shell: false}, "Claude stopped in this session."],
])("the line under an ended %o", (s, text) => {
  expect(exitedText(s)).toBe(text);
});

test.each([
  [{question: "Start in your home folder?", detail: [], options: [{key: "folder", label: "No"}]}, true],
  [{question: "Trust this folder?", detail: [], options: []}, false],
  [null, false],
  ["Start in your home folder?", false],
])("the home-folder question is told apart: %o", (prompt, shown) => {
  expect(homeFolderPrompt(prompt) !== null).toBe(shown);
});
