// The search inside past chats: a query is sent 200 ms after it last changed,
// and only the answer to the newest query is used.
import {errorText} from "../../host/core";
import type {HistoryHit} from "../../host/types";

export const kSearchDelayMs = 200;

export interface SearchAnswer {
  hits: HistoryHit[];
  truncated: boolean;
}

export interface SearchResult extends SearchAnswer {
  query: string; // the trimmed query this answers
}

export interface SearchState {
  result: SearchResult | null;
  searching: boolean;
  error: string | null;
}

export const kIdle: SearchState = {result: null, searching: false, error: null};

export interface Search {
  // The field's text as typed.
  set(query: string): void;
  state(): SearchState;
  dispose(): void;
}

export function createSearch(
  run: (query: string) => Promise<SearchAnswer>,
  onChange: (s: SearchState) => void,
  delayMs = kSearchDelayMs,
): Search {
  let state: SearchState = kIdle;
  let wanted = "";
  let timer: ReturnType<typeof setTimeout> | null = null;
  let seq = 0;
  let disposed = false;
  const update = (next: SearchState) => {
    if (disposed) return;
    state = next;
    onChange(state);
  };
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const send = (query: string) => {
    timer = null;
    const mine = ++seq;
    run(query).then(
      (answer) => {
        if (mine !== seq) return;
        const hits = Array.isArray(answer?.hits) ? answer.hits : [];
        update({result: {query, hits, truncated: answer?.truncated === true}, searching: false, error: null});
      },
      (e) => {
        if (mine !== seq) return;
        update({...state, searching: false, error: errorText(e)});
      },
    );
  };
  return {
    set(text) {
      const query = text.trim();
      if (query === wanted) return;
      wanted = query;
      cancel();
      // Whatever is on its way answers an older query now.
      seq++;
      if (query === "") {
        update(kIdle);
        return;
      }
      update({...state, searching: true, error: null});
      timer = setTimeout(() => send(query), delayMs);
    },
    state: () => state,
    dispose() {
      cancel();
      seq++;
      disposed = true;
    },
  };
}
