// The terminal's size and the texts around it, without the browser.
import type {Session} from "../../host/types";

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

// The grid size last told to the host: only a real change is told again.
export class GridReport {
  private last: Grid | null = null;

  constructor(private readonly send: (grid: Grid) => void) {}

  update(grid: Grid | undefined): void {
    if (!grid || !(grid.cols > 0) || !(grid.rows > 0)) return;
    if (this.last && this.last.cols === grid.cols && this.last.rows === grid.rows) return;
    this.last = {cols: grid.cols, rows: grid.rows};
    this.send(this.last);
  }
}

// The line under a terminal whose program ended.
export function exitedText(s: Pick<Session, "shell" | "custom_command">): string {
  if (s.shell) return "The shell exited.";
  if (s.custom_command) return "The command exited.";
  return "Claude stopped in this session.";
}
