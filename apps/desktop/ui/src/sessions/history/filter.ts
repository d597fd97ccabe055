// Which history entries the sessions panel keeps for a query.
import type {HistoryEntry} from "../../host/types";

// The entry's title, folder and preview joined by blanks, lower-cased, holds
// the lower-cased trimmed query; an empty query keeps everything.
export function entryMatches(entry: HistoryEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return [entry.title, entry.cwd, entry.preview ?? ""].join(" ").toLowerCase().includes(q);
}

export interface Sections {
  open: HistoryEntry[];
  recent: HistoryEntry[];
}

// The matching entries, open ones first, each group in the host's order.
export function sections(entries: HistoryEntry[], query: string): Sections {
  const kept = entries.filter((e) => entryMatches(e, query));
  return {open: kept.filter((e) => e.open), recent: kept.filter((e) => !e.open)};
}

// The entries in the order the panel lists them.
export function listed(s: Sections): HistoryEntry[] {
  return [...s.open, ...s.recent];
}
