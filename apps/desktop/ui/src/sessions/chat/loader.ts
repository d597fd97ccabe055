// Loading a session's chat log while its events keep coming: events that
// arrive during a load are held back and applied to the answer, only the
// latest load counts, and a gap or a reset loads the log again.
import {errorText} from "../../host/core";
import {applyChatEvent, applyChatEvents, positionMap} from "./items";
import type {ChatEvent, ChatItem, PositionMap} from "./items";

export interface LogAnswer {
  items?: ChatItem[];
  truncated?: boolean;
  trimmed?: number | null;
}

export interface LogState {
  items: ChatItem[];
  at: PositionMap;
  truncated: boolean;
  loaded: boolean;
  error: string | null;
}

export interface LoaderOptions {
  // Cached views never offer the full log.
  caching?: boolean;
  initial?: {items: ChatItem[]; at: PositionMap} | null;
}

export class ChatLoader {
  state: LogState;
  // Asked for the whole log rather than its tail.
  full = false;
  private latest = 0;
  private held: ChatEvent[] | null = null;
  private stopped = false;

  constructor(
    private readonly fetch: (full: boolean) => Promise<LogAnswer>,
    private readonly changed: (s: LogState) => void,
    private readonly options: LoaderOptions = {},
  ) {
    const initial = options.initial;
    this.state = {
      items: initial?.items ?? [],
      at: initial?.at ?? {offset: 0, first: 0},
      truncated: false,
      loaded: false,
      error: null,
    };
  }

  private set(next: Partial<LogState>): void {
    this.state = {...this.state, ...next};
    if (!this.stopped) this.changed(this.state);
  }

  load(): void {
    if (this.stopped) return;
    const token = ++this.latest;
    this.held ??= [];
    this.fetch(this.full).then(
      (answer) => {
        if (token !== this.latest || this.stopped) return;
        const held = this.held ?? [];
        this.held = null;
        const at = positionMap(answer?.trimmed);
        const r = applyChatEvents(Array.isArray(answer?.items) ? answer.items : [], at, held);
        this.set({
          items: r.items,
          at,
          truncated: !this.options.caching && answer?.truncated === true,
          loaded: true,
          error: null,
        });
        if (r.reload) this.load();
      },
      (e: unknown) => {
        if (token !== this.latest || this.stopped) return;
        const held = this.held ?? [];
        this.held = null;
        const r = applyChatEvents(this.state.items, this.state.at, held);
        this.set({items: r.items, error: this.state.loaded ? this.state.error : errorText(e)});
        if (r.reload) this.load();
      },
    );
  }

  // Loads the whole log from now on.
  loadFull(): void {
    this.full = true;
    this.load();
  }

  handle(e: ChatEvent): void {
    if (this.stopped) return;
    if (this.held) {
      this.held.push(e);
      return;
    }
    const r = applyChatEvent(this.state.items, this.state.at, e);
    if (r.items !== this.state.items) this.set({items: r.items});
    if (r.reload) this.load();
  }

  stop(): void {
    this.stopped = true;
  }
}
