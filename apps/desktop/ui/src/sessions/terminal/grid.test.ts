import {describe, expect, test} from "vitest";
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
  const cases: {name: string; fits: (Grid | undefined)[]; sent: Grid[]}[] = [
    {name: "the first real grid is sent", fits: [{cols: 80, rows: 24}], sent: [{cols: 80, rows: 24}]},
    {
      name: "the same grid again is not",
      fits: [{cols: 80, rows: 24}, {cols: 80, rows: 24}, {cols: 80, rows: 24}],
      sent: [{cols: 80, rows: 24}],
    },
    {
      name: "a change of either side is, and so is going back",
      fits: [{cols: 80, rows: 24}, {cols: 81, rows: 24}, {cols: 81, rows: 30}, {cols: 80, rows: 24}],
      sent: [{cols: 80, rows: 24}, {cols: 81, rows: 24}, {cols: 81, rows: 30}, {cols: 80, rows: 24}],
    },
    {
      name: "no proposal or an empty grid (a hidden element) is not sent",
      fits: [undefined, {cols: 0, rows: 0}, {cols: NaN, rows: 5}, {cols: 100, rows: 40}, undefined],
      sent: [{cols: 100, rows: 40}],
    },
  ];
  test.each(cases)("$name", ({fits, sent}) => {
    const out: Grid[] = [];
    const r = new GridReport((g) => out.push(g));
    fits.forEach((g) => r.update(g));
    expect(out).toEqual(sent);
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
