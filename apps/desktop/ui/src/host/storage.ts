// Local and session storage that never stops the page: every failure (storage
// switched off, quota) falls back to the caller's default.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

function area(kind: "localStorage" | "sessionStorage"): KeyValueStore | null {
  try {
    return (globalThis as unknown as Record<string, KeyValueStore | undefined>)[kind] ?? null;
  } catch {
    return null;
  }
}

// The page's session storage, or null where there is none.
export const sessionStore = (): KeyValueStore | null => area("sessionStorage");

export function read(key: string, fallback: string | null = null, store = area("localStorage")): string | null {
  try {
    const v = store?.getItem(key);
    return v ?? fallback;
  } catch {
    return fallback;
  }
}

export function write(key: string, value: string, store = area("localStorage")): void {
  try {
    store?.setItem(key, value);
  } catch {
    // storage full or switched off: the value is simply not kept
  }
}

export function remove(key: string, store = area("localStorage")): void {
  try {
    store?.removeItem(key);
  } catch {
    // as above
  }
}

export function readJson<T>(key: string, fallback: T, store = area("localStorage")): T {
  const text = read(key, null, store);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

export function writeJson(key: string, value: unknown, store = area("localStorage")): void {
  write(key, JSON.stringify(value), store);
}

const kCarried = "tr.storage.carried-over";

// Copies the keys left under the former prefix "eg." to "tr." once per store;
// a key that already has a value under "tr." keeps it.
export function carryOver(store: KeyValueStore | null): void {
  if (!store) return;
  try {
    if (store.getItem(kCarried) !== null) return;
    const keys: string[] = [];
    for (let i = 0; i < store.length; i++) {
      const k = store.key(i);
      if (k !== null && k.startsWith("eg.")) keys.push(k);
    }
    for (const k of keys) {
      const to = "tr." + k.slice(3);
      if (store.getItem(to) !== null) continue;
      const v = store.getItem(k);
      if (v !== null) store.setItem(to, v);
    }
    store.setItem(kCarried, "1");
  } catch {
    // ignored: the page starts with what it has
  }
}

export function carryOverAll(): void {
  carryOver(area("localStorage"));
  carryOver(area("sessionStorage"));
}
