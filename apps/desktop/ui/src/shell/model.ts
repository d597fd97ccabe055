// The shell's rules that need no browser: session display states, the default
// kind of a new session, custom command ids, tab selection, the keyboard,
// the shortcut texts and the place of the files panel.
import type {CustomCommand, Session, SessionEvent, Status} from "../host/types";

export type ShownState = Status | "done";

export function shownState(s: Pick<Session, "id" | "status">, done: ReadonlySet<string>): ShownState {
  return s.status === "ready" && done.has(s.id) ? "done" : s.status;
}

export const stateLabels: Record<ShownState, string> = {
  stopped: "Not started",
  starting: "Starting",
  ready: "Ready",
  busy: "Working",
  waiting: "Needs your approval",
  done: "Done working",
  exited: "Stopped",
};

// The state text of a tab: shell and custom-command tabs only say whether they run.
export function stateText(s: Session, done: ReadonlySet<string>): string {
  if (s.shell || s.custom_command) return s.status === "exited" ? "Exited" : "Running";
  return stateLabels[shownState(s, done)];
}

export type DefaultKind = {kind: "agent"} | {kind: "shell"} | {kind: "engine"; id: string} | {kind: "command"; id: string};

export function parseDefaultKind(text: string | null): DefaultKind {
  if (text === "shell") return {kind: "shell"};
  if (text?.startsWith("engine:") && text.length > 7) return {kind: "engine", id: text.slice(7)};
  if (text?.startsWith("command:") && text.length > 8) return {kind: "command", id: text.slice(8)};
  return {kind: "agent"};
}

export function defaultKindText(k: DefaultKind): string {
  return k.kind === "engine" || k.kind === "command" ? `${k.kind}:${k.id}` : k.kind;
}

// The label in lower case, runs of other characters as "-", "command" when
// empty, "-2", "-3", … appended when taken.
export function customCommandId(label: string, taken: Iterable<string>): string {
  const base =
    label
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "") || "command";
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

export function commandIds(commands: CustomCommand[]): string[] {
  return commands.map((c) => c.id);
}

// Closing a tab: when it was active, the tab now at its index (or the last, or none) is.
export function afterClose(
  sessions: Session[],
  active: string | null,
  id: string,
): {sessions: Session[]; active: string | null} {
  const at = sessions.findIndex((s) => s.id === id);
  if (at < 0) return {sessions, active};
  const rest = sessions.filter((s) => s.id !== id);
  if (active !== id) return {sessions: rest, active};
  const next = rest[at] ?? rest[rest.length - 1];
  return {sessions: rest, active: next ? next.id : null};
}

// The active id after the list was read: kept when it still exists, else the first, else none.
export function keepActive(sessions: Session[], active: string | null): string | null {
  if (active && sessions.some((s) => s.id === active)) return active;
  return sessions[0]?.id ?? null;
}

// The tab a menu id selects, or undefined when it selects none.
export function selectByMenu(id: string, sessions: Session[], active: string | null): string | undefined {
  const n = sessions.length;
  if (n === 0) return undefined;
  const at = sessions.findIndex((s) => s.id === active);
  if (id === "session:next") return sessions[at < 0 ? 0 : (at + 1) % n].id;
  if (id === "session:prev") return sessions[at < 0 ? n - 1 : (at - 1 + n) % n].id;
  const m = /^session:goto:([1-9])$/.exec(id);
  if (!m) return undefined;
  const k = Number(m[1]);
  if (k === 9) return sessions[n - 1].id;
  return k <= n ? sessions[k - 1].id : undefined;
}

export interface Applied {
  sessions: Session[];
  done: Set<string>;
  reload: boolean;
}

