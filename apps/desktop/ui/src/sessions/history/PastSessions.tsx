// The sidebar's past sessions: the closed sessions ready to reopen, and the
// search inside their conversations.
import {useMemo, useState} from "react";
import type {HistoryHit} from "../../host/types";
import {tildePath} from "../../shell/model";
import type {ShellApi} from "../../shell/shared";
import {CloseIcon} from "../../shell/icons";
import {useHistorySearch, useNow} from "./hooks";
import type {SearchState} from "./search";
import {ClosedHead} from "./parts";
import {markSnippet, sourceLead} from "./snippet";
import {noHitsText, searchSummary} from "./summary";
import {useHistory} from "./useHistory";
import "./history.css";

function Hit({hit, now, onOpen}: {hit: HistoryHit; now: number; onOpen: () => void}) {
  const m = markSnippet(hit.snippet ?? "", hit.start, hit.len);
  return (
    <li>
      <button
        type="button"
        className="past-row"
        aria-label={`Reopen ${hit.title}`}
        title={`${hit.title} · ${tildePath(hit.cwd)} · reopen it`}
        onClick={onOpen}
      >
        <ClosedHead title={hit.title} engine={hit.engine} at={hit.last_active} now={now} />
        <span className="history-preview">
          <span className="past-lead">{sourceLead(hit.source)}</span>
          {m.before}
          <mark>{m.match}</mark>
          {m.after}
        </span>
      </button>
    </li>
  );
}

// The answer to a search inside past chats: its error, its progress, its summary and the sessions it found.
export function SearchHits({search, now, onOpen}: {search: SearchState; now: number; onOpen: (id: string) => void}) {
  const r = search.result;
  return (
    <>
      {search.error && (
        <p className="history-error" role="alert">
          {search.error}
        </p>
      )}
      {!r && search.searching && <p className="muted history-note">Searching conversations…</p>}
      {r && (
        <p className="muted history-note" role="status">
          {r.hits.length === 0 ? noHitsText(r.query) : searchSummary(r.hits.length, r.truncated, r.query)}
        </p>
      )}
      {r && r.hits.length > 0 && (
        <ul className="past-list" aria-label="Sessions that mention it">
          {r.hits.map((h) => (
            <Hit key={h.id} hit={h} now={now} onOpen={() => onOpen(h.id)} />
          ))}
        </ul>
      )}
    </>
  );
}

export function PastSessions({api}: {api: ShellApi}) {
  const history = useHistory(api.sessions.length);
  const now = useNow();
  const [query, setQuery] = useState("");
  const search = useHistorySearch(query);
  const past = useMemo(() => history.entries.filter((e) => !e.open), [history.entries]);
  const trimmed = query.trim();

  let body: React.ReactNode;
  if (trimmed) {
    body = <SearchHits search={search} now={now} onOpen={(id) => api.reopen(id)} />;
  } else if (!history.loaded && past.length === 0) {
    body = <p className="muted history-note">Loading…</p>;
  } else if (past.length === 0) {
    body = <p className="muted history-note">Sessions you close show up here, ready to reopen.</p>;
  } else {
    body = (
      <ul className="past-list" aria-label="Past sessions">
        {past.map((e) => (
          <li key={e.id}>
            <button
              type="button"
              className="past-row"
              aria-label={`Reopen ${e.title}`}
              title={`${tildePath(e.cwd)} · reopen it`}
              onClick={() => api.reopen(e.id)}
            >
              <ClosedHead title={e.title} engine={e.engine} at={e.last_active} now={now} />
              {e.preview && <span className="history-preview">{e.preview}</span>}
            </button>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <section className="past" aria-label="Past sessions">
      <div className="sidebar-head">
        <span>
          Past <span className="muted">· {past.length}</span>
        </span>
      </div>
      <div className="past-search">
        <input
          aria-label="Search inside past chats"
          placeholder="Search inside past chats"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape" && query !== "") {
              e.preventDefault();
              setQuery("");
            }
          }}
        />
        {query !== "" && (
          <button
            type="button"
            className="icon-button past-clear"
            aria-label="Clear the search"
            title="Clear the search"
            onClick={() => setQuery("")}
          >
            <CloseIcon />
          </button>
        )}
      </div>
      <div className="past-body">{body}</div>
    </section>
  );
}
