// The files one session touched: the tree with git marks and the outside
// group, search by name and content, and creating, renaming, moving,
// deleting and uploading files, with the open file beside the list.
import {useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState} from "react";
import {errorText} from "../host/core";
import {session, shell} from "../host/calls";
import {subscribeSession} from "../host/events";
import {readJson, writeJson} from "../host/storage";
import type {Session} from "../host/types";
import {FileDetail} from "./FileDetail";
import type {Jump} from "./Editor";
import {Divider} from "./Divider";
import {FileTree} from "./FileTree";
import {DeleteDialog, NameDialog, kTrash} from "./dialogs";
import {Drafts, baseName, buildTree, folderText, isOutside, isUnder, parentOf, rootFolder} from "./model";
import type {FileEntry} from "./model";
import {RowMenu} from "./RowMenu";
import type {MenuTarget} from "./RowMenu";
import {SearchResults} from "./SearchResults";
import type {Results} from "./SearchResults";
import {ConflictDialog, useUploads} from "./uploads";
import type {Upload} from "./uploads";
import "./files.css";

// One set of drafts for the page: the tree's marks and the open file share it.
export const drafts = new Drafts();

const kRefreshDelayMs = 800;
const kSearchDelayMs = 250;
const kStatusMs = 5000;
const kTwoPanes = 560;

export type FilesLayout = "docked" | "phone";

type Ask =
  | {kind: "new"; folder: string | null}
  | {kind: "rename"; path: string}
  | {kind: "delete"; paths: string[]; failed: string | null}
  | {kind: "conflict"; items: Upload[]; folder: string | null};

const isSessionEvent = (e: {type: string; id?: string; item?: unknown; status?: string}, id: string) =>
  e.id === id &&
  ((e.type === "chat" && (e.item as {kind?: string} | null)?.kind === "tool_result") ||
    e.type === "files" ||
    e.type === "chat_reset" ||
    (e.type === "status" && e.status === "ready"));

