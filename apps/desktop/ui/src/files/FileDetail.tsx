// One open file: its views (editor, preview, diff), the save with the base
// version, the watch on the disk and the conflict banner.
import {Suspense, lazy, useCallback, useEffect, useRef, useState} from "react";
import {errorText} from "../host/core";
import {session} from "../host/calls";
import {Reply} from "../sessions/chat/Markdown";
import {baseName, classifyDiff, diffTitle, parentOf, pickView, sizeText, viewsOf} from "./model";
import type {Conflict, Drafts, FileTab, FileViewData} from "./model";
import type {Jump} from "./Editor";

const Editor = lazy(() => import("./Editor"));

const kWatchMs = 4000;
const kCutShort = "Cut short: the rest is on this computer.";

const banners: Record<Conflict, {text: string; first: string; second: string}> = {
  changed: {
    text: "The file changed on disk while you were editing (Claude may have edited it).",
    first: "Save mine over it",
    second: "Use the file on disk",
  },
  deleted: {text: "This file was deleted on disk. Saving puts it back.", first: "Save anyway", second: "Discard my edits"},
  exists: {text: "A file with this name was created meanwhile.", first: "Save mine over it", second: "Use the file on disk"},
  "stale-draft": {
    text: "You have unsaved edits from before, and the file has changed on disk since.",
    first: "Save mine over it",
    second: "Use the file on disk",
  },
};

// The view the user picked last, for the next file.
let remembered: FileTab | null = null;

