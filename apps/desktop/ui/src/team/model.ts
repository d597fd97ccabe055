// The data and texts of the teams page and its team library.
import {relativeTime} from "../shell/relativeTime";

export type Role = "admin" | "member";

export interface Member {
  id: string;
  name: string;
  role: Role;
  this_device: boolean;
  last_sync_at: string | null;
  last_error: string | null;
}

export interface Backup {
  dir: string;
  last_at: string | null;
  last_error: string | null;
}

export interface Team {
  id: string;
  name: string;
  role: Role | null;
  members: Member[];
  backup: Backup | null;
}

export interface Invite {
  link: string;
  svg: string;
  role: Role;
}

export interface SyncResult {
  ok: boolean;
  error?: string;
  report?: {received: number; sent?: number; collections: number; collections_sent?: number; library_error?: string};
}

export interface Collection {
  id: string;
  title: string;
  files: number;
  bytes: number;
  author: string;
  pending: boolean;
}

export interface Listing {
  collections: Collection[];
  chunks: number;
}

export interface Hit {
  collection: string;
  path: string;
  start_line: number;
  end_line: number;
  snippet: string;
}

// What a restore brought back (`report` of teams_restore).
export interface Restored {
  team: string;
  new_team: boolean;
  learnings: number;
  file: string;
}

// A line for a team's card that an action on another card left, and the folder to offer for its backup.
export interface Arrival {
  team: string;
  notice: Notice;
  backupDir?: string;
}

export interface Added {
  collection: string;
  files: number;
  skipped: string[];
}

// A line of the page: what the last action said, and whether it failed.
export interface Notice {
  text: string;
  error: boolean;
}

// Where the page says "this computer".
export const kComputer = "computer";

export const kBackupPlaceholder = "~/Nextcloud/Backups";

const s = (n: number) => (n === 1 ? "" : "s");
const counted = (n: number, what: string) => `${n} ${what}${s(n)}`;
const sum = (results: SyncResult[], of: (r: NonNullable<SyncResult["report"]>) => number | undefined) =>
  results.reduce((total, r) => total + (r.report ? (of(r.report) ?? 0) : 0), 0);

// A host's error as the page shows it: first letter in upper case.
export function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// Seconds since the epoch of a time the host writes as text; null when there is none or it can't be read.
export function secondsOf(at: string | null | undefined): number | null {
  if (!at) return null;
  const ms = Date.parse(at);
  return Number.isFinite(ms) ? ms / 1000 : null;
}

export const ago = (at: string | null | undefined, nowMs = Date.now()) => relativeTime(secondsOf(at), nowMs);

export function membersLine(team: Pick<Team, "members" | "role">): string {
  const n = team.members.length;
  return `${n} member${s(n)} · you're ${team.role === "admin" ? "an admin" : "a member"}`;
}

export const hasTeammates = (team: Pick<Team, "members">) => team.members.some((m) => !m.this_device);

// The line under a member's name, and the tooltip that goes with it. On the phone this device is the computer the
// phone is paired with.
export function memberStatus(m: Member, nowMs = Date.now(), phone = false): {text: string; title?: string} {
  if (m.this_device) return {text: phone ? `Your ${kComputer}` : `This ${kComputer}`};
  if (m.last_error) return {text: "Not reachable right now", title: m.last_error};
  const at = secondsOf(m.last_sync_at);
  if (at !== null) return {text: `Synced ${relativeTime(at, nowMs)}`};
  return {text: "Not synced yet"};
}

export function teamSyncNotice(results: SyncResult[]): Notice {
  if (results.length === 0) return {text: "No teammates yet. Invite someone to start sharing.", error: false};
  if (results.every((r) => !r.ok)) return {text: "Couldn't reach any teammate. They sync when you're both online.", error: true};
  const n = sum(results, (r) => r.received);
  const sent = sum(results, (r) => r.sent);
  const parts = n > 0 || sent === 0 ? [counted(n, "new learning")] : [];
  if (sent > 0) parts.push(`${counted(sent, "learning")} sent`);
  return {text: `Synced · ${parts.join(" · ")}`, error: false};
}

export function librarySyncNotice(results: SyncResult[]): Notice {
  const failed = (r: SyncResult) => !r.ok || !!r.report?.library_error;
  if (results.length > 0 && results.every(failed))
    return {text: "Couldn't reach any teammate. The library syncs when you're both online.", error: true};
  const n = sum(results, (r) => r.collections);
  const shared = sum(results, (r) => r.collections_sent);
  const parts = n > 0 || shared === 0 ? [`${counted(n, "collection")} updated`] : [];
  if (shared > 0) parts.push(`${counted(shared, "collection")} shared`);
  return {text: `Synced · ${parts.join(" · ")}`, error: false};
}

