// The phone's sheets: the sessions of the chosen computer (open and past, with
// the search inside past chats), one session's actions, and a new session.
import {useEffect, useRef, useState} from "react";
import {session as calls} from "../host/calls";
import {readJson, writeJson} from "../host/storage";
import type {Engine, HistoryEntry, Session} from "../host/types";
import {tildePath} from "../shell/model";
import {EntryContent} from "../sessions/history/EntryRow";
import {useHistorySearch, useNow} from "../sessions/history/hooks";
import {SearchHits} from "../sessions/history/PastSessions";
import {cachedEntries} from "../sessions/history/store";
import "../sessions/history/history.css";
import {folderChoices, historyKey, otherAgents, sheetEntries} from "./model";
import {runBusy} from "./runBusy";

function Sheet({label, onClose, children}: {label: string; onClose?: () => void; children: React.ReactNode}) {
  return (
    <div className="phone-sheet" role="dialog" aria-label={label}>
      <header>
        <h2>{label}</h2>
        {onClose && (
          <button type="button" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        )}
      </header>
      {children}
    </div>
  );
}

// The history of the chosen computer: the stored one at once, the read one once it comes (kept for next time).
function usePhoneHistory(mac: string | null): {entries: HistoryEntry[]; loaded: boolean} {
  const [state, setState] = useState(() => ({entries: cachedEntries(readJson<unknown>(historyKey(mac), null)), loaded: false}));
  useEffect(() => {
    let live = true;
    calls.history().then(
      (r) => {
        const entries = Array.isArray(r?.entries) ? r.entries : [];
        writeJson(historyKey(mac), entries);
        if (live) setState({entries, loaded: true});
      },
      () => live && setState({entries: [], loaded: true}),
    );
    return () => {
      live = false;
    };
  }, [mac]);
  return state;
}

