// How the page reaches its host. Inside the desktop's web view the shell gives
// window.__TR__; a page loaded from the test bridge (its path begins with
// "/page/") makes the same calls over HTTP and reads events from the bridge's
// event stream; anywhere else (a browser served by `tr serve`) there is no
// host and only actions can be called, over the server's /api/.

export interface HostEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

type Unlisten = () => void;

interface ShellBridge {
  invoke(name: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (e: HostEvent) => void): Promise<() => Promise<unknown>>;
}

export interface Transport {
  invoke(name: string, args: unknown): Promise<unknown>;
  listen(event: string, fn: (e: HostEvent) => void): Promise<Unlisten>;
}

// The environment the page is in, read from the window; injectable for tests.
export interface PageEnv {
  shell: ShellBridge | null;
  pathname: string;
  search: string;
  fetch: typeof fetch;
  EventSource: (new (url: string) => EventSource) | null;
  tokenMeta: string | null;
}

export function pageEnv(): PageEnv {
  const w = globalThis as unknown as {
    __TR__?: ShellBridge;
    location?: Location;
    EventSource?: new (url: string) => EventSource;
    document?: Document;
  };
  const meta = w.document?.querySelector('meta[name="tr-token"]');
  return {
    shell: w.__TR__ ?? null,
    pathname: w.location?.pathname ?? "",
    search: w.location?.search ?? "",
    fetch: globalThis.fetch?.bind(globalThis),
    EventSource: w.EventSource ?? null,
    tokenMeta: meta ? meta.getAttribute("content") : null,
  };
}

export function onBridgePage(env: PageEnv): boolean {
  return env.pathname.startsWith("/page/");
}

// The failure text of a thrown value, as the views show it.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

function shellTransport(shell: ShellBridge): Transport {
  return {
    invoke: (name, args) => shell.invoke(name, args),
    listen: async (event, fn) => {
      const stop = await shell.listen(event, fn);
      return () => void stop().catch(() => undefined);
    },
  };
}

// The test bridge: POST /invoke/<command> with the token, replies {ok, value|error};
// one event stream shared by every listener.
export function bridgeTransport(env: PageEnv): Transport {
  const token = new URLSearchParams(env.search).get("token") ?? "";
  const listeners = new Map<string, Set<(e: HostEvent) => void>>();
  let source: EventSource | null = null;
  let nextId = 1;
  const attach = (event: string) => {
    if (!env.EventSource) return;
    if (!source) source = new env.EventSource("/events?token=" + encodeURIComponent(token));
    source.addEventListener(event, (m) => {
      const message = m as MessageEvent<string>;
      let payload: unknown = null;
      try {
        payload = JSON.parse(message.data);
      } catch {
        payload = message.data;
      }
      for (const fn of [...(listeners.get(event) ?? [])]) {
        try {
          fn({event, id: nextId++, payload});
        } catch (e) {
          console.error(e);
        }
      }
    });
  };
  return {
    invoke: async (name, args) => {
      const res = await env.fetch("/invoke/" + encodeURIComponent(name), {
        method: "POST",
        headers: {"content-type": "application/json", "x-tr-token": token},
        body: JSON.stringify(args ?? {}),
      });
      const reply = (await res.json().catch(() => null)) as {ok?: boolean; value?: unknown; error?: unknown} | null;
      if (!reply || reply.ok !== true) throw reply?.error !== undefined ? reply.error : `request failed (${res.status})`;
      return reply.value;
    },
    listen: async (event, fn) => {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        attach(event);
      }
      set.add(fn);
      return () => void set!.delete(fn);
    },
  };
}

let cached: Transport | null | undefined;

// The host the page runs in, or null outside the shell and the bridge.
export function host(env: PageEnv = pageEnv()): Transport | null {
  if (cached !== undefined) return cached;
  if (env.shell) cached = shellTransport(env.shell);
  else if (onBridgePage(env)) cached = bridgeTransport(env);
  else cached = null;
  return cached;
}

// Whether the page has a host (the desktop's web view, or the desktop's test bridge).
export function insideShell(env: PageEnv = pageEnv()): boolean {
  return host(env) !== null;
}

export function resetHostForTests(t: Transport | null | undefined = undefined): void {
  cached = t;
}

const kNoShell = "this needs the Tallowreach app";

export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = host();
  if (!h) return Promise.reject(kNoShell);
  return h.invoke(name, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, fn: (e: HostEvent<T>) => void): Promise<Unlisten> {
  const h = host();
  if (!h) return Promise.resolve(() => undefined);
  return h.listen(event, fn as (e: HostEvent) => void);
}

// An action outside the shell: POST /api/{name} on the page's own origin with
// the token of the index page's "tr-token" element.
export async function postAction(env: PageEnv, name: string, args: Record<string, unknown>): Promise<unknown> {
  const res = await env.fetch("/api/" + encodeURIComponent(name), {
    method: "POST",
    headers: {"content-type": "application/json", "x-tr-token": env.tokenMeta ?? ""},
    body: JSON.stringify(args),
  });
  const reply = (await res.json().catch(() => null)) as {ok?: boolean; value?: unknown; error?: unknown} | null;
  if (!reply || reply.ok === false) {
    const error = reply?.error;
    throw typeof error === "string" && error !== "" ? error : `request failed (${res.status})`;
  }
  return reply.value;
}
