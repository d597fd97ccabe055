import {describe, expect, it} from "vitest";
import {
  cacheKey,
  checksText,
  createProjectText,
  firstLines,
  groupHeading,
  groupTasks,
  progress,
  progressText,
  resumePrompt,
} from "./model";
import type {Attempt, Task, TaskStatus} from "./model";

function task(id: string, status: TaskStatus, over: Partial<Task> = {}): Task {
  return {id, title: id, description: "", status, ...over};
}

describe("progress", () => {
  it.each([
    ["no tasks", [], {done: 0, total: 0, blocked: 0, percent: 0}, "No tasks yet"],
    ["only cancelled tasks", [task("a", "cancelled"), task("b", "cancelled")], {done: 0, total: 0, blocked: 0, percent: 0},
      "No tasks yet"],
    ["cancelled left out of the total", [task("a", "done"), task("b", "cancelled"), task("c", "todo")],
      {done: 1, total: 2, blocked: 0, percent: 50}, "1 of 2 done"],
    ["rounded, with blocked", [task("a", "done"), task("b", "blocked"), task("c", "in_progress")],
      {done: 1, total: 3, blocked: 1, percent: 33}, "1 of 3 done · 1 blocked"],
    ["two thirds round up", [task("a", "done"), task("b", "done"), task("c", "todo")],
      {done: 2, total: 3, blocked: 0, percent: 67}, "2 of 3 done"],
    ["all done", [task("a", "done")], {done: 1, total: 1, blocked: 0, percent: 100}, "1 of 1 done"],
  ])("%s", (_name, tasks, want, text) => {
    const p = progress(tasks);
    expect(p).toEqual(want);
    expect(progressText(p)).toBe(text);
  });
});

describe("task groups", () => {
  const shape = (tasks: Task[]) =>
    groupTasks(tasks).map((g) => [groupHeading(g), g.items.map((i) => [i.task.id, i.subtasks.map((s) => s.id)])]);

  it("orders the groups In progress, To do, Blocked, Done and leaves out empty ones and cancelled tasks", () => {
    expect(
      shape([task("d", "done"), task("t1", "todo"), task("x", "cancelled"), task("p", "in_progress"), task("t2", "todo")]),
    ).toEqual([
      ["In progress · 1", [["p", []]]],
      ["To do · 2", [["t1", []], ["t2", []]]],
      ["Done · 1", [["d", []]]],
    ]);
  });

  it("lists subtasks under their parent's group whatever their own status", () => {
    expect(
      shape([
        task("b", "blocked"),
        task("b1", "done", {parent_id: "b"}),
        task("b2", "in_progress", {parent_id: "b"}),
        task("b3", "cancelled", {parent_id: "b"}),
        task("t", "todo"),
      ]),
    ).toEqual([
      ["To do · 1", [["t", []]]],
      ["Blocked · 1", [["b", ["b1", "b2"]]]],
    ]);
  });

  it("hides the subtasks of a cancelled parent and shows one whose parent is unknown as top-level", () => {
    expect(
      shape([task("c", "cancelled"), task("c1", "todo", {parent_id: "c"}), task("o", "todo", {parent_id: "gone"})]),
    ).toEqual([["To do · 1", [["o", []]]]]);
  });
});

describe("row texts", () => {
  it.each([
    [[], null],
    [[{text: "tests pass"}], "1 check: tests pass"],
    [[{text: "a"}, {text: "b"}, {text: "c"}], "3 checks: a; b; c"],
  ])("criteria %j read %j", (criteria, want) => {
    expect(checksText(criteria)).toBe(want);
  });

  it("keeps the description's first two lines", () => {
    expect(firstLines("one\ntwo\nthree")).toBe("one\ntwo");
    expect(firstLines("one\r\ntwo")).toBe("one\ntwo");
    expect(firstLines("")).toBe("");
  });
});

describe("the resume prompt", () => {
  const closing = "When you finish or stop, update the task's context (task id t-9) so it can be resumed.";

  it("has three lines of text for a task without context, criteria or noted attempts", () => {
    const attempts: Attempt[] = [{outcome: "fail", notes: "   ", created_at: "2026-01-02T00:00:00Z"}];
    const text = resumePrompt(task("t-9", "todo", {title: "Ship it", description: "  \n "}), attempts);
    expect(text).toBe(["Continue this task: Ship it", "Status: To do", "", closing].join("\n"));
  });

  it("adds the trimmed context, the criteria and the noted attempts in that order", () => {
    const t = task("t-9", "in_progress", {
      title: "Fix login",
      description: "  Form posts to /auth.\nCheck the cookie.  ",
      criteria: [{text: "login works"}, {text: "tests pass"}],
    });
    const attempts: Attempt[] = [
      {outcome: "fail", notes: " cookie missing ", created_at: "2026-01-01T00:00:00Z"},
      {outcome: "pass", notes: "", created_at: "2026-01-02T00:00:00Z"},
      {outcome: "pass", notes: "fixed the domain", created_at: "2026-01-03T00:00:00Z"},
    ];
    expect(resumePrompt(t, attempts)).toBe(
      [
        "Continue this task: Fix login",
        "Status: In progress",
        "",
        "Context:",
        "Form posts to /auth.\nCheck the cookie.",
        "",
        "Done when:",
        "- login works",
        "- tests pass",
        "",
        "Tried so far:",
        "- Failed: cookie missing",
        "- Passed: fixed the domain",
        "",
        closing,
      ].join("\n"),
    );
  });
});

describe("a new project's text", () => {
  it.each([
    ["  Launch the site ", "", "Launch the site"],
    ["Launch the site", "    ", "Launch the site"],
    [" Launch the site", "  Live on the domain \n", "Launch the site\nLive on the domain"],
  ])("%j with %j", (name, description, want) => {
    expect(createProjectText(name, description)).toBe(want);
  });
});

describe("the cache key", () => {
  it.each([
    [null, "tr.projects.last:local"],
    ["", "tr.projects.last:local"],
    ["mac-42", "tr.projects.last:mac-42"],
  ])("for %j is %j", (mac, want) => {
    expect(cacheKey(mac)).toBe(want);
  });
});
