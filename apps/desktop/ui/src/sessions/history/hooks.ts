import {useEffect, useRef, useState} from "react";
import {session} from "../../host/calls";
import {createSearch, kIdle} from "./search";
import type {Search, SearchState} from "./search";

// The current time, renewed every minute so that "5 min ago" stays true.
export function useNow(everyMs = 60000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs]);
  return now;
}

// The search inside past chats for the field's text.
export function useHistorySearch(query: string): SearchState {
  const [state, setState] = useState<SearchState>(kIdle);
  const search = useRef<Search | null>(null);
  useEffect(() => {
    const s = createSearch((q) => session.historySearch(q, 30), setState);
    search.current = s;
    return () => {
      s.dispose();
      search.current = null;
    };
  }, []);
  useEffect(() => search.current?.set(query), [query]);
  return state;
}