// A session event applied to the tabs and the done set; onScreen is the
// session the user looks at (null when another view is shown).
export function applyEvent(sessions: Session[], done: ReadonlySet<string>, e: SessionEvent, onScreen: string | null): Applied {
  const nextDone = new Set(done);
  const update = (id: string, f: (s: Session) => Session) => sessions.map((s) => (s.id === id ? f(s) : s));
  switch (e.type) {
    case "status": {
      const before = sessions.find((s) => s.id === e.id);
      if (e.status !== "ready") nextDone.delete(e.id);
      else if (before && (before.status === "busy" || before.status === "waiting") && onScreen !== e.id) nextDone.add(e.id);
      return {sessions: update(e.id, (s) => ({...s, status: e.status, mode: e.mode})), done: nextDone, reload: false};
    }
    case "prompt":
      return {sessions: update(e.id, (s) => ({...s, prompt: e.prompt})), done: nextDone, reload: false};
    case "title":
      return {
        sessions: update(e.id, (s) => ({...s, title: e.title, title_source: e.title_source})),
        done: nextDone,
        reload: false,
      };
    case "sessions_changed":
      return {sessions, done: nextDone, reload: true};
    default:
      return {sessions, done: nextDone, reload: false};
  }
}

// The events that came while a list was in flight, laid on that list's answer.
// Each sets a value, so one the answer already holds changes nothing.
export function replayEvents(sessions: Session[], events: readonly SessionEvent[]): Session[] {
  return events.reduce((all, e) => applyEvent(all, new Set(), e, null).sessions, sessions);
}

export interface KeyLike {
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  code: string;
  key: string;
}

// The menu id of a key press outside macOS, or null. The application's keys
// are Control+Shift ones, as in terminal programs, so that Control alone and
// Alt reach a terminal tab's program; Control+Tab and Control+PageDown/PageUp
// switch tabs there too.
export function keyToMenuId(e: KeyLike): string | null {
  if (!e.ctrlKey || e.metaKey) return null;
  const fromCode = /^Key([A-Z])$/.exec(e.code)?.[1] ?? /^Digit([0-9])$/.exec(e.code)?.[1];
  const named = ["Tab", "PageDown", "PageUp", "Comma", "BracketRight", "BracketLeft"].includes(e.code) ? e.code : null;
  const typed = e.key.length === 1 ? (e.key === "," ? "Comma" : e.key.toUpperCase()) : e.key;
  const key = named ?? fromCode ?? typed;
  const {shiftKey: shift, altKey: alt} = e;
  if (key === "Tab" && !alt) return shift ? "session:prev" : "session:next";
  if (!shift) {
    if (alt) return null;
    if (key === "PageDown") return "session:next";
    if (key === "PageUp") return "session:prev";
    return null;
  }
  if (key === "T") return alt ? "session:shell" : "session:new";
  if (alt) return null;
  if (key === "Comma") return "session:settings";
  if (key === "BracketRight") return "session:next";
  if (key === "BracketLeft") return "session:prev";
  if (/^[1-9]$/.test(key)) return `session:goto:${key}`;
  return ({W: "session:close", O: "session:list", B: "session:sidebar"} as Record<string, string>)[key] ?? null;
}

// Whether an auto-repeated press of this id acts.
export function actsOnRepeat(id: string): boolean {
  return id === "session:next" || id === "session:prev";
}

export function isApple(platform: string): boolean {
  return /Mac|iPhone|iPad|iPod/i.test(platform);
}

const kFixed: Record<string, string> = {
  "⌘⇧]": "Ctrl+Tab",
  "⌘⇧[": "Ctrl+Shift+Tab",
  "⌘1–9": "Ctrl+Shift+1–9",
  "⌘1 to ⌘9": "Ctrl+Shift+1 to Ctrl+Shift+9",
};

function words(symbols: string, addShift: boolean): {mods: string; key: string} {
  let i = 0;
  const has = new Set<string>();
  while (i < symbols.length && "⌘⌃⌥⇧".includes(symbols[i])) has.add(symbols[i++]);
  const key = symbols.slice(i);
  const out: string[] = [];
  // In the order the window's menus write them: Ctrl, Shift, Alt.
  if (has.has("⌘") || has.has("⌃")) out.push("Ctrl+");
  if (has.has("⇧") || (addShift && has.has("⌘"))) out.push("Shift+");
  if (has.has("⌥")) out.push("Alt+");
  return {mods: out.join(""), key};
}

