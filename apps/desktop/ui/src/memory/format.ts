// Numbers, dates and texts of the memory views.
import {tildePath} from "../shell/model";

export function tokens(n: number): string {
  if (n >= 1e9) return `${(n / 1e9).toFixed(2)}B`;
  if (n >= 1e6) return `${(n / 1e6).toFixed(1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)}K`;
  return n.toLocaleString();
}

export const count = (n: number) => n.toLocaleString();

export function plural(n: number, one: string, many: string): string {
  return `${count(n)} ${n === 1 ? one : many}`;
}

// A day written YYYY-MM-DD, as short month and day in UTC; anything else unchanged.
export function dayText(day: string): string {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return day;
  const d = new Date(`${day}T00:00:00Z`);
  if (Number.isNaN(d.getTime())) return day;
  return d.toLocaleDateString(undefined, {month: "short", day: "numeric", timeZone: "UTC"});
}

export function duration(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const two = (n: number) => String(n).padStart(2, "0");
  if (s >= 3600) return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`;
  return `${Math.floor(s / 60)}m ${two(s % 60)}s`;
}

export interface SavedParts {
  warm_hits?: number;
  answered?: number;
  skipped?: number;
}

export function savedText(r: SavedParts): string {
  const parts: string[] = [];
  const warm = r.warm_hits ?? 0;
  if (warm > 0) parts.push(`${count(warm)} ${warm === 1 ? "cache" : "caches"} kept warm across a break`);
  const n = r.answered ?? r.skipped ?? 0;
  if (n > 0) parts.push(`${count(n)} ${n === 1 ? "lookup" : "lookups"} answered from memory`);
  return parts.length ? parts.join(" · ") : "caches kept warm across breaks, and lookups answered from memory";
}

export const agentLabel = (id: string): string =>
  ({claude: "Claude Code", codex: "Codex", antigravity: "Antigravity", opencode: "OpenCode", kiro: "Kiro", grok: "Grok"})[id] ?? id;

export const kindLabel = (kind: string | null | undefined): string =>
  ({worked: "Worked", failed: "Failed, and why", decision: "Decision", environment: "Environment", note: "Note"})[kind ?? "note"] ??
  "Note";

// A row of the largest tabs as the user knows the tab: its title and folder when the desktop ran it, else the
// transcript's session id and the agents' project folder.
export interface TabNames {
  tab: string;
  project: string;
  title?: string | null;
  folder?: string | null;
}
export function tabNames(r: TabNames): {tab: string; project: string} {
  return {
    tab: r.title && r.title.trim() !== "" ? r.title : r.tab,
    project: r.folder && r.folder.trim() !== "" ? tildePath(r.folder) : r.project,
  };
}
