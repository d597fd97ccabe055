// Host events: one listener for "session" fans each payload out to every
// current subscriber, in the order they subscribed.
import {insideShell, listen} from "./core";
import type {HostEvent} from "./core";
import type {SessionEvent} from "./types";

type Subscriber = (e: SessionEvent) => void;

export interface Fanout {
  subscribe(fn: Subscriber): () => void;
  // Resolves once the one listener is registered (at once when none was started).
  ready(): Promise<void>;
  deliver(e: SessionEvent): void;
}

export function makeFanout(register: (deliver: (e: SessionEvent) => void) => Promise<unknown>): Fanout {
  const subscribers = new Set<Subscriber>();
  let registration: Promise<void> | null = null;
  const deliver = (e: SessionEvent) => {
    for (const fn of [...subscribers]) {
      // A subscriber removed earlier in this delivery hears nothing more.
      if (!subscribers.has(fn)) continue;
      try {
        fn(e);
      } catch (err) {
        console.error(err);
      }
    }
  };
  return {
    subscribe(fn) {
      subscribers.add(fn);
      if (!registration) {
        registration = register(deliver).then(
          () => undefined,
          () => undefined,
        );
      }
      return () => {
        subscribers.delete(fn);
      };
    },
    ready: () => registration ?? Promise.resolve(),
    deliver,
  };
}

const sessions = makeFanout((deliver) =>
  insideShell() ? listen<SessionEvent>("session", (e: HostEvent<SessionEvent>) => deliver(e.payload)) : Promise.resolve(),
);

export const subscribeSession = (fn: Subscriber) => sessions.subscribe(fn);
export const sessionEventsReady = () => sessions.ready();

// Other host events ("menu", "microbrowser", "microbrowser-dock").
export function onHostEvent<T>(event: string, fn: (payload: T) => void): () => void {
  let stop: (() => void) | null = null;
  let stopped = false;
  void listen<T>(event, (e) => fn(e.payload)).then((s) => {
    if (stopped) s();
    else stop = s;
  });
  return () => {
    stopped = true;
    stop?.();
  };
}