// A menu shortcut as the user's platform writes it. Outside Apple platforms
// ⌘ stands for Control+Shift.
export function shortcutText(symbols: string, apple: boolean): string {
  if (apple) return symbols;
  if (kFixed[symbols]) return kFixed[symbols];
  const {mods, key} = words(symbols, true);
  return mods + key;
}

// The simpler form used inside views: each modifier as its word (⌘S reads Ctrl+S).
export function shortcutTextSimple(symbols: string, apple: boolean): string {
  if (apple) return symbols;
  const {mods, key} = words(symbols, false);
  return mods + key;
}

export function computerWord(apple: boolean): string {
  return apple ? "Mac" : "PC";
}

// A folder as shown: a leading "/Users/<name>" or "/home/<name>" reads "~".
export function tildePath(path: string): string {
  const m = /^\/(Users|home)\/[^/]+/.exec(path);
  return m ? "~" + path.slice(m[0].length) : path;
}

export function tabTooltip(s: Session, done: ReadonlySet<string>, index: number, commandLabel: string | null, apple: boolean): string {
  let t = tildePath(s.worktree ? s.worktree.repo : s.cwd);
  if (s.worktree) t += ` · branch ${s.worktree.branch}`;
  if (s.agent && !s.shell) t += " · Tallowreach agent";
  if (s.shell) t += " · Shell";
  if (s.custom_command) t += ` · ${commandLabel ?? s.custom_command}`;
  t += ` · ${stateText(s, done)}`;
  if (index < 9) t += ` · ${shortcutText(`⌘${index + 1}`, apple)}`;
  return t;
}

export interface App {
  id: string;
  label: string;
  hint: string;
  pinned: boolean;
}

export const apps: App[] = [
  {id: "projects", label: "Projects", hint: "Track each project's tasks", pinned: false},
  {id: "schedule", label: "Schedule", hint: "Run a session later or repeatedly", pinned: false},
  {id: "memory", label: "Memory", hint: "What your agents learned", pinned: false},
  {id: "team", label: "Team", hint: "Share learnings with your team", pinned: false},
  {id: "files", label: "Files", hint: "Files in this session's folder", pinned: true},
  {id: "usage", label: "Usage", hint: "Tokens used and saved", pinned: false},
  {id: "settings", label: "Settings", hint: "How Tallowreach and Claude run", pinned: true},
];

// The stored pins, in the table's order; anything but an array means the defaults.
export function parsePins(text: string | null): string[] {
  let value: unknown = null;
  try {
    value = text === null ? null : JSON.parse(text);
  } catch {
    value = null;
  }
  if (!Array.isArray(value)) return apps.filter((a) => a.pinned).map((a) => a.id);
  return apps.filter((a) => value.includes(a.id)).map((a) => a.id);
}

export function clampSidebar(text: string | null): number {
  const n = Number(text);
  return text !== null && Number.isFinite(n) && n >= 200 && n <= 440 ? n : 260;
}

// The files panel's narrowest width, and the room it leaves the session beside it: enough for a
// terminal of 80 columns (13 px cells of the terminal's fonts, its padding and scroll bar).
export const kFilesNarrowest = 320;
export const kSessionRoom = 680;

export type FilesPlace = {fill: true} | {fill: false; width: number};

// Where the files panel goes in a row of `room` pixels beside the sidebar: docked at its stored
// width where the session keeps its room, else filling the row as "Fill the window" does, since
// a session squeezed beside it is of no use. Without a session the panel stays docked.
export function filesPlace(stored: number, room: number, maximized: boolean, session: boolean): FilesPlace {
  const beside = room - kSessionRoom;
  if (session && (maximized || beside < kFilesNarrowest)) return {fill: true};
  return {fill: false, width: Math.max(kFilesNarrowest, Math.min(stored, beside))};
}
