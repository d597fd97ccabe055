// The phone app's rules without the views: the link states and their texts,
// when the link banner shows, the serialised and rate-limited list reads, the
// active session after a read, the session lists kept per computer, the
// handed-over pairing code, the read-only terminal's text and size, and the
// test run the main screen points at.
import type {KeyValueStore} from "../host/storage";
import {read, readJson, remove, write, writeJson} from "../host/storage";
import type {Engine, HistoryEntry, Session} from "../host/types";
import type {Run} from "../microbrowser/model";

export type LinkName = "connecting" | "connected" | "waking" | "app_closed" | "offline" | "unpaired";

export interface Link {
  state: LinkName;
  mac?: string | null;
  error?: string | null;
}

export interface Computer {
  id: string;
  name: string;
}

export interface PhoneStatus {
  paired: boolean;
  mac: Computer | null;
  macs: Computer[];
}

const kLinkNames: readonly LinkName[] = ["connecting", "connected", "waking", "app_closed", "offline", "unpaired"];

// A link state as the host reported it, or null for anything else.
export function readLink(v: unknown): Link | null {
  const o = v as Link | null;
  return o && typeof o === "object" && kLinkNames.includes(o.state) ? o : null;
}

// The name the link texts use: the link's own, else the chosen computer's.
export function computerName(link: Link | null, status: PhoneStatus | null): string {
  return link?.mac || status?.mac?.name || "your computer";
}

export interface LinkTexts {
  short: string;
  title: string;
  detail: string;
}

export function linkTexts(state: LinkName, name: string): LinkTexts {
  switch (state) {
    case "connected":
      return {short: `On ${name}`, title: "", detail: ""};
    case "connecting":
      return {short: "Connecting…", title: `Connecting to ${name}…`, detail: ""};
    case "waking":
      return {short: "Waking your computer…", title: `Waking ${name}…`, detail: "It looks asleep. Your phone is waking it."};
    case "app_closed":
      return {
        short: "Tallowreach is closed on your computer",
        title: `Tallowreach isn't open on ${name}`,
        detail: "Open Tallowreach on your computer. Your phone connects by itself as soon as it's running.",
      };
    case "offline":
      return {
        short: "Can't reach your computer",
        title: `Can't reach ${name}`,
        detail: "It may be asleep on battery, turned off, or offline. Your phone keeps trying.",
      };
    case "unpaired":
      return {short: "Not paired", title: `This phone was removed from ${name}`, detail: "Pair again to continue."};
  }
}

export const kQuietMs = 1500;

// A link state with the time it began; the same state reported again keeps its start.
export interface Held {
  link: Link;
  since: number;
}

export function hold(prev: Held | null, link: Link, now: number): Held {
  if (!prev || prev.link.state !== link.state) return {link, since: now};
  // The same report again changes nothing, so that a stream of session events does not redraw the screen.
  if ((prev.link.mac ?? null) === (link.mac ?? null) && (prev.link.error ?? null) === (link.error ?? null)) return prev;
  return {link, since: prev.since};
}

// Whether the link banner shows: not connected, with a known list or while connecting; connecting and waking
// only once they have lasted kQuietMs. Returns the time at which it would show, when that is still to come.
export function banner(held: Held | null, listKnown: boolean, now: number): {shown: boolean; at: number | null} {
  if (!held || held.link.state === "connected" || held.link.state === "unpaired") return {shown: false, at: null};
  const s = held.link.state;
  if (!listKnown && s !== "connecting") return {shown: false, at: null};
  if (s !== "connecting" && s !== "waking") return {shown: true, at: null};
  const at = held.since + kQuietMs;
  return now >= at ? {shown: true, at: null} : {shown: false, at};
}

export interface ListHandlers<T> {
  answer: (list: T) => void;
  failed: (e: unknown) => void;
  refreshed: () => void;
}

// List reads: one at a time, a read asked for meanwhile done once right after; a refresh counts and reads at
// most once per kQuietMs unless a resync cleared the limit. Once stopped (the screen of another computer took
// over) nothing more is read and a late answer is dropped, so that it is never kept as this computer's list.
export class ListReads<T> {
  private running = false;
  private again = false;
  private stopped = false;
  private lastRefresh = -Infinity;