export function FileDetail({
  sessionId,
  path,
  jump,
  refreshTick,
  drafts,
  onDrafts,
  onBack,
  onMenu,
  onStatus,
}: {
  sessionId: string;
  path: string;
  jump: Jump | null;
  refreshTick: number;
  drafts: Drafts;
  onDrafts: () => void;
  onBack: (() => void) | null;
  onMenu: (e: React.MouseEvent) => void;
  onStatus: (text: string) => void;
}) {
  const [data, setData] = useState<FileViewData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [tab, setTab] = useState<FileTab>("edit");
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [saving, setSaving] = useState(false);
  const [generation, setGeneration] = useState(0);
  const st = useRef({
    base: null as string | null,
    diskText: "",
    // The disk's version when last read or told: a banner raised against it stays until the disk changes again.
    seen: null as string | null,
    kept: null as string | null,
    // Counts the user's "Keep editing" choices, so that a read begun before one does not undo it.
    keeps: 0,
    text: "",
    saving: false,
    conflict: null as Conflict | null,
    seq: 0,
    tab: null as FileTab | null,
    loaded: false,
  });
  st.current.text = text;
  st.current.conflict = conflict;
  st.current.tab = data ? tab : null;

  const load = useCallback(
    (refresh: boolean) => {
      const seq = ++st.current.seq;
      const keeps = st.current.keeps;
      session.fileView(sessionId, path).then(
        (r) => {
          if (seq !== st.current.seq) return;
          const v = r as FileViewData;
          const editable = v.content.kind === "text" || v.content.kind === "markdown";
          const fileText = editable ? (v.content.text ?? "") : "";
          // A read-only file (one outside the session folder among them) never takes a draft.
          const draft = editable && !v.readonly ? drafts.get(v.path) : null;
          if (v.readonly && drafts.get(v.path)) {
            drafts.drop(v.path);
            onDrafts();
          }
          let shown = fileText;
          let base = v.version;
          let next: Conflict | null = null;
          let draftLoaded = false;
          // A version the user chose to keep editing over while this read was on its way stays kept.
          const kept = keeps !== st.current.keeps ? st.current.kept : null;
          if (draft && draft.text !== fileText) {
            shown = draft.text;
            base = draft.base;
            draftLoaded = true;
            if (draft.base !== v.version && (kept === null || v.version !== kept)) next = "stale-draft";
          } else if (draft) {
            drafts.drop(v.path);
            onDrafts();
          }
          // The editor is made anew only when its text changes: typing just after a save keeps its focus and keys.
          const remake = !refresh || shown !== st.current.text;
          st.current.base = base;
          st.current.seen = v.version;
          st.current.diskText = fileText;
          st.current.kept = kept;
          st.current.loaded = true;
          setError(null);
          setData(v);
          setText(shown);
          setConflict(next);
          setTab(
            pickView(viewsOf(v), {
              current: st.current.tab,
              refresh,
              jump: !!jump && !refresh,
              remembered,
              draftLoaded,
            }),
          );
          if (remake) setGeneration((g) => g + 1);
        },
        (e) => {
          if (seq === st.current.seq) setError(errorText(e));
        },
      );
    },
    [sessionId, path, drafts, onDrafts, jump],
  );

  useEffect(() => {
    st.current.loaded = false;
    setData(null);
    load(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, path]);

  // The disk: every 4 s and on each refresh of the list.
  const check = useCallback(() => {
    if (!st.current.loaded || st.current.saving || document.visibilityState === "hidden") return;
    session.fileVersion(sessionId, path).then(
      (r) => {
        const version = (r as {version: string | null}).version;
        const s = st.current;
        if (s.saving || version === s.base || (s.kept !== null && version === s.kept)) return;
        if (s.conflict !== null && version === s.seen) return;
        const dirty = s.text !== s.diskText || drafts.get(path) !== null;
        s.seen = version;
        if (dirty) setConflict(version === null ? "deleted" : "changed");
        else {
          load(true);
          if (version !== null) onStatus("Updated: the file changed on disk.");
        }
      },
      () => undefined,
    );
  }, [sessionId, path, drafts, load, onStatus]);

  useEffect(() => {
    const timer = setInterval(check, kWatchMs);
    return () => clearInterval(timer);
  }, [check]);
  const firstTick = useRef(refreshTick);
  useEffect(() => {
    if (refreshTick !== firstTick.current) check();
  }, [refreshTick, check]);

  const change = useCallback(
    (t: string) => {
      setText(t);
      const s = st.current;
      s.text = t;
      if (t === s.diskText && s.conflict !== "stale-draft") drafts.drop(path);
      else drafts.put(path, {text: t, base: s.base, at: Date.now()});
      onDrafts();
    },
    [drafts, path, onDrafts],
  );

  const editable = !!data && (data.content.kind === "text" || data.content.kind === "markdown") && !data.readonly;

  const save = useCallback(
    (force: boolean) => {
      const s = st.current;
      if (!editable || s.saving) return;
      const sent = s.text;
      s.saving = true;
      setSaving(true);
      session.fileSave(sessionId, path, sent, s.base, force).then(
        (r) => {
          s.saving = false;
          setSaving(false);
          const reply = r as {saved: boolean; version: string | null; conflict: Conflict | null};
          s.seen = reply.version;
          if (!reply.saved) {
            setConflict(reply.conflict ?? "changed");
            return;
          }
          s.base = reply.version;
          s.diskText = sent;
          s.kept = null;
          setConflict(null);
          if (s.text === sent) drafts.drop(path);
          else drafts.put(path, {text: s.text, base: reply.version, at: Date.now()});
          onDrafts();
          onStatus(`Saved ${baseName(path)}.`);
          load(true);
        },
        (e) => {
          s.saving = false;
          setSaving(false);
          onStatus(`Couldn't save: ${errorText(e)}. Your changes are kept.`);
        },
      );
    },
    [editable, sessionId, path, drafts, onDrafts, onStatus, load],
  );

  const useDisk = () => {
    drafts.drop(path);
    onDrafts();
    setConflict(null);
    load(true);
  };
  const keepEditing = () => {
    void session.fileVersion(sessionId, path).then(
      (r) => {
        st.current.kept = (r as {version: string | null}).version;
        st.current.keeps += 1;
        setConflict(null);
      },
      () => setConflict(null),
    );
  };

  const pick = (t: FileTab) => {
    remembered = t;
    setTab(t);
  };

  const name = baseName(data?.display ?? path);
  const folder = data ? parentOf(data.display) : "";
  const dirty = !!data && editable && text !== st.current.diskText;
  const offered = data ? viewsOf(data) : [];
  const content = data?.content;
  const saveKey = navigator.platform.includes("Mac") ? "⌘S" : "Ctrl+S";

  return (
    <section className="file-detail" aria-label={`File ${name}`}>
      <header className="file-head">
        {onBack && (
          <button type="button" onClick={onBack}>
            Back to files
          </button>
        )}
        <div className="file-title">
          <span className="file-name">
            {name}
            {dirty && <span className="draft-dot" aria-label="Unsaved edits" title="Unsaved edits" />}
          </span>
          <span className="muted small">{folder === "/" ? "" : folder}</span>
        </div>
        {editable && (
          <button type="button" className={dirty ? "primary" : undefined} disabled={saving} title={`Save (${saveKey})`} onClick={() => save(false)}>
            {saving ? "Saving…" : "Save"}
          </button>
        )}
        <button type="button" className="icon-button" aria-label="File actions" onClick={onMenu}>
          ⋯
        </button>
      </header>
      {offered.length > 1 && (
        <div className="file-tabs" role="tablist" aria-label="File views">
          {offered.map((v) => (
            <button key={v} type="button" role="tab" aria-selected={tab === v} className={tab === v ? "on" : ""} onClick={() => pick(v)}>
              {v === "edit"
                ? data?.readonly
                  ? "Text"
                  : "Edit"
                : v === "preview"
                  ? content?.kind === "markdown"
                    ? "Preview"
                    : "File"
                  : "Diff"}
            </button>
          ))}
        </div>
      )}
      {conflict && (
        <div className="banner conflict" role="alert" data-conflict={conflict}>
          <span>{banners[conflict].text}</span>
          <button type="button" onClick={() => save(true)}>
            {banners[conflict].first}
          </button>
          <button type="button" onClick={useDisk}>
            {banners[conflict].second}
          </button>
          <button type="button" onClick={keepEditing}>
            Keep editing
          </button>
        </div>
      )}
      {data?.readonly && <p className="readonly-note muted">{data.readonly}</p>}
      <div className="file-body">
        {error ? (
          <p className="error-text">{error}</p>
        ) : !data ? (
          <p className="muted">Loading…</p>
        ) : tab === "edit" ? (
          <Suspense fallback={<p className="muted">Loading…</p>}>
            <Editor
              key={generation}
              text={text}
              fileName={name}
              readOnly={!editable}
              jump={jump}
              onChange={change}
              onSave={() => save(false)}
            />
          </Suspense>
        ) : tab === "diff" && data.diff ? (
          <DiffView diff={data.diff} />
        ) : (
          <Preview view={data} text={text} />
        )}
      </div>
    </section>
  );
}

function DiffView({diff}: {diff: NonNullable<FileViewData["diff"]>}) {
  return (
    <div className="diff" aria-label="Diff">
      <div className="diff-title">{diffTitle(diff.source)}</div>
      <pre>
        {classifyDiff(diff.text).map((l, i) => (
          <div key={i} className={`diff-${l.kind}`}>
            {l.text || " "}
          </div>
        ))}
      </pre>
      {diff.truncated && <p className="muted">{kCutShort}</p>}
    </div>
  );
}

function Preview({view, text}: {view: FileViewData; text: string}) {
  const c = view.content;
  if (c.kind === "markdown")
    return (
      <div className="file-preview markdown">
        <Reply text={text} />
        {c.truncated && <p className="muted">{kCutShort}</p>}
      </div>
    );
  if (c.kind === "text") return <p className="muted">Plain text: see it in the editor.</p>;
  if (c.kind === "image") return <img className="file-image" alt={view.display} src={`data:${c.mime};base64,${c.data}`} />;
  if (c.kind === "binary") return <p className="muted">Binary file ({sizeText(c.size ?? 0)}); it can't be shown here.</p>;
  if (c.kind === "too_large") return <p className="muted">Too large to show here ({sizeText(c.size ?? 0)}).</p>;
  return <p className="muted">This file no longer exists.</p>;
}
