// Usage events recorded by the page. Nothing is recorded until usage is
// started, which only the phone app does: the desktop reports usage through its
// host. The phone's hits are queued and posted in batches to the collection
// endpoint that the page hosting it names; without one nothing is kept.
import type {KeyValueStore} from "./storage";

export type Kind = "android" | "ios";

export interface Hit {
  e: string;
  ep: string;
  eg: Kind;
  uid?: string;
}

// What recording needs from the window; injectable for tests.
export interface UsageEnv {
  // The port of the page's own address ("" for the scheme's default).
  port: string;
  // The collection endpoint's origin, or null when none is named.
  endpoint: string | null;
  store: KeyValueStore | null;
  post(url: string, body: string): Promise<unknown>;
  later(fn: () => void, ms: number): void;
  onHidden(fn: () => void): void;
  randomBytes(n: number): Uint8Array;
}

const kMaxQueued = 50;
const kFlushAfterMs = 5000;
const kIdKey = "tr.usage.id";
const kSender = "emberglade-pwa";

// An https origin, or http on a loopback name; anything else names no endpoint.
export function endpointOrigin(text: string | null | undefined): string | null {
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.username || url.password) return null;
  const loopback = url.hostname === "127.0.0.1" || url.hostname === "[::1]" || url.hostname === "localhost";
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopback)) return null;
  return url.origin;
}

export function kindOf(userAgent: string): Kind {
  return /Android/i.test(userAgent) ? "android" : "ios";
}

function windowEnv(): UsageEnv {
  const meta = globalThis.document?.querySelector('meta[name="tr-telemetry"]');
  let store: KeyValueStore | null = null;
  try {
    store = globalThis.localStorage ?? null;
  } catch {
    store = null;
  }
  return {
    port: globalThis.location?.port ?? "",
    endpoint: endpointOrigin(meta?.getAttribute("content")),
    store,
    post: (url, body) =>
      fetch(url, {method: "POST", headers: {"content-type": "application/json"}, body, keepalive: true}),
    later: (fn, ms) => void setTimeout(fn, ms),
    onHidden: (fn) =>
      globalThis.document?.addEventListener("visibilitychange", () => {
        if (document.visibilityState === "hidden") fn();
      }),
    randomBytes: (n) => crypto.getRandomValues(new Uint8Array(n)),
  };
}

// The install id: the stored one when it is well formed, else a new one stored; none when storage fails.
function installId(env: UsageEnv): string | undefined {
  try {
    const kept = env.store?.getItem(kIdKey) ?? null;
    if (kept !== null && /^[0-9a-f]{32}$/.test(kept)) return kept;
    if (!env.store) return undefined;
    const id = Array.from(env.randomBytes(16), (b) => b.toString(16).padStart(2, "0")).join("");
    env.store.setItem(kIdKey, id);
    return id;
  } catch {
    return undefined;
  }
}

export class UsageQueue {
  private hits: Hit[] = [];
  private pending = false;
  // Read once, at the first hit.
  private uid?: {value: string | undefined};

  constructor(
    private readonly kind: Kind,
    private readonly env: UsageEnv,
  ) {
    env.onHidden(() => this.flush());
  }

  record(name: string, props?: Record<string, unknown>): void {
    if (this.env.port !== "" || this.env.endpoint === null || this.hits.length >= kMaxQueued) return;
    const hit: Hit = {e: name, ep: JSON.stringify(props ?? {}), eg: this.kind};
    this.uid ??= {value: installId(this.env)};
    if (this.uid.value !== undefined) hit.uid = this.uid.value;
    this.hits.push(hit);
    if (this.pending) return;
    this.pending = true;
    this.env.later(() => this.flush(), kFlushAfterMs);
  }

  flush(): void {
    this.pending = false;
    const hits = this.hits;
    this.hits = [];
    if (hits.length === 0 || this.env.endpoint === null) return;
    try {
      this.env.post(this.env.endpoint + "/collect/batch", JSON.stringify({sid: kSender, hits})).catch(() => undefined);
    } catch {
      // a failed send drops its hits
    }
  }
}

let queue: UsageQueue | null = null;

export function startUsage(kind: Kind, env: UsageEnv = windowEnv()): void {
  queue = new UsageQueue(kind, env);
}

export function recordUsage(name: string, props?: Record<string, unknown>): void {
  try {
    queue?.record(name, props);
  } catch {
    // usage is never worth a failure
  }
}