  constructor(
    private readonly fetchList: () => Promise<T>,
    private readonly on: ListHandlers<T>,
    private readonly now: () => number = Date.now,
  ) {}

  start(): void {
    this.stopped = false;
  }

  stop(): void {
    this.stopped = true;
  }

  read(): void {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    void this.fetchList()
      .then(
        (list) => !this.stopped && this.on.answer(list),
        (e) => !this.stopped && this.on.failed(e),
      )
      .finally(() => {
        this.running = false;
        if (this.again) {
          this.again = false;
          this.read();
        }
      });
  }

  refresh(): void {
    if (this.stopped) return;
    const t = this.now();
    if (t - this.lastRefresh < kQuietMs) return;
    this.lastRefresh = t;
    this.on.refreshed();
    this.read();
  }

  resync(): void {
    this.lastRefresh = -Infinity;
    this.refresh();
  }
}

// The active session once a list has been read, and whether the one shown was closed on the computer.
export function afterRead(list: Session[], active: string | null): {active: string | null; closed: boolean} {
  if (active !== null && list.some((s) => s.id === active)) return {active, closed: false};
  return {active: list[0]?.id ?? null, closed: active !== null};
}

// The session lists and active sessions kept on the phone, each under the computer it belongs to.
export const listKey = (mac: string | null) => (mac ? `tr.phone.list.${mac}` : "tr.phone.list");
export const activeKey = (mac: string | null) => (mac ? `tr.phone.active.${mac}` : "tr.phone.active");

export function cachedList(mac: string | null, store?: KeyValueStore | null): Session[] | null {
  const v = readJson<unknown>(listKey(mac), null, store);
  return Array.isArray(v) ? (v as Session[]) : null;
}

export const keepList = (mac: string | null, list: Session[], store?: KeyValueStore | null) => writeJson(listKey(mac), list, store);

export function cachedActive(mac: string | null, store?: KeyValueStore | null): string | null {
  return read(activeKey(mac), null, store) ?? (mac ? read(activeKey(null), null, store) : null);
}

export function keepActive(mac: string | null, id: string | null, store?: KeyValueStore | null): void {
  if (id === null) remove(activeKey(mac), store);
  else write(activeKey(mac), id, store);
}

export const kPairCodeKey = "tr.phone.pairCode";

// The pairing code the hosting page left in session storage, taken out of it as it is read.
export function takePairCode(store?: KeyValueStore | null): string | null {
  const code = read(kPairCodeKey, null, store);
  if (code !== null) remove(kPairCodeKey, store);
  const trimmed = code?.trim() ?? "";
  return trimmed === "" ? null : trimmed;
}

// The views a session offers on the phone.
export type SessionView = "chat" | "terminal" | "files";

export function sessionViews(s: Session & {cli_agent?: unknown}): SessionView[] {
  if (s.shell && !s.cli_agent) return ["terminal", "files"];
  if (s.shell || s.mode === "terminal") return ["chat", "terminal", "files"];
  return ["chat", "files"];
}

export const kScreenEveryMs = 1200;

// The terminal's text without the blanks that end its lines and the screen.
export const screenText = (text: string): string => text.replace(/[ \t]+$/gm, "").replace(/\s+$/, "");

// The terminal's font size in pixels: the width shared by the columns, kept between 7.5 and 12.
export function screenFontSize(width: number | null, cols: number): number {
  if (width === null || !(cols > 0)) return 12;
  return Math.min(12, Math.max(7.5, (width - 24) / (cols * 0.602)));
}

// What the Sessions tab shows: the active session, a session still opening, the empty list, the list loading,
// or the link screen.
export type Content = "session" | "opening" | "empty" | "loading" | "link";

