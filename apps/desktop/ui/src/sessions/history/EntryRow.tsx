// One history entry: its state (a status mark when open, else a clock), the
// engine badge, the title, "Open" or the time since, the preview and the folder.
import type {HistoryEntry, Session} from "../../host/types";
import {shownState, stateLabels, stateText, tildePath} from "../../shell/model";
import {StatusMark} from "../../shell/StatusMark";
import {ClockIcon, EngineBadge, TimeSince} from "./parts";

export function EntryContent({
  entry,
  live,
  done,
  now,
}: {
  entry: HistoryEntry;
  live?: Session;
  done: ReadonlySet<string>;
  now: number;
}) {
  const status = live?.status ?? entry.status ?? null;
  const open = entry.open && status;
  return (
    <span className="history-entry">
      <span className="history-entry-head">
        {open ? (
          <StatusMark
            state={shownState({id: entry.id, status}, done)}
            label={live ? stateText(live, done) : stateLabels[shownState({id: entry.id, status}, done)]}
          />
        ) : (
          <ClockIcon />
        )}
        <EngineBadge engine={entry.engine} />
        <span className="history-title">{live?.title ?? entry.title}</span>
        {entry.open ? <span className="history-time">Open</span> : <TimeSince at={entry.last_active} now={now} />}
      </span>
      {entry.preview && <span className="history-preview">{entry.preview}</span>}
      <span className="history-folder" title={entry.cwd}>
        {tildePath(entry.cwd)}
      </span>
    </span>
  );
}