export function backupStatus(b: Backup | null, nowMs = Date.now()): string {
  if (!b) return `Off. Back up to a folder your cloud drive syncs; it's encrypted on this ${kComputer} first.`;
  if (b.last_error) return `Last backup failed: ${b.last_error}`;
  return b.last_at ? `To ${b.dir} · last ${ago(b.last_at, nowMs)}` : `To ${b.dir}`;
}

// Sizes: bytes below 1 KiB, then KB below 1 MiB, then MB, with one decimal.
export function byteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export const libraryLine = (l: Listing) =>
  `${counted(l.collections.length, "collection")} · ${counted(l.chunks, "searchable chunk")}`;

export function collectionLine(c: Collection): string {
  return `${counted(c.files, "file")} · ${byteSize(c.bytes)} · by ${c.author}${c.pending ? " · not shared yet" : ""}`;
}

export function hitPlace(h: Hit): string {
  return `${h.collection}/${h.path}${h.start_line > 0 ? `:${h.start_line}-${h.end_line}` : ""}`;
}

export const hitLines = (h: Hit) => h.snippet.split("\n").slice(0, 3).join("\n");

// A file of the library as `library_read` gives it.
export interface ReadFile {
  collection: string;
  path: string;
  start_line: number;
  end_line: number;
  total_lines: number;
  text: string;
}

// The lines a hit opens its file at: from the top, unless its passage lies beyond the first window.
export const kReadWindow = 2000;
export const openingLine = (h: Hit) => (h.end_line > kReadWindow ? h.start_line : 1);

export function readPlace(r: ReadFile): string {
  const whole = r.start_line <= 1 && r.end_line >= r.total_lines;
  return `${r.collection}/${r.path}${whole ? "" : `:${r.start_line}-${r.end_line} of ${r.total_lines} lines`}`;
}

export function addedLine(a: Added): string {
  return `Added ${a.collection}: ${counted(a.files, "file")}${a.skipped.length > 0 ? ` (${a.skipped.length} skipped)` : ""}`;
}

// This device's name in any team, to prefill "Your name".
export function ownName(teams: Team[]): string {
  for (const t of teams) for (const m of t.members) if (m.this_device) return m.name;
  return "";
}

// What the card of a restored team says: what came back, and what to set up again on this computer.
export function restoredNotice(r: Restored, team: Pick<Team, "name" | "backup">): Notice {
  const learnings = counted(r.learnings, "learning");
  const lines = [
    r.new_team
      ? `Restored ${learnings} into a new team ${team.name} with you as its admin. Invite your teammates again.`
      : `Restored ${learnings} into ${team.name}.`,
  ];
  if (!team.backup)
    lines.push(
      `Backup is off on this ${kComputer}: turn it on again under Backup${r.new_team ? "; the new team has a new recovery key" : ""}.`,
    );
  if (r.new_team) lines.push("The team library starts empty: add its folders again.");
  return {text: lines.join(" "), error: false};
}

// The folder a backup file was found in, as it was chosen for the backup: the one holding "Tallowreach backups".
export function backupFolderOf(file: string): string | undefined {
  const parts = file.split("/");
  const at = parts.lastIndexOf("Tallowreach backups");
  return at > 0 && at === parts.length - 3 ? parts.slice(0, at).join("/") : undefined;
}

// A member who came into the team since `known` was taken: who joined with the invite shown then.
export function joinedSince(known: ReadonlySet<string>, members: Member[]): Member | undefined {
  return members.find((m) => !m.this_device && !known.has(m.id));
}

// Reads that never overlap: a tick while a read runs is skipped; a read asked for by an action while one runs
// waits for it and then reads again, so what the action changed is seen.
export class Refresher<T> {
  private running: Promise<void> | null = null;
  private again: Promise<void> | null = null;

  constructor(
    private readonly read: () => Promise<T>,
    private readonly take: (value: T) => void,
    private readonly fail: (error: unknown) => void,
  ) {}

  tick(): Promise<void> | null {
    return this.running ? null : this.start();
  }

  now(): Promise<void> {
    if (!this.running) return this.start();
    if (!this.again) {
      this.again = this.running.then(() => {
        this.again = null;
        return this.start();
      });
    }
    return this.again;
  }

  private start(): Promise<void> {
    const run = this.read().then(this.take, this.fail).finally(() => {
      if (this.running === run) this.running = null;
    });
    this.running = run;
    return run;
  }
}

// A QR image the host drew, as the address of an image: it is shown as a picture, never as the page's markup.
export const svgDataUrl = (svg: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
