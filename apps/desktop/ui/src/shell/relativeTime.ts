// How long ago a time was, as the page writes it: "just now", "{n} min ago",
// "{n} h ago", "yesterday", "{n} days ago", then the day and short month name.
// Counts are rounded down; a time in the future counts as now.
export function relativeTime(
  seconds: number | null | undefined,
  nowMs: number = Date.now(),
  locale?: string | string[],
): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "";
  const ago = Math.max(0, Math.floor(nowMs / 1000 - seconds));
  if (ago < 60) return "just now";
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  if (ago < 86400) return `${Math.floor(ago / 3600)} h ago`;
  if (ago < 2 * 86400) return "yesterday";
  if (ago < 7 * 86400) return `${Math.floor(ago / 86400)} days ago`;
  return new Date(seconds * 1000).toLocaleDateString(locale, {day: "numeric", month: "short"});
}