export function mainContent(list: Session[] | null, active: string | null, state: LinkName): Content {
  if (active !== null && list?.some((s) => s.id === active)) return "session";
  if (list !== null && state === "connected") return active !== null ? "opening" : list.length === 0 ? "empty" : "loading";
  if (state === "connecting" || (state === "connected" && list === null)) return "loading";
  return "link";
}

// The sessions whose status is neither stopped nor exited.
export const runningCount = (list: Session[]): number => list.filter((s) => s.status !== "stopped" && s.status !== "exited").length;

// The history kept on the phone: per computer, or under ".local" without one.
export const historyKey = (mac: string | null) => `tr.phone.history.${mac ?? "local"}`;

// The sessions sheet: every open session (with its last activity and preview from the history), then the history
// entries that are not open.
export function sheetEntries(list: Session[], history: HistoryEntry[]): {open: HistoryEntry[]; past: HistoryEntry[]} {
  const known = new Map(history.map((h) => [h.id, h]));
  const open = list.map((s): HistoryEntry => {
    const h = known.get(s.id);
    return {
      id: s.id,
      title: s.title,
      cwd: s.cwd,
      engine: s.engine ?? h?.engine ?? null,
      open: true,
      status: s.status,
      shell: s.shell,
      last_active: h?.last_active ?? null,
      preview: h?.preview ?? null,
    };
  });
  const isOpen = new Set(list.map((s) => s.id));
  return {open, past: history.filter((h) => !isOpen.has(h.id))};
}

// The folders a new session is offered: those of the open sessions, then of the history, each once.
export function folderChoices(list: Session[], history: HistoryEntry[]): string[] {
  const seen = new Set<string>();
  for (const cwd of [...list.map((s) => s.cwd), ...history.map((h) => h.cwd)]) if (cwd) seen.add(cwd);
  return [...seen];
}

// The engines offered under "Other agents", and whether Antigravity is offered above them instead.
export function otherAgents(engines: Engine[]): {antigravity: boolean; others: Engine[]} {
  const antigravity = engines.some((e) => e.id === "antigravity" && e.installed);
  return {antigravity, others: antigravity ? engines.filter((e) => e.id !== "antigravity") : engines};
}

// After closing a session on the phone: the list without it, and the first remaining session when it was active.
export function closeOne(list: Session[], active: string | null, id: string): {list: Session[]; active: string | null} {
  const rest = list.filter((s) => s.id !== id);
  return {list: rest, active: active === id ? (rest[0]?.id ?? null) : active};
}

// The main screen's tabs and apps, as the phone offers them.
export type Tab = "session" | "projects" | "browser" | "apps";
export type AppId = "schedule" | "memory" | "team" | "files" | "usage" | "settings";
export const kTabs: readonly Tab[] = ["session", "projects", "browser", "apps"];
export const kApps: readonly [AppId, string][] = [
  ["schedule", "Schedule"],
  ["memory", "Memory"],
  ["team", "Team"],
  ["files", "Files"],
  ["usage", "Usage"],
  ["settings", "Settings"],
];
const isApp = (v: string | null): v is AppId => kApps.some(([id]) => id === v);

// Stored tabs of the former layout that name an app.
const kAppTabs: readonly string[] = ["schedule", "memory", "team", "settings"];

// The tab and open app restored from what was stored: "files" reads as Sessions, a former app tab as Apps with that
// app open.
export function restoreTabs(tab: string | null, app: string | null): {tab: Tab; app: AppId | null} {
  if (tab !== null && kAppTabs.includes(tab)) return {tab: "apps", app: tab as AppId};
  return {tab: kTabs.includes(tab as Tab) ? (tab as Tab) : "session", app: isApp(app) ? app : null};
}

// The last test run while it has not finished: the Browser tab pulses while there is one.
export function runningTest(runs: Run[]): Run | null {
  const last = runs.length > 0 ? runs[runs.length - 1] : null;
  return last && !last.done ? last : null;
}

// The banner that offers to watch the running test, on every tab but Browser.
export function testBanner(runs: Run[], tab: Tab): string | null {
  const run = runningTest(runs);
  return run && tab !== "browser" ? `Running test ${run.name}` : null;
}
