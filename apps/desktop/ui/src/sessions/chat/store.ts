// What the chat keeps in local storage: cached logs (for views created with
// caching on) and unsent drafts. Storage failures are ignored.
import {read, readJson, remove, write, writeJson} from "../../host/storage";
import type {KeyValueStore} from "../../host/storage";
import type {ChatItem, PositionMap} from "./items";

const kIndex = "tr.chat.index";
const kMaxSessions = 6;
const kMaxChars = 1_500_000;

const chatKey = (id: string) => `tr.chat.${id}`;
const draftKey = (id: string) => `tr.draft.${id}`;

export interface CachedChat {
  items: ChatItem[];
  at: PositionMap;
}

type Store = KeyValueStore | undefined;

function ids(store: Store): string[] {
  const v = readJson<unknown>(kIndex, [], store);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

export function readChat(id: string, store?: Store): CachedChat | null {
  const v = readJson<unknown>(chatKey(id), null, store);
  if (!v || typeof v !== "object") return null;
  const c = v as Partial<CachedChat>;
  if (!Array.isArray(c.items) || !c.at || typeof c.at.offset !== "number" || typeof c.at.first !== "number") return null;
  return {items: c.items, at: {offset: c.at.offset, first: c.at.first}};
}

// Stores a session's log as the newest entry; the oldest beyond six go, and a
// log too long to keep removes its old entry instead.
export function writeChat(id: string, chat: CachedChat, store?: Store): void {
  const s = store;
  const text = JSON.stringify({items: chat.items, at: chat.at});
  let index = ids(s).filter((x) => x !== id);
  if (text.length > kMaxChars) {
    remove(chatKey(id), s);
    writeJson(kIndex, index, s);
    return;
  }
  write(chatKey(id), text, s);
  index = [id, ...index];
  for (const old of index.slice(kMaxSessions)) remove(chatKey(old), s);
  writeJson(kIndex, index.slice(0, kMaxSessions), s);
}

export function readDraft(id: string, store?: Store): string {
  return read(draftKey(id), "", store) ?? "";
}

export function writeDraft(id: string, text: string, store?: Store): void {
  if (text === "") remove(draftKey(id), store);
  else write(draftKey(id), text, store);
}
