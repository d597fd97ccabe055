// The sessions panel under the toolbar: every open and past session, filtered
// as the user types, opened or reopened from the keyboard or the mouse.
import {useEffect, useMemo, useRef, useState} from "react";
import {errorText} from "../../host/core";
import {session} from "../../host/calls";
import type {HistoryEntry} from "../../host/types";
import {shortcutText} from "../../shell/model";
import type {ShellApi} from "../../shell/shared";
import {CloseIcon} from "../../shell/icons";
import {EntryContent} from "./EntryRow";
import {listed, sections} from "./filter";
import {useNow} from "./hooks";
import {useHistory} from "./useHistory";
import {clampSelection, panelKey} from "./selection";
import "./history.css";

const optionId = (id: string) => `sessions-panel-${id}`;

export function SessionsPanel({api, onClose}: {api: ShellApi; onClose: () => void}) {
  const history = useHistory(api.sessions.length);
  const now = useNow();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const sc = (s: string) => shortcutText(s, api.apple);

  const shown = useMemo(() => sections(history.entries, query), [history.entries, query]);
  const rows = useMemo(() => listed(shown), [shown]);
  const at = clampSelection(selected, rows.length);
  const live = useMemo(() => new Map(api.sessions.map((s) => [s.id, s])), [api.sessions]);

  useEffect(() => field.current?.focus(), []);

  // A press outside the panel closes it, and so does Escape wherever the focus is.
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (panel.current && !panel.current.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.isComposing) return;
      e.preventDefault();
      onClose();
    };
    document.addEventListener("mousedown", down, true);
    window.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", down, true);
      window.removeEventListener("keydown", key);
    };
  }, [onClose]);

  useEffect(() => {
    list.current?.querySelector('[aria-selected="true"]')?.scrollIntoView?.({block: "nearest"});
  }, [at]);

  const open = (e: HistoryEntry) => {
    if (e.open) api.select(e.id);
    else api.reopen(e.id);
    onClose();
  };
  const forget = (e: HistoryEntry) => {
    setError(null);
    // The row and its button go: the field keeps the keyboard.
    field.current?.focus();
    session.forget(e.id).then(
      () => history.reload(),
      (err) => setError(errorText(err)),
    );
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    const act = panelKey(e.key, at, rows.length);
    // Escape reaches the window's listener.
    if (!act || act.kind === "close") return;
    e.preventDefault();
    e.stopPropagation();
    if (act.kind === "select") setSelected(act.index);
    else open(rows[act.index]);
  };

  const row = (e: HistoryEntry, index: number) => (
    <div
      key={e.id}
      id={optionId(e.id)}
      role="option"
      aria-selected={index === at}
      aria-label={live.get(e.id)?.title ?? e.title}
      className={"history-row" + (index === at ? " selected" : "")}
      onMouseEnter={() => setSelected(index)}
      onClick={() => open(e)}
    >
      <EntryContent entry={e} live={live.get(e.id)} done={api.done} now={now} />
      {e.open && !e.shell && (
        <button
          type="button"
          className="history-action"
          aria-label={`Close ${live.get(e.id)?.title ?? e.title}`}
          title={`Close ${live.get(e.id)?.title ?? e.title}`}
          onClick={(ev) => {
            ev.stopPropagation();
            api.close(e.id);
          }}
        >
          <CloseIcon />
        </button>
      )}
      {!e.open && (
        <button
          type="button"
          className="history-action"
          aria-label={`Remove ${e.title} from history`}
          title={`Remove ${e.title} from history`}
          onClick={(ev) => {
            ev.stopPropagation();
            forget(e);
          }}
        >
          <CloseIcon />
        </button>
      )}
    </div>
  );

  const trimmed = query.trim();
  return (
    <div className="sessions-panel-anchor">
      <div ref={panel} className="sessions-panel" role="dialog" aria-label="Sessions" onKeyDown={onKeyDown}>
        <div className="sessions-panel-head">
          <input
            ref={field}
            className="sessions-panel-search"
            aria-label="Search sessions by name, folder or prompt"
            placeholder="Search sessions by name, folder or prompt"
            aria-controls="sessions-panel-list"
            aria-activedescendant={rows[at] ? optionId(rows[at].id) : undefined}
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setSelected(0);
            }}
          />
          <kbd className="muted">esc</kbd>
        </div>
        {error && (
          <p className="history-error" role="alert">
            {error}
          </p>
        )}
        <div
          ref={list}
          id="sessions-panel-list"
          className="sessions-panel-list"
          role="listbox"
          aria-label="Sessions"
        >
          {!history.loaded && history.entries.length === 0 ? (
            <p className="muted history-note">Loading sessions…</p>
          ) : rows.length === 0 ? (
            <p className="muted history-note">
              {trimmed ? `No sessions match “${trimmed}”.` : `No sessions yet. Start one with ${sc("⌘T")}.`}
            </p>
          ) : (
            <>
              {shown.open.length > 0 && (
                <div role="group" aria-label="Open">
                  <div className="history-section">Open</div>
                  {shown.open.map((e, i) => row(e, i))}
                </div>
              )}
              {shown.recent.length > 0 && (
                <div role="group" aria-label="Recent">
                  <div className="history-section">Recent</div>
                  {shown.recent.map((e, i) => row(e, shown.open.length + i))}
                </div>
              )}
            </>
          )}
        </div>
        <div className="sessions-panel-foot muted small">
          <span>
            <span aria-hidden>↺</span> Reopening resumes the conversation
          </span>
          <button
            type="button"
            className="history-new"
            onClick={() => {
              onClose();
              api.newSession();
            }}
          >
            <span aria-hidden>+</span> New session <kbd>{sc("⌘T")}</kbd>
          </button>
        </div>
      </div>
    </div>
  );
}