export function SessionsSheet({
  mac,
  list,
  active,
  switcher,
  onOpen,
  onReopen,
  onMore,
  onNew,
  onClose,
}: {
  mac: string | null;
  list: Session[];
  active: string | null;
  switcher: React.ReactNode;
  onOpen: (id: string) => void;
  onReopen: (id: string) => void;
  onMore: (id: string) => void;
  onNew: () => void;
  onClose: () => void;
}) {
  const history = usePhoneHistory(mac);
  const now = useNow();
  const [tab, setTab] = useState<"active" | "history" | null>(null);
  const [query, setQuery] = useState("");
  const search = useHistorySearch(query);
  const {open, past} = sheetEntries(list, history.entries);
  // On the first data: History when nothing is open but there is history.
  const shown = tab ?? (history.loaded && open.length === 0 && past.length > 0 ? "history" : "active");
  const live = new Map(list.map((s) => [s.id, s]));
  const rows = shown === "active" ? open : past;
  return (
    <Sheet label="Sessions" onClose={onClose}>
      {switcher}
      <div className="phone-views" role="tablist" aria-label="Sessions">
        <button type="button" role="tab" aria-selected={shown === "active"} onClick={() => setTab("active")}>
          Active · {open.length}
        </button>
        <button type="button" role="tab" aria-selected={shown === "history"} onClick={() => setTab("history")}>
          History · {past.length}
        </button>
      </div>
      {shown === "history" && (
        <div className="phone-search">
          <input aria-label="Search inside past sessions" placeholder="Search inside past chats" value={query} onChange={(e) => setQuery(e.target.value)} />
          {query && (
            <button type="button" aria-label="Clear the search" onClick={() => setQuery("")}>
              ✕
            </button>
          )}
        </div>
      )}
      {shown === "history" && query.trim() ? (
        <SearchHits search={search} now={now} onOpen={onReopen} />
      ) : rows.length === 0 ? (
        <p className="muted">
          {shown === "active"
            ? "Nothing is open on your computer. Start a session, or open one from History."
            : "No earlier sessions yet. Sessions you close appear here, ready to reopen."}
        </p>
      ) : (
        <ul className="phone-rows" aria-label={shown === "active" ? "Open sessions" : "Past sessions"}>
          {rows.map((e) => (
            <li key={e.id}>
              <button type="button" aria-current={e.id === active} onClick={() => (e.open ? onOpen(e.id) : onReopen(e.id))}>
                <EntryContent entry={e} live={live.get(e.id)} done={new Set()} now={now} />
              </button>
              {e.open && (
                <button type="button" className="phone-more" aria-label={`More for ${e.title}`} onClick={() => onMore(e.id)}>
                  ⋯
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="primary" onClick={onNew}>
        New session
      </button>
    </Sheet>
  );
}

export function ActionsSheet({
  session: s,
  onRename,
  onCloseSession,
  onDone,
}: {
  session: Session;
  onRename: (title: string) => void;
  onCloseSession: () => void;
  onDone: () => void;
}) {
  const [step, setStep] = useState<"menu" | "rename" | "close">("menu");
  const [title, setTitle] = useState(s.title);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (step === "rename") field.current?.select();
  }, [step]);
  if (step === "rename")
    return (
      <Sheet label="Rename session">
        <input ref={field} aria-label="Session name" maxLength={80} autoFocus value={title} onChange={(e) => setTitle(e.target.value)} />
        <p className="muted">Your name stays; automatic naming won't change it.</p>
        <div className="phone-actions">
          <button type="button" onClick={onDone}>
            Cancel
          </button>
          <button type="button" className="primary" disabled={title.trim() === ""} onClick={() => onRename(title.trim())}>
            Save
          </button>
        </div>
      </Sheet>
    );
  if (step === "close")
    return (
      <Sheet label={`Close “${s.title}”?`}>
        <p>Claude stops in this session on your computer. You can reopen it from Sessions; the conversation is kept.</p>
        <div className="phone-actions">
          <button type="button" onClick={onDone}>
            Cancel
          </button>
          <button type="button" className="danger" onClick={onCloseSession}>
            Close session
          </button>
        </div>
      </Sheet>
    );
  return (
    <Sheet label={s.title}>
      <button type="button" onClick={() => setStep("rename")}>
        Rename
      </button>
      <button type="button" className="danger" onClick={() => setStep("close")}>
        Close session
      </button>
      <button type="button" onClick={onDone}>
        Cancel
      </button>
    </Sheet>
  );
}

export function NewSessionSheet({
  mac,
  list,
  onStarted,
  onSchedule,
  onClose,
}: {
  mac: string | null;
  list: Session[];
  onStarted: (s: Session) => void;
  onSchedule: () => void;
  onClose: () => void;
}) {
  const history = usePhoneHistory(mac);
  const [engines, setEngines] = useState<Engine[] | null>(null);
  const [folder, setFolder] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    calls.engines().then(
      (r) => setEngines(r.engines ?? []),
      () => setEngines([]),
    );
  }, []);
  const folders = folderChoices(list, history.entries);
  const {antigravity, others} = otherAgents(engines ?? []);
  const cwd = folder.trim() === "" ? null : folder.trim();
  const start = (make: () => Promise<{session: Session}>) => {
    setError(null);
    runBusy(setBusy, setError, make, (r) => onStarted(r.session));
  };
  const choice = (label: string, hint: string, make: () => Promise<{session: Session}>, disabled = false) => (
    <button type="button" className="phone-choice" disabled={busy || disabled} onClick={() => start(make)}>
      <strong>{label}</strong>
      <span className="muted">{hint}</span>
    </button>
  );
  return (
    <Sheet label="New session" onClose={onClose}>
      <label className="phone-field">
        <span>Folder on your computer</span>
        <input list="phone-folders" placeholder="Default folder" value={folder} onChange={(e) => setFolder(e.target.value)} />
        <span className="muted">Empty starts in Settings → Default folder.</span>
      </label>
      <datalist id="phone-folders">
        {folders.map((f) => (
          <option key={f} value={f} />
        ))}
      </datalist>
      <div className="phone-chips">
        {folders.slice(0, 6).map((f) => (
          <button key={f} type="button" aria-pressed={f === cwd} onClick={() => setFolder(f)}>
            {tildePath(f)}
          </button>
        ))}
      </div>
      {choice("Tallowreach agent", "Claude that remembers this project", () => calls.createAgent(cwd, null))}
      {antigravity &&
        choice("Tallowreach agent · Antigravity", "Antigravity that remembers this project", () => calls.createEngine("antigravity", cwd))}
      {choice("In its own worktree", "Its own branch and folder, so agents on one repo don't collide", () => calls.createWorktree(cwd))}
      <button type="button" className="phone-choice" onClick={onSchedule}>
        <strong>Scheduled session…</strong>
        <span className="muted">Run later, or on a repeat</span>
      </button>
      <h3>Other agents</h3>
      {engines === null ? (
        <p className="muted">Looking…</p>
      ) : others.length === 0 ? (
        <p className="muted">None set up on your computer.</p>
      ) : (
        others.map((e) => (
          <div key={e.id}>
            {choice(e.label, e.installed ? "" : "Not installed on your computer", () => calls.createEngine(e.id, cwd), !e.installed)}
          </div>
        ))
      )}
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </Sheet>
  );
}
