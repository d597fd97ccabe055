// The schedule dialog's rules: the times it shows and sends, each item's detail line and
// badge, and the request the schedule button sends.

export type Repeat = "once" | "daily" | "weekdays";
export type State = "pending" | "running" | "done" | "failed";

export interface Schedule {
  id: string;
  prompt: string;
  cwd: string;
  start_at: string | null;
  idle_minutes: number;
  repeat: Repeat;
  time_of_day: string | null;
  state: State;
  session_id?: string | null;
  runs: number;
  created_at?: string;
  note: string | null;
}

export interface ScheduleSettings {
  enabled: boolean;
  default_idle_minutes: number;
  default_folder: string;
  max_running: number;
  window_from: number | null;
  window_to: number | null;
}

export const idleChoices = [5, 15, 30, 60];
export const maxItems = 30;

export type Start = "now" | "once" | "daily" | "weekdays";

const pad = (n: number) => String(n).padStart(2, "0");

// Now with minutes, seconds and milliseconds at 0, plus one hour, for a local date-time field.
export function defaultStartTime(now: Date): string {
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The local date-time field as RFC 3339 UTC with milliseconds; null when empty or unreadable.
export function startAtSent(field: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(field.trim());
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], m[6] ? +m[6] : 0);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
}

export function startTimeShown(iso: string, locale?: string): string {
  return new Date(iso).toLocaleString(locale, {
    weekday: "short",
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

// The parts of an item's detail line: how it repeats, what comes next (or how it ended), and its run count.
function detailParts(s: Schedule, locale?: string): {repeat: string | null; next: string; runs: string | null} {
  const repeat = s.repeat !== "once" && s.time_of_day ? `${s.repeat === "daily" ? "Every day" : "Weekdays"} at ${s.time_of_day}` : null;
  let next: string;
  if (s.state === "pending") next = s.start_at ? `Next ${startTimeShown(s.start_at, locale)}` : "Starts now";
  else if (s.state === "running") next = `Closes after ${s.idle_minutes} idle min`;
  else next = s.note ?? "";
  return {repeat, next, runs: s.runs > 1 ? `${s.runs} runs` : null};
}

export function detailLine(s: Schedule, locale?: string): string {
  const p = detailParts(s, locale);
  return (p.repeat ? `${p.repeat} · ` : "") + p.next + (p.runs ? ` · ${p.runs}` : "");
}

// The phone's detail line: the same parts without the run count, joined with " · ".
export function phoneDetailLine(s: Schedule, locale?: string): string {
  const p = detailParts(s, locale);
  return [p.repeat, p.next].filter((x) => x).join(" · ");
}

// The phone's groups: running, upcoming (pending) and the ten most recent of those done or failed.
export function phoneGroups(items: Schedule[]): {running: Schedule[]; upcoming: Schedule[]; recent: Schedule[]} {
  return {
    running: items.filter((s) => s.state === "running"),
    upcoming: items.filter((s) => s.state === "pending"),
    recent: items.filter((s) => s.state === "done" || s.state === "failed").slice(0, 10),
  };
}

export const badge: Record<State, string> = {pending: "Waiting", running: "Running", done: "Done", failed: "Didn't start"};

export interface Form {
  prompt: string;
  folder: string;
  start: Start;
  when: string; // the local date-time field of "Once at"
  time: string; // the time field of the repeating starts
  idle: number | null;
}

export type Request = {
  prompt: string;
  cwd: string;
  start_at: string | null;
  idle_minutes: number;
  repeat: Repeat;
  time_of_day: string | null;
};

// The folder: the typed one, else the settings' default, else the active session's.
export function folderOf(form: Form, settings: ScheduleSettings | null, activeFolder: string | null): string {
  if (form.folder.trim()) return form.folder;
  if (settings?.default_folder.trim()) return settings.default_folder;
  return activeFolder ?? "";
}

// The request, or the text to show instead of sending it.
export function request(
  form: Form,
  settings: ScheduleSettings | null,
  activeFolder: string | null,
): Request | {error: string} {
  const idle = form.idle ?? settings?.default_idle_minutes ?? 15;
  const base = {prompt: form.prompt, cwd: folderOf(form, settings, activeFolder), idle_minutes: idle};
  if (form.start === "now") return {...base, start_at: null, repeat: "once", time_of_day: null};
  if (form.start === "once") {
    const at = startAtSent(form.when);
    if (!at) return {error: "Pick the time to start"};
    return {...base, start_at: at, repeat: "once", time_of_day: null};
  }
  return {...base, start_at: null, repeat: form.start, time_of_day: form.time || "09:00"};
}

export function canSchedule(form: Form, settings: ScheduleSettings | null, activeFolder: string | null, busy: boolean) {
  return !busy && form.prompt.trim() !== "" && folderOf(form, settings, activeFolder).trim() !== "";
}

export const overnight = (s: ScheduleSettings) =>
  s.window_from !== null && s.window_to !== null && s.window_from > s.window_to;
