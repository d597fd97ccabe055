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

// The local date-time field (a date-time field's "YYYY-MM-DDTHH:MM", or the date and a time of day
// as the "Once at" field shows them) as RFC 3339 UTC with milliseconds; null when empty or unreadable.
export function startAtSent(field: string, locale?: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T|\s+)(.+)$/.exec(field.trim());
  if (!m) return null;
  const iso = /^(\d{2}):(\d{2})(?::(\d{2}))?$/.exec(m[4]);
  const time = iso ? {hour: +iso[1], minute: +iso[2]} : readTime(m[4], locale);
  if (!time) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], time.hour, time.minute, iso?.[3] ? +iso[3] : 0);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== +m[2] - 1 || d.getDate() !== +m[3]) return null;
  return d.toISOString();
}

// The locale's clock, which every time the dialog shows or reads follows: whether it counts the
// hours to 12, and its words for the two halves of the day.
export function clockOf(locale?: string): {h12: boolean; am: string; pm: string} {
  const f = new Intl.DateTimeFormat(locale, {hour: "numeric", minute: "2-digit"});
  const period = (h: number) => f.formatToParts(new Date(2000, 0, 1, h)).find((p) => p.type === "dayPeriod")?.value ?? "";
  const h12 = f.resolvedOptions().hour12 === true;
  return {h12, am: h12 ? period(1) : "", pm: h12 ? period(13) : ""};
}

const plainSpaces = (t: string) => t.replace(/[\u00a0\u202f]/g, " ");

// The hour as the locale's clock writes it: "3" on a clock of 12 hours, "07" on one of 24.
const hourStyle = (locale?: string) => (clockOf(locale).h12 ? "numeric" : "2-digit");

// A time of day in the locale's clock ("3:00 PM", "15:00").
export function timeText(hour: number, minute: number, locale?: string): string {
  return plainSpaces(new Date(2000, 0, 1, hour, minute).toLocaleTimeString(locale, {hour: hourStyle(locale), minute: "2-digit"}));
}

// A typed time of day: hours and minutes, on the 24-hour clock or with the locale's (or English) word
// for the half of the day; null when it is no time.
export function readTime(text: string, locale?: string): {hour: number; minute: number} | null {
  const t = plainSpaces(text).trim().toLowerCase();
  const m = /^(\d{1,2})(?:[:.](\d{2}))?\s*(.*)$/.exec(t);
  if (!m) return null;
  let hour = Number(m[1]);
  const minute = m[2] === undefined ? 0 : Number(m[2]);
  const word = m[3].replace(/\./g, "").trim();
  const clock = clockOf(locale);
  const is = (w: string, english: string) => word === english || word === english[0] || (w !== "" && word === w.toLowerCase().replace(/\./g, "").trim());
  if (word === "") {
    if (m[2] === undefined) return null;
  } else if (is(clock.am, "am") || is(clock.pm, "pm")) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (is(clock.pm, "pm") ? 12 : 0);
  } else return null;
  return hour <= 23 && minute <= 59 ? {hour, minute} : null;
}

// A local date and time ("YYYY-MM-DDTHH:MM") as the "Once at" field shows it: the date, then the
// time in the locale's clock.
export function whenText(local: string, locale?: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}):(\d{2})$/.exec(local);
  return m ? `${m[1]} ${timeText(+m[2], +m[3], locale)}` : local;
}

// The "Time of day" field as sent: "HH:MM"; null when it is no time.
export function timeOfDaySent(field: string, locale?: string): string | null {
  const t = readTime(field, locale);
  return t ? `${pad(t.hour)}:${pad(t.minute)}` : null;
}

// A stored time of day ("HH:MM") in the locale's clock.
export function timeOfDayShown(time: string, locale?: string): string {
  const m = /^(\d{2}):(\d{2})$/.exec(time);
  return m ? timeText(+m[1], +m[2], locale) : time;
}

export function startTimeShown(iso: string, locale?: string): string {
  return plainSpaces(new Date(iso).toLocaleString(locale, {
    weekday: "short",
    month: "short",
    day: "numeric",
    hour: hourStyle(locale),
    minute: "2-digit",
  }));
}

// The parts of an item's detail line: how it repeats, what comes next (or how it ended), and its run count.
function detailParts(s: Schedule, locale?: string): {repeat: string | null; next: string; runs: string | null} {
  const repeat =
    s.repeat !== "once" && s.time_of_day ? `${s.repeat === "daily" ? "Every day" : "Weekdays"} at ${timeOfDayShown(s.time_of_day, locale)}` : null;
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

// What the schedule button sends: the fields of a schedule that the user chooses.
export type Request = Pick<Schedule, "prompt" | "cwd" | "start_at" | "idle_minutes" | "repeat" | "time_of_day">;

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
  locale?: string,
): Request | {error: string} {
  const idle = form.idle ?? settings?.default_idle_minutes ?? 15;
  const base = {prompt: form.prompt, cwd: folderOf(form, settings, activeFolder), idle_minutes: idle};
  if (form.start === "now") return {...base, start_at: null, repeat: "once", time_of_day: null};
  if (form.start === "once") {
    const at = startAtSent(form.when, locale);
    if (!at) return {error: "Pick the time to start"};
    return {...base, start_at: at, repeat: "once", time_of_day: null};
  }
  if (!form.time.trim()) return {...base, start_at: null, repeat: form.start, time_of_day: "09:00"};
  const at = timeOfDaySent(form.time, locale);
  if (!at) return {error: "Pick the time to start"};
  return {...base, start_at: null, repeat: form.start, time_of_day: at};
}

export function canSchedule(form: Form, settings: ScheduleSettings | null, activeFolder: string | null, busy: boolean) {
  return !busy && form.prompt.trim() !== "" && folderOf(form, settings, activeFolder).trim() !== "";
}

export const overnight = (s: ScheduleSettings) =>
  s.window_from !== null && s.window_to !== null && s.window_from > s.window_to;
