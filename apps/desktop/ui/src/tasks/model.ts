// The tasks view's texts and its swipe gesture, apart from the browser.

export interface TodayTask {
  id: string;
  title: string;
  status: string;
  goal_title: string;
  parent_title?: string | null;
  estimate_minutes?: number | null;
}

export interface Pattern {
  id: string;
  trigger: string;
  guidance: string;
  scope: string;
  scope_value: string;
  confidence: number;
  origin: string;
}

export interface Step {
  ok: boolean;
  command: string;
  target: string;
  error?: string | null;
}

export interface TestRun {
  id: string;
  name: string;
  url: string;
  status: string;
  created_at: string;
  outcome: {steps: Step[]; console_errors: string[]; network_failures: string[]; screenshots: string[]};
  visual: {verdict: string; issues: string[]} | null;
}

// The line under a task's title: its goal, the parent for a subtask, the estimate.
export function todayMeta(t: TodayTask): string {
  const where = t.parent_title ? `${t.goal_title} › ${t.parent_title}` : t.goal_title;
  return t.estimate_minutes != null ? `${where} · ~${t.estimate_minutes} min` : where;
}

export const planning = (title: string) => `Planning “${title}”…`;
export const planned = (n: number, title: string) => `Planned ${n} tasks for “${title}”`;
export const planFailed = (title: string, error: string) => `Couldn't plan “${title}” yet: ${error}`;

export function patternMeta(p: Pattern): string {
  const parts: string[] = [];
  if (p.scope !== "global") parts.push(`${p.scope}: ${p.scope_value}`);
  parts.push(`${Math.round(p.confidence * 100)}% confidence`);
  parts.push(p.origin === "learned" ? "learned" : "yours");
  return parts.join(" · ");
}

// "{command} {target}: {error}" of the first failed step, or null.
export function firstFailure(steps: Step[]): string | null {
  const step = steps.find((s) => !s.ok);
  if (!step) return null;
  const what = [step.command, step.target].filter((s) => s !== "").join(" ");
  return step.error ? `${what}: ${step.error}` : what;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

// Console errors and failed requests, each only when there are any; null when neither.
export function problemsLine(consoleErrors: number, failedRequests: number): string | null {
  const parts: string[] = [];
  if (consoleErrors > 0) parts.push(plural(consoleErrors, "console error"));
  if (failedRequests > 0) parts.push(plural(failedRequests, "failed request"));
  return parts.length ? parts.join(" · ") : null;
}

export function visualLine(visual: TestRun["visual"]): string | null {
  if (!visual) return null;
  const issues = visual.issues ?? [];
  return `Visual check: ${visual.verdict}` + (issues.length ? ` — ${issues.join("; ")}` : "");
}

// The run's last two screenshots, oldest first.
export function thumbnails(run: TestRun): string[] {
  return (run.outcome?.screenshots ?? []).slice(-2);
}

// A swipe on a row: nothing is decided until the finger has travelled more
// than 10 px; a mostly vertical travel is the page's scrolling, a horizontal
// one drags the row, and releasing it past 80 px either way acts.
export const kSlop = 10;
export const kSwipe = 80;

export type SwipeState = "pending" | "dragging" | "scrolling";
export type SwipeResult = "done" | "blocked" | null;

export class Swipe {
  state: SwipeState = "pending";
  dx = 0;
  private readonly x0: number;
  private readonly y0: number;

  constructor(x: number, y: number) {
    this.x0 = x;
    this.y0 = y;
  }

  // Returns the state after the move; "dragging" means the row follows dx.
  move(x: number, y: number): SwipeState {
    if (this.state === "scrolling") return this.state;
    const dx = x - this.x0;
    const dy = y - this.y0;
    if (this.state === "pending") {
      if (Math.abs(dy) > kSlop && Math.abs(dy) > Math.abs(dx)) this.state = "scrolling";
      else if (Math.abs(dx) > kSlop) this.state = "dragging";
    }
    this.dx = this.state === "dragging" ? dx : 0;
    return this.state;
  }

  end(): SwipeResult {
    if (this.state !== "dragging") return null;
    if (this.dx > kSwipe) return "done";
    if (this.dx < -kSwipe) return "blocked";
    return null;
  }
}
