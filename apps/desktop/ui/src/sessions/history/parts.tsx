// Pieces the history's rows share: the clock, the engine badge, the time since, and the head of
// a closed session's row made of them.
import {relativeTime} from "../../shell/relativeTime";

export const ClockIcon = () => (
  <svg
    className="history-clock"
    width={14}
    height={14}
    viewBox="0 0 16 16"
    fill="none"
    stroke="currentColor"
    strokeWidth={1.5}
    strokeLinecap="round"
    aria-hidden
  >
    <circle cx="8" cy="8" r="6" />
    <path d="M8 4.5 V8 L10.5 9.5" />
  </svg>
);

export function EngineBadge({engine}: {engine?: string | null}) {
  if (!engine) return null;
  return (
    <span className="badge" aria-label={`Runs ${engine}`}>
      {engine.toUpperCase()}
    </span>
  );
}

export function TimeSince({at, now}: {at?: number | null; now: number}) {
  const text = relativeTime(at, now);
  return text ? <span className="history-time">{text}</span> : null;
}

export function ClosedHead({title, engine, at, now}: {title: string; engine?: string | null; at?: number | null; now: number}) {
  return (
    <span className="history-entry-head">
      <ClockIcon />
      <EngineBadge engine={engine} />
      <span className="history-title">{title}</span>
      <TimeSince at={at} now={now} />
    </span>
  );
}