export function FilesPanel({
  session: s,
  layout = "docked",
  maximized,
  onMaximize,
  onClose,
}: {
  session: Session;
  layout?: FilesLayout;
  maximized: boolean;
  // Absent where the window has no room for the session beside the panel.
  onMaximize?: () => void;
  onClose: () => void;
}) {
  const phone = layout === "phone";
  const [entries, setEntries] = useState<FileEntry[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const [query, setQuery] = useState("");
  const [contents, setContents] = useState(() => readJson<boolean>("tr.files.contents", false) === true);
  const [matchCase, setMatchCase] = useState(false);
  const [regex, setRegex] = useState(false);
  const [results, setResults] = useState<Results | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [selection, setSelection] = useState<Set<string>>(() => new Set());
  const [folder, setFolder] = useState<string | null>(null);
  // `n` counts re-reads forced from outside the file view (discarding its draft).
  const [open, setOpen] = useState<{path: string; jump: Jump | null; n?: number} | null>(null);
  const [closed, setClosed] = useState<Set<string>>(() => new Set());
  const [status, setStatus] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuTarget | null>(null);
  const [ask, setAsk] = useState<Ask | null>(null);
  const [draftMarks, setDraftMarks] = useState(() => drafts.paths());
  const [treeWidth, setTreeWidth] = useState(() => {
    const w = readJson<number>("tr.files.treeWidth", 270);
    return typeof w === "number" && Number.isFinite(w) ? w : 270;
  });
  const [width, setWidth] = useState(1000);
  const panelRef = useRef<HTMLElement>(null);
  const upload = useRef<HTMLInputElement>(null);
  const seq = useRef({list: 0, search: 0});
  const pending = useRef<number | null>(null);

  const onDrafts = useCallback(() => setDraftMarks(drafts.paths()), []);
  const say = useCallback((text: string) => setStatus(text), []);
  useEffect(() => {
    if (!status) return;
    const t = setTimeout(() => setStatus(null), kStatusMs);
    return () => clearTimeout(t);
  }, [status]);

  const refresh = useCallback(() => setTick((t) => t + 1), []);
  const later = useCallback(() => {
    if (pending.current !== null) return;
    pending.current = window.setTimeout(() => {
      pending.current = null;
      refresh();
    }, kRefreshDelayMs);
  }, [refresh]);

  // A change of session starts afresh.
  useEffect(() => {
    setEntries(null);
    setListError(null);
    setOpen(null);
    setSelection(new Set());
    setFolder(null);
  }, [s.id]);

  useEffect(() => {
    const n = ++seq.current.list;
    session.files(s.id).then(
      (r) => {
        if (n !== seq.current.list) return;
        setEntries((r as {files: FileEntry[]}).files);
        setListError(null);
      },
      (e) => {
        if (n === seq.current.list) setListError(errorText(e));
      },
    );
  }, [s.id, tick]);

  useEffect(() => {
    const stop = subscribeSession((e) => {
      if (isSessionEvent(e as never, s.id)) later();
    });
    const visible = () => document.visibilityState === "visible" && later();
    window.addEventListener("focus", later);
    document.addEventListener("visibilitychange", visible);
    return () => {
      stop();
      window.removeEventListener("focus", later);
      document.removeEventListener("visibilitychange", visible);
      if (pending.current !== null) clearTimeout(pending.current);
      pending.current = null;
    };
  }, [s.id, later]);

  // Searching, 250 ms after the last change.
  useEffect(() => {
    if (query.trim() === "") {
      setResults(null);
      setSearchError(null);
      return;
    }
    const n = ++seq.current.search;
    const timer = setTimeout(() => {
      session.fileSearch(s.id, query, contents, matchCase, regex).then(
        (r) => {
          if (n !== seq.current.search) return;
          setResults({...(r as Omit<Results, "contents">), contents});
          setSearchError(null);
        },
        (e) => {
          if (n === seq.current.search) setSearchError(errorText(e));
        },
      );
    }, kSearchDelayMs);
    return () => clearTimeout(timer);
  }, [s.id, query, contents, matchCase, regex, tick]);

  useLayoutEffect(() => {
    const el = panelRef.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    setWidth(el.clientWidth);
    return () => ro.disconnect();
  }, []);

  const root = useMemo(() => rootFolder(entries ?? [], s.cwd), [entries, s.cwd]);
  const {tree, outside} = useMemo(() => buildTree(entries ?? [], root), [entries, root]);
  const entryOf = useCallback((p: string) => entries?.find((e) => e.path === p) ?? null, [entries]);
  const {dropTarget, send, pickFiles, relativeDir} = useUploads({
    sessionId: s.id,
    root,
    folder,
    panel: panelRef,
    say,
    refresh,
    onConflict: (items, target) => setAsk({kind: "conflict", items, folder: target}),
  });

  const openFile = (path: string, jump: Jump | null = null) => {
    setOpen({path, jump});
    setMenu(null);
  };

  const choose = (path: string, kind: "file" | "folder" | "outside", e: React.MouseEvent | React.KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey) {
      setSelection((sel) => {
        const n = new Set(sel);
        if (n.has(path)) n.delete(path);
        else n.add(path);
        return n;
      });
      return;
    }
    setSelection(new Set([path]));
    if (kind === "folder") {
      setFolder(path);
      setClosed((c) => {
        const n = new Set(c);
        if (n.has(path)) n.delete(path);
        else n.add(path);
        return n;
      });
    } else {
      setFolder(kind === "outside" ? null : parentOf(path));
      openFile(path);
    }
  };

  const showMenu = (e: React.MouseEvent, path: string, kind: "file" | "folder" | "outside", fromOpen = false) => {
    e.preventDefault();
    e.stopPropagation();
    const many = !fromOpen && selection.size > 1 && selection.has(path);
    setMenu({x: e.clientX, y: e.clientY, kind: many ? "many" : kind, path, open: fromOpen});
  };

  const copy = (text: string) =>
    navigator.clipboard.writeText(text).then(
      () => say("Path copied."),
      () => say("Couldn't copy the path."),
    );
  const reveal = (path: string) => shell.reveal(path).catch((e) => say(errorText(e)));

  const remove = async (paths: string[], permanent: boolean) => {
    try {
      await session.fileDelete(s.id, paths, permanent);
    } catch (e) {
      if (!permanent) {
        setAsk({kind: "delete", paths, failed: errorText(e)});
        return;
      }
      setAsk(null);
      say(errorText(e));
      return;
    }
    setAsk(null);
    drafts.dropUnder(paths);
    onDrafts();
    if (open && paths.some((p) => isUnder(open.path, p))) setOpen(null);
    setSelection(new Set());
    const what = paths.length === 1 ? baseName(paths[0]) : `${paths.length} items`;
    say(permanent ? `Deleted ${what}.` : `Moved ${what} to the ${kTrash}.`);
    refresh();
  };

  const keyOnTree = (e: React.KeyboardEvent) => {
    if (((e.ctrlKey || e.metaKey) && e.key === "Backspace") || e.key === "Delete") {
      const paths = [...selection].filter((p) => isUnder(p, root));
      if (paths.length) {
        e.preventDefault();
        setAsk({kind: "delete", paths, failed: null});
      }
    } else if (e.key === "F2" && selection.size === 1) {
      const [p] = selection;
      if (isUnder(p, root) && p !== root) {
        e.preventDefault();
        setAsk({kind: "rename", path: p});
      }
    }
  };

  const twoPanes = width >= (phone ? 700 : kTwoPanes);
  // The open file alone fills the panel: the status line goes with it (on the phone, floating over it).
  const single = !twoPanes && open !== null;
  const statusLine = status && (
    <p className={`files-status${single && phone ? " floating" : ""}`} role="status">
      {status}
    </p>
  );
  const rootName = baseName(root) || root || "Files";
  const count = entries?.length ?? 0;

  const list = (
    <div className="files-list" style={twoPanes ? {width: treeWidth} : undefined}>
      <header className="files-head">
        <span className="files-root" title={`Files this session touched, in ${root}`}>
          {rootName}
        </span>
        <span className="spacer" />
        <button type="button" className="icon-button" aria-label="New file" title="New file" onClick={() => setAsk({kind: "new", folder})}>
          +
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Upload files"
          title="Upload files (or drop them here from the file manager)"
          onClick={() => upload.current?.click()}
        >
          ⇪
        </button>
        <button type="button" className="icon-button" aria-label="Refresh files" title="Refresh files" onClick={refresh}>
          ↻
        </button>
        {!phone && onMaximize && (
          <button
            type="button"
            className="icon-button"
            aria-label={maximized ? "Show the session too" : "Fill the window"}
            title={maximized ? "Show the session too" : "Fill the window"}
            onClick={onMaximize}
          >
            {maximized ? "⤡" : "⤢"}
          </button>
        )}
        {!phone && (
          <button type="button" className="icon-button" aria-label="Close files" title="Close files" onClick={onClose}>
            ✕
          </button>
        )}
      </header>
      <div className="files-search">
        <input
          type="search"
          aria-label="Search files"
          placeholder={contents ? "Search in this session's files" : "Find a file this session touched"}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") setQuery("");
          }}
        />
        <button type="button" aria-pressed={matchCase} title="Match case" aria-label="Match case" onClick={() => setMatchCase((v) => !v)}>
          Aa
        </button>
        <button type="button" aria-pressed={regex} title="Regular expression" aria-label="Regular expression" onClick={() => setRegex((v) => !v)}>
          .*
        </button>
      </div>
      {query !== "" && (
        <div className="file-tabs" role="tablist" aria-label="Search in">
          {[false, true].map((c) => (
            <button
              key={String(c)}
              type="button"
              role="tab"
              aria-selected={contents === c}
              className={contents === c ? "on" : ""}
              onClick={() => {
                setContents(c);
                writeJson("tr.files.contents", c);
              }}
            >
              {c ? "Contents" : "File names"}
            </button>
          ))}
        </div>
      )}
      <div className="files-body" role={query ? undefined : "tree"} aria-label={query ? "Search results" : "Touched files"} onKeyDown={keyOnTree}>
        {query.trim() !== "" ? (
          searchError ? (
            <p className="error-text">{searchError}</p>
          ) : results ? (
            <SearchResults results={results} onOpen={openFile} />
          ) : (
            <p className="muted">Searching…</p>
          )
        ) : listError ? (
          <p className="error-text">{listError}</p>
        ) : !entries ? (
          <p className="muted">Loading…</p>
        ) : count === 0 ? (
          <div className="files-empty muted">
            <p>Nothing touched yet in this session</p>
            <p className="small">
              {s.shell
                ? "A shell tab has no conversation to read files from. Files you make or upload here show up."
                : "Files the agent reads, edits or writes, files named in your prompts, and files you make or upload here show up."}
            </p>
          </div>
        ) : (
          <>
            <p className="muted small files-count">
              {count} {count === 1 ? "file" : "files"} touched in this session
            </p>
            <FileTree
              tree={tree}
              outside={outside}
              closed={closed}
              onClosed={setClosed}
              selection={selection}
              dropTarget={dropTarget}
              openPath={open?.path ?? null}
              draftMarks={draftMarks}
              phone={phone}
              onChoose={choose}
              onMenu={showMenu}
            />
          </>
        )}
      </div>
      {!single && statusLine}
    </div>
  );

  const detail = open ? (
    <FileDetail
      key={`${s.id}:${open.path}:${open.n ?? 0}`}
      sessionId={s.id}
      path={open.path}
      jump={open.jump}
      refreshTick={tick}
      drafts={drafts}
      onDrafts={onDrafts}
      onBack={twoPanes ? null : () => setOpen(null)}
      onMenu={(e) => showMenu(e, open.path, isOutside(entryOf(open.path)?.display ?? "") || !isUnder(open.path, root) ? "outside" : "file", true)}
      onStatus={say}
    />
  ) : (
    <div className="files-pick muted">
      <p>Pick a file to see or edit it.</p>
      {!phone && <p className="small">Drop files here from the file manager to upload them.</p>}
    </div>
  );

  return (
    <section ref={panelRef} className={`files${twoPanes ? " two" : ""}`} aria-label="Files panel">
      <input ref={upload} type="file" multiple hidden aria-label="Files to upload" onChange={(e) => {
        void pickFiles(e.target.files);
        e.target.value = "";
      }} />
      {twoPanes ? (
        <>
          {list}
          <Divider
            width={treeWidth}
            max={Math.max(200, width - 300)}
            onWidth={setTreeWidth}
            onStore={(w) => writeJson("tr.files.treeWidth", w)}
          />
          {detail}
        </>
      ) : open ? (
        <div className="files-single">
          {detail}
          {statusLine}
        </div>
      ) : (
        list
      )}
      {menu && (
        <RowMenu
          target={menu}
          hasDraft={draftMarks.has(menu.path)}
          count={selection.size}
          onClose={() => setMenu(null)}
          act={(what) => {
            const p = menu.path;
            setMenu(null);
            if (what === "open") openFile(p);
            else if (what === "rename") setAsk({kind: "rename", path: p});
            else if (what === "discard") {
              drafts.drop(p);
              onDrafts();
              if (open?.path === p) setOpen({...open, n: (open.n ?? 0) + 1});
              refresh();
            } else if (what === "copy") void copy(p);
            else if (what === "copy-many") void copy([...selection].join("\n"));
            else if (what === "reveal") void reveal(p);
            else if (what === "delete") setAsk({kind: "delete", paths: [p], failed: null});
            else if (what === "delete-many") setAsk({kind: "delete", paths: [...selection], failed: null});
            else if (what === "new-here") setAsk({kind: "new", folder: p});
            else if (what === "upload-here") {
              setFolder(p);
              upload.current?.click();
            }
          }}
        />
      )}
      {ask?.kind === "new" && (
        <NameDialog
          title="New file"
          hint={`In ${folderText(ask.folder, root)}. Use / to make folders too.`}
          action="Create"
          initial=""
          onCancel={() => setAsk(null)}
          onDone={async (name) => {
            const dir = relativeDir(ask.folder);
            const r = (await session.fileCreate(s.id, dir ? `${dir}/${name}` : name, false)) as {path: string};
            setAsk(null);
            say(`Created ${baseName(name)}.`);
            refresh();
            openFile(r.path);
          }}
        />
      )}
      {ask?.kind === "rename" && (
        <NameDialog
          title="Rename or move"
          hint="A new name, or a path to move it (relative to its folder, ../ isn't allowed)."
          action="Rename"
          initial={baseName(ask.path)}
          same={baseName(ask.path)}
          onCancel={() => setAsk(null)}
          onDone={async (name) => {
            const from = ask.path;
            const to = `${parentOf(from) === "/" ? "" : parentOf(from)}/${name}`;
            const r = (await session.fileRename(s.id, from, to)) as {path: string};
            setAsk(null);
            drafts.moveUnder(from, r.path);
            onDrafts();
            if (open && isUnder(open.path, from)) setOpen({path: r.path + open.path.slice(from.length), jump: null});
            setSelection(new Set());
            say(`Renamed to ${baseName(name)}.`);
            refresh();
          }}
        />
      )}
      {ask?.kind === "delete" && (
        <DeleteDialog
          paths={ask.paths}
          failed={ask.failed}
          withDrafts={ask.paths.some((p) => [...draftMarks].some((d) => isUnder(d, p)))}
          onCancel={() => setAsk(null)}
          onDelete={(permanent) => void remove(ask.paths, permanent)}
        />
      )}
      {ask?.kind === "conflict" && (
        <ConflictDialog
          items={ask.items}
          where={folderText(ask.folder, root)}
          onSkip={() => setAsk(null)}
          onPolicy={(policy) => {
            const {items, folder: f} = ask;
            setAsk(null);
            void send(items, f, policy);
          }}
        />
      )}
    </section>
  );
}

