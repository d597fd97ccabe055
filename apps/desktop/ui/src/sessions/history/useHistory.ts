// The history as the views use it: one store for the page, read again when
// the number of open sessions changes or the host says the sessions changed.
import {useEffect, useSyncExternalStore} from "react";
import {session} from "../../host/calls";
import {subscribeSession} from "../../host/events";
import {readJson, writeJson} from "../../host/storage";
import type {HistoryStore} from "./store";
import {createHistoryStore} from "./store";

const kLastKey = "tr.history.last";

let store: HistoryStore | null = null;

export function historyStore(): HistoryStore {
  if (store) return store;
  const made = createHistoryStore(() => session.history(), {
    load: () => readJson<unknown>(kLastKey, null),
    save: (entries) => writeJson(kLastKey, entries),
  });
  subscribeSession((e) => made.sessionEvent(e));
  store = made;
  return made;
}

export function useHistory(openCount: number) {
  const s = historyStore();
  const state = useSyncExternalStore(s.subscribe, s.get);
  useEffect(() => s.load(), [s]);
  useEffect(() => s.noteOpenCount(openCount), [s, openCount]);
  return {...state, reload: s.refresh};
}
