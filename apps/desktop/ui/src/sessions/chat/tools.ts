// What a tool call is and how it reads: its class, the sentence for a group of
// calls, the action a permission request asks for and the label of the button
// that allows it for longer.
import type {Suggestion, ToolUse} from "./items";

export type ToolClass = "command" | "read" | "edit" | "search" | "web" | "other";

const byName: Record<string, ToolClass> = {
  Bash: "command",
  BashOutput: "command",
  KillShell: "command",
  Read: "read",
  NotebookRead: "read",
  Edit: "edit",
  MultiEdit: "edit",
  Write: "edit",
  NotebookEdit: "edit",
  Grep: "search",
  Glob: "search",
  LS: "search",
  WebFetch: "web",
  WebSearch: "web",
};

const byKind: Record<string, ToolClass> = {
  execute: "command",
  read: "read",
  edit: "edit",
  delete: "edit",
  move: "edit",
  search: "search",
  fetch: "web",
};

type Input = Record<string, unknown>;

function asObject(input: unknown): Input {
  return input !== null && typeof input === "object" && !Array.isArray(input) ? (input as Input) : {};
}

function text(input: Input, key: string): string | null {
  const v = input[key];
  return typeof v === "string" ? v : null;
}

function protocolKind(input: Input): string | null {
  return text(input, "_kind");
}

export function toolClass(name: string, input: unknown): ToolClass {
  const kind = protocolKind(asObject(input));
  if (kind !== null && Object.hasOwn(byKind, kind)) return byKind[kind];
  return Object.hasOwn(byName, name) ? byName[name] : "other";
}

const words: Record<ToolClass, [string, string, string]> = {
  command: ["ran", "command", "commands"],
  read: ["read", "file", "files"],
  edit: ["edited", "file", "files"],
  search: ["searched", "time", "times"],
  web: ["fetched", "page", "pages"],
  other: ["used", "tool", "tools"],
};

