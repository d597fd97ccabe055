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

// The state an answer leaves shown. Only the answer of a save or a capture names its file, so
// the next poll's answer keeps the capture's note (until it is dismissed or another one comes)
// and the save's path (while the recorded steps are still the ones saved).
export function adoptState(shown: BrowserState, answer: BrowserState): BrowserState {
  if (!answer.open) return answer;
  const sameSteps = JSON.stringify(shown.steps ?? []) === JSON.stringify(answer.steps ?? []);
  return {
    ...answer,
    saved: answer.saved ?? (shown.open && sameSteps ? shown.saved ?? null : null),
    captured: answer.captured ?? (shown.open ? shown.captured ?? null : null),
  };
}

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

// The device frame's bar above the picture, in pixels.
export const kFrameBar = 34;

// The device frame's width in a screen area of `width` × `height`: as wide as the area allows while the bar and
// the whole picture, at the page's aspect, fit its height; never under 40 px.
export function frameWidth(width: number, height: number, aspect: number): number {
  return Math.max(40, Math.min(width, (height - kFrameBar) * aspect));
}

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

// The frames the view is shown in, and what each of them offers.
export type Mode = "pip" | "floating" | "phone";

export type Controls = {
  minimize: boolean;
  popOut: boolean;
  dock: boolean;
  closePanel: boolean;
  forward: boolean;
  fullScreen: boolean;
  keyboard: boolean;
  reveal: boolean;
  // Whether a tap on a text field offers "Tap to type" rather than focusing the keyboard field itself.
  tapToType: boolean;
  // How often the state of an open browser is read.
  pollMs: number;
};

export function controls(mode: Mode): Controls {
  const phone = mode === "phone";
  return {
    minimize: mode === "pip",
    popOut: mode === "pip",
    dock: mode === "floating",
    closePanel: mode === "pip",
    forward: !phone,
    fullScreen: !phone,
    keyboard: phone,
    // The file is on the computer, not on the phone.
    reveal: !phone,
    tapToType: phone,
    pollMs: phone ? 2000 : 700,
  };
}

// The notice after a screenshot or recording, by the file's name.
export function capturedText(mode: Mode, path: string): string {
  const name = path.split("/").pop() ?? path;
  return mode === "phone" ? `Saved on your computer: ${name}` : `Saved ${name}`;
}

// Touch on the picture. Points are in pixels of the picture's frame.
export type Point = {x: number; y: number};
export const kDragPx = 8;
export const kMinZoom = 1;
export const kMaxZoom = 5;

// One gesture, from the first finger down to the last one up.
export type Gesture = {start: Point; last: Point; dragging: boolean; pinched: boolean};

export const gestureStart = (p: Point): Gesture => ({start: p, last: p, dragging: false, pinched: false});

// A finger moved: more than kDragPx from where it began makes the gesture a drag.
export function gestureMove(g: Gesture, p: Point): Gesture {
  const dragging = g.dragging || Math.hypot(p.x - g.start.x, p.y - g.start.y) > kDragPx;
  return {...g, last: p, dragging};
}

// What the release of the last finger sends: nothing after a pinch or a pan of the zoomed picture, a wheel
// scrolling the page by the drag (in page pixels) at zoom 1, else a tap.
export type GestureEnd = {kind: "none"} | {kind: "tap"} | {kind: "wheel"; dy: number};

export function gestureEnd(g: Gesture, zoom: number, scale: number): GestureEnd {
  if (g.pinched) return {kind: "none"};
  if (!g.dragging) return {kind: "tap"};
  if (zoom > kMinZoom) return {kind: "none"};
  return {kind: "wheel", dy: -(g.last.y - g.start.y) * scale};
}

// The zoomed picture: scaled by zoom from its top left corner, then moved by x and y.
export type Zoom = {zoom: number; x: number; y: number};
export const kNoZoom: Zoom = {zoom: 1, x: 0, y: 0};

// Zoom kept between 1× and 5×, and the picture kept covering its frame of width w and height h.
export function clampZoom(z: Zoom, w: number, h: number): Zoom {
  const zoom = Math.min(kMaxZoom, Math.max(kMinZoom, Number.isFinite(z.zoom) ? z.zoom : kMinZoom));
  const keep = (v: number, size: number) => Math.min(0, Math.max(size * (1 - zoom), v));
  return {zoom, x: keep(z.x, w), y: keep(z.y, h)};
}

// Two fingers: the zoom grows with their distance, and the spot under their first midpoint follows the midpoint.
export function pinchZoom(from: Zoom, startMid: Point, startDist: number, mid: Point, dist: number, w: number, h: number): Zoom {
  if (!(startDist > 0)) return from;
  const zoom = Math.min(kMaxZoom, Math.max(kMinZoom, (from.zoom * dist) / startDist));
  const cx = (startMid.x - from.x) / from.zoom;
  const cy = (startMid.y - from.y) / from.zoom;
  return clampZoom({zoom, x: mid.x - cx * zoom, y: mid.y - cy * zoom}, w, h);
}

export const panZoom = (z: Zoom, dx: number, dy: number, w: number, h: number): Zoom => clampZoom({...z, x: z.x + dx, y: z.y + dy}, w, h);

export const zoomLabel = (zoom: number): string => `${zoom.toFixed(1)}× · Reset`;
