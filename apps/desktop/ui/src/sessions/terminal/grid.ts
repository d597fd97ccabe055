// The terminal's size and the texts around it, without the browser.
import type {Session} from "../../host/types";
import {OneAtATime} from "./feed";

export interface Grid {
  cols: number;
  rows: number;
}

// Runs the latest scheduled job once on the next frame, however often it is scheduled meanwhile.
export class FrameCoalescer {
  private pending: number | null = null;
  private job: (() => void) | null = null;

  constructor(
    private readonly request: (fn: () => void) => number,
    private readonly cancel: (handle: number) => void,
  ) {}

  schedule(job: () => void): void {
    this.job = job;
    if (this.pending !== null) return;
    this.pending = this.request(() => {
      this.pending = null;
      const run = this.job;
      this.job = null;
      run?.();
    });
  }

  dispose(): void {
    if (this.pending !== null) this.cancel(this.pending);
    this.pending = null;
    this.job = null;
  }
}

// The grid size told to the host: only a real change is told again, and one
// call at a time, so that calls cannot overtake each other; changes made while
// one is on its way go out after it as the latest size alone.
export class GridReport {
  private sent: Grid | null = null;
  private wanted: Grid | null = null;
  private readonly calls: OneAtATime<Grid>;

  constructor(send: (grid: Grid) => Promise<unknown>) {
    this.calls = new OneAtATime(() => {
      const grid = this.wanted;
      if (!grid || (this.sent && this.sent.cols === grid.cols && this.sent.rows === grid.rows)) return null;
      this.sent = grid;
      return grid;
    }, send);
  }

  update(grid: Grid | undefined): void {
    if (!grid || !(grid.cols > 0) || !(grid.rows > 0)) return;
    this.wanted = {cols: grid.cols, rows: grid.rows};
    this.calls.kick();
  }
}

// The line under a terminal whose program ended.
export function exitedText(s: Pick<Session, "shell" | "custom_command">): string {
  if (s.shell) return "The shell exited.";
  if (s.custom_command) return "The command exited.";
  return "Claude stopped in this session.";
}
