// The microbrowser view's logic without the page: the browser state it reads,
// the runs built from run events, the stored view settings and the panel's geometry.

export type Tab = {id: string; url: string; title: string; active: boolean};
export type RecordedStep = {command: string; target: string; value: string};
export type BrowserState = {
  open: boolean;
  frame?: string | null;
  url?: string | null;
  title?: string | null;
  viewport?: [number, number] | null;
  tabs?: Tab[];
  recording?: number | null;
  steps?: RecordedStep[];
  saved?: string | null;
  captured?: {kind: "screenshot" | "video"; path: string} | null;
  editable?: boolean;
};

export type StepState = "pending" | "running" | "ok" | "fail";
export type RunStep = {
  index: number;
  command: string;
  target: string;
  value: string;
  state: StepState;
  error: string | null;
  ms: number | null;
};
export type Run = {
  run_id: string;
  name: string;
  base_url: string;
  steps: RunStep[];
  frame: string | null;
  url: string | null;
  done: boolean;
  passed: boolean;
};
export type Runs = {runs: Run[]; fresh: boolean};

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

// Applies one run event. The fresh flag (at start, after a replay, after "saved")
// makes the next new run replace the list.
export function applyRunEvent(list: Runs, event: unknown): Runs {
  if (!event || typeof event !== "object") return list;
  const e = event as Record<string, unknown>;
  const type = text(e.type);
  const id = text(e.run_id);
  if (type === "saved") return {...list, fresh: true};
  if (type === "run_start") {
    const steps: RunStep[] = (Array.isArray(e.steps) ? e.steps : []).map((s: Record<string, unknown>, i: number) => ({
      index: num(s?.index) ?? i,
      command: text(s?.command),
      target: text(s?.target),
      value: text(s?.value),
      state: "pending",
      error: null,
      ms: null,
    }));
    const run: Run = {
      run_id: id,
      name: text(e.name),
      base_url: text(e.base_url),
      steps,
      frame: null,
      url: text(e.base_url) || null,
      done: false,
      passed: false,
    };
    const at = list.runs.findIndex((r) => r.run_id === id);
    if (at >= 0) return {runs: list.runs.map((r, i) => (i === at ? run : r)), fresh: false};
    return {runs: list.fresh ? [run] : [...list.runs, run], fresh: false};
  }
  const change = (fn: (r: Run) => Run): Runs => ({...list, runs: list.runs.map((r) => (r.run_id === id ? fn(r) : r))});
  if (type === "step") {
    const index = num(e.index);
    const state = text(e.state) as StepState;
    return change((r) => ({
      ...r,
      steps: r.steps.map((s) =>
        s.index === index ? {...s, state, error: typeof e.error === "string" ? e.error : null, ms: num(e.ms)} : s,
      ),
    }));
  }
  if (type === "frame") {
    const png = text(e.png);
    return change((r) => ({...r, frame: png ? `data:image/png;base64,${png}` : r.frame, url: text(e.url) || r.url}));
  }
  if (type === "run_end")
    return change((r) => ({...r, done: true, passed: e.passed === true, url: text(e.final_url) || r.url}));
  return list;
}

// The runs as a replay's events give them: replacing the list when there are any.
export function replayRuns(list: Runs, events: unknown[]): Runs {
  if (events.length === 0) return list;
  return events.reduce<Runs>((acc, e) => applyRunEvent(acc, e), {runs: [], fresh: true});
}

// Stored settings; a value of the wrong shape counts as missing.
export type Size = {w: number; h: number};
export type Commands = {hidden: boolean; height: number};
export type Pip = {right: number; bottom: number; width: number; height: number};

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function readSize(v: unknown): Size {
  const o = v as Record<string, unknown> | null;
  return o && isNum(o.w) && isNum(o.h) && o.w > 0 && o.h > 0 ? {w: o.w, h: o.h} : {w: 1280, h: 800};
}

export function readCommands(v: unknown): Commands {
  const o = v as Record<string, unknown> | null;
  return o && typeof o.hidden === "boolean" && isNum(o.height) ? {hidden: o.hidden, height: o.height} : {hidden: false, height: 220};
}

export function readPip(v: unknown): Pip {
  const o = v as Record<string, unknown> | null;
  return o && isNum(o.right) && isNum(o.bottom) && isNum(o.width) && isNum(o.height)
    ? {right: o.right, bottom: o.bottom, width: o.width, height: o.height}
    : {right: 16, bottom: 16, width: 440, height: 640};
}

export function readRecent(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, 5) : [];
}

// The address at the front of the recent list, without duplicates, at most 5.
export function addRecent(recent: string[], url: string): string[] {
  return [url, ...recent.filter((u) => u !== url)].slice(0, 5);
}

// The panel kept inside the area: at least 320 × 380 when the area allows.
export function clampPip(p: Pip, areaW: number, areaH: number): Pip {
  const width = Math.max(Math.min(p.width, areaW - 16), Math.min(320, areaW));
  const height = Math.max(Math.min(p.height, areaH - 16), Math.min(380, areaH));
  const right = Math.min(Math.max(p.right, 0), Math.max(0, areaW - width));
  const bottom = Math.min(Math.max(p.bottom, 0), Math.max(0, areaH - height));
  return {width, height, right, bottom};
}

// An edge closer than 40 px to its side snaps to 16 px from it.
export function snapPip(p: Pip, areaW: number, areaH: number): Pip {
  const snap = (d: number, room: number) => (d < 40 ? 16 : room - d < 40 ? Math.max(0, room - 16) : d);
  return {
    ...p,
    right: snap(p.right, areaW - p.width),
    bottom: snap(p.bottom, areaH - p.height),
  };
}

export const pageSizes: {label: string; width: number; height: number}[] = [
  {label: "Desktop", width: 1280, height: 800},
  {label: "Laptop", width: 1440, height: 900},
  {label: "Tablet", width: 768, height: 1024},
  {label: "Phone", width: 390, height: 844},
];

// The keys sent as key actions.
export const namedKeys = new Set([
  "Enter",
  "Tab",
  "Backspace",
  "Delete",
  "Escape",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Home",
  "End",
  "PageUp",
  "PageDown",
]);

// The shown address as host and path, "about:blank" when none.
export function hostAndPath(url: string | null | undefined): string {
  if (!url) return "about:blank";
  try {
    const u = new URL(url);
    return u.host ? u.host + (u.pathname === "/" ? "" : u.pathname) : url;
  } catch {
    return url;
  }
}

export function elapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
