// The one reading path of the session history, shared by the start page, the
// sessions panel and the sidebar: the last answer is kept and shown at once
// the next time, a failed read keeps what is shown, and only the newest read's
// answer is used.
import type {HistoryEntry, SessionEvent} from "../../host/types";

export interface HistoryState {
  entries: HistoryEntry[];
  // An answer arrived, or a read failed: what is shown is all there will be.
  loaded: boolean;
}

export interface HistoryCache {
  load(): unknown;
  save(entries: HistoryEntry[]): void;
}

export interface HistoryStore {
  get(): HistoryState;
  subscribe(fn: () => void): () => void;
  // Reads the history unless a read is already on its way.
  load(): void;
  // Reads the history afresh; an answer still on its way is dropped.
  refresh(): void;
  // Reads afresh when the number of open sessions differs from the last one noted.
  noteOpenCount(n: number): void;
  sessionEvent(e: SessionEvent): void;
}

// The entries of a stored answer; anything unreadable counts as none.
export function cachedEntries(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (e): e is HistoryEntry =>
      typeof e === "object" && e !== null && typeof (e as HistoryEntry).id === "string" &&
      typeof (e as HistoryEntry).title === "string",
  );
}

export function createHistoryStore(read: () => Promise<{entries?: HistoryEntry[]}>, cache: HistoryCache): HistoryStore {
  let state: HistoryState = {entries: cachedEntries(cache.load()), loaded: false};
  const listeners = new Set<() => void>();
  let seq = 0;
  let inFlight = false;
  let openCount: number | null = null;
  const set = (next: HistoryState) => {
    state = next;
    for (const fn of [...listeners]) fn();
  };
  const refresh = () => {
    const mine = ++seq;
    inFlight = true;
    read().then(
      (answer) => {
        if (mine !== seq) return;
        inFlight = false;
        const entries = Array.isArray(answer?.entries) ? answer.entries : [];
        cache.save(entries);
        set({entries, loaded: true});
      },
      () => {
        if (mine !== seq) return;
        inFlight = false;
        if (!state.loaded) set({...state, loaded: true});
      },
    );
  };
  return {
    get: () => state,
    subscribe(fn) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
    load() {
      if (!inFlight) refresh();
    },
    refresh,
    noteOpenCount(n) {
      const before = openCount;
      openCount = n;
      if (before !== null && before !== n) refresh();
    },
    sessionEvent(e) {
      if (e.type === "sessions_changed") refresh();
    },
  };
}