// "Ran 2 commands, read 1 file": the counts by class in the order met.
export function groupSummary(uses: Pick<ToolUse, "name" | "input">[]): string {
  const counts = new Map<ToolClass, number>();
  for (const u of uses) {
    const c = toolClass(u.name, u.input);
    counts.set(c, (counts.get(c) ?? 0) + 1);
  }
  const parts = [...counts].map(([c, n]) => {
    const [verb, one, many] = words[c];
    return `${verb} ${n} ${n === 1 ? one : many}`;
  });
  const s = parts.join(", ");
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// A path as the user reads it: relative inside the session folder, else with
// the home folder as "~".
export function shownPath(path: string, cwd: string, home: string | null): string {
  const base = cwd.replace(/\/+$/, "");
  if (base !== "" && path.startsWith(base + "/")) return path.slice(base.length + 1);
  if (home) {
    const h = home.replace(/\/+$/, "");
    if (h !== "" && (path === h || path.startsWith(h + "/"))) return "~" + path.slice(h.length);
  }
  return path;
}

// The home folder that a session folder lies in, when it has the usual form.
export function homeOf(cwd: string): string | null {
  const m = /^\/(Users|home)\/[^/]+/.exec(cwd);
  return m ? m[0] : cwd === "/root" || cwd.startsWith("/root/") ? "/root" : null;
}

export function targetPath(input: unknown): string | null {
  const o = asObject(input);
  for (const key of ["file_path", "notebook_path", "path"]) {
    const v = text(o, key);
    if (v) return v;
  }
  const locations = o["_locations"];
  if (Array.isArray(locations) && locations.length > 0) {
    const p = asObject(locations[0])["path"];
    if (typeof p === "string" && p) return p;
  }
  return null;
}

export interface Requested {
  tool_name: string;
  input: unknown;
  description?: string | null;
}

// "edit src/app.ts", "run a command", "use Task".
export function describeAction(r: Requested, cwd: string, home: string | null): string {
  const o = asObject(r.input);
  const path = targetPath(o);
  const target = path ? shownPath(path, cwd, home) : r.description || "a file";
  const fetch = () => `fetch ${text(o, "url") || "a web page"}`;
  switch (protocolKind(o)) {
    case "edit":
      return `edit ${target}`;
    case "delete":
      return `delete ${target}`;
    case "move":
      return `move ${target}`;
    case "read":
      return `read ${target}`;
    case "search":
      return "search the project";
    case "execute":
      return "run a command";
    case "fetch":
      return fetch();
  }
  switch (r.tool_name) {
    case "Write":
      return `write ${target}`;
    case "Edit":
    case "MultiEdit":
    case "NotebookEdit":
      return `edit ${target}`;
    case "Bash":
      return "run a command";
    case "WebFetch":
      return fetch();
    case "WebSearch":
      return "search the web";
    default:
      return `use ${r.tool_name}`;
  }
}

// The label of the button that allows a request for longer, or null for none.
export function allowLongerLabel(suggestions: Suggestion[] | null | undefined): string | null {
  if (!suggestions || suggestions.length === 0) return null;
  if (suggestions.some((s) => s && typeof s.kind === "string")) {
    const always = suggestions.find((s) => s && s.kind === "allow_always");
    if (!always) return null;
    return always.name || "Always allow";
  }
  const s = suggestions[0] ?? {};
  const where = s.destination === "session" || s.destination === undefined ? "this session" : "this project";
  if (s.type === "setMode" && s.mode === "acceptEdits") return `Allow all edits in ${where}`;
  const rules = Array.isArray(s.rules) ? s.rules : [];
  const withContent = rules.find((r) => r && typeof r.ruleContent === "string" && r.ruleContent !== "");
  if (withContent) return `Always allow “${withContent.ruleContent}” in ${where}`;
  const withTool = rules.find((r) => r && typeof r.toolName === "string" && r.toolName !== "");
  if (withTool) return `Always allow ${withTool.toolName} in ${where}`;
  return `Allow for ${where}`;
}

const summaryKeys = ["command", "file_path", "path", "pattern", "url", "query", "description", "prompt"];
const pathKeys = new Set(["file_path", "path"]);

// The one-line summary of a tool row.
export function toolSummary(input: unknown, cwd: string): string {
  const o = asObject(input);
  for (const key of summaryKeys) {
    const v = o[key];
    if (typeof v !== "string") continue;
    return pathKeys.has(key) ? shownPath(v, cwd, null) : v.split("\n")[0];
  }
  return "";
}

const plainKeys = new Set(["file_path", "path", "pattern", "url", "query", "description"]);

// What an opened tool row shows of the input, or null when the summary says it all.
export function inputText(name: string, input: unknown): string | null {
  const o = asObject(input);
  if (name.startsWith("Bash")) {
    const c = text(o, "command");
    if (c !== null) return `$ ${c}`;
  }
  const keys = Object.keys(o);
  if (keys.every((k) => plainKeys.has(k))) return null;
  return JSON.stringify(input, null, 2) ?? "";
}

const kResultLimit = 6000;

export function resultText(content: string): string {
  if (content === "") return "(no output)";
  return content.length > kResultLimit ? content.slice(0, kResultLimit) + "\n…" : content;
}

// What a permission card shows under its title.
export type Details =
  | {type: "none"}
  | {type: "text"; text: string}
  | {type: "diff"; removed: string[]; removedMore: number; added: string[]; addedMore: number};

function cut(text: string, limit: number): {lines: string[]; more: number} {
  const lines = text.split("\n");
  return lines.length > limit ? {lines: lines.slice(0, limit), more: lines.length - limit} : {lines, more: 0};
}

const kContentLines = 14;
const kDiffLines = 8;

export function permissionDetails(input: unknown): Details {
  const o = asObject(input);
  const command = text(o, "command");
  if (command !== null) return {type: "text", text: `$ ${command}`};
  const body = text(o, "content") ?? text(o, "text");
  if (body !== null) {
    const {lines, more} = cut(body, kContentLines);
    return {type: "text", text: lines.join("\n") + (more > 0 ? `\n… ${more} more lines` : "")};
  }
  const before = text(o, "old_string");
  const after = text(o, "new_string");
  if (before !== null && after !== null) {
    const r = cut(before, kDiffLines);
    const a = cut(after, kDiffLines);
    return {type: "diff", removed: r.lines, removedMore: r.more, added: a.lines, addedMore: a.more};
  }
  const plain = text(o, "url") ?? text(o, "query");
  if (plain !== null) return {type: "text", text: plain};
  if (targetPath(o)) return {type: "none"};
  const shown = Object.fromEntries(Object.entries(o).filter(([k]) => !k.startsWith("_")));
  if (Object.keys(shown).length === 0) return {type: "none"};
  return {type: "text", text: JSON.stringify(shown, null, 2)};
}
