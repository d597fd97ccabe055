// The files one session touched: the tree with git marks and the outside
// group, search by name and content, and creating, renaming, moving,
// deleting and uploading files, with the open file beside the list.
import {useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState} from "react";
import {errorText} from "../host/core";
import {session, shell} from "../host/calls";
import {onHostEvent, subscribeSession} from "../host/events";
import {readJson, writeJson} from "../host/storage";
import type {Session} from "../host/types";
import {FileDetail} from "./FileDetail";
import type {Jump} from "./Editor";
import {
  Drafts,
  baseName,
  buildTree,
  folderText,
  gitMark,
  isOutside,
  isUnder,
  kUploadLimit,
  nameProblem,
  parentOf,
  rootFolder,
  searchSummary,
  touchedText,
} from "./model";
import type {FileEntry, TreeFolder} from "./model";
import "./files.css";

// One set of drafts for the page: the tree's marks and the open file share it.
export const drafts = new Drafts();

const kRefreshDelayMs = 800;
const kSearchDelayMs = 250;
const kStatusMs = 5000;
const kTwoPanes = 560;
const kTrash = "Trash";

export type FilesLayout = "docked" | "phone";

interface Hit {
  path: string;
  display: string;
  line?: number;
  column?: number;
  len?: number;
  text?: string;
  start?: number;
}

// A search's answer, with the kind of search it answers.
interface Results {
  hits: Hit[];
  files: number;
  truncated: boolean;
  contents: boolean;
}

type MenuTarget = {x: number; y: number; kind: "many" | "folder" | "file" | "outside"; path: string; open: boolean};

type Ask =
  | {kind: "new"; folder: string | null}
  | {kind: "rename"; path: string}
  | {kind: "delete"; paths: string[]; failed: string | null}
  | {kind: "conflict"; items: Upload[]; folder: string | null};

interface Upload {
  name: string;
  path: string;
  data?: string;
  source?: string;
  dir?: string;
}

const isSessionEvent = (e: {type: string; id?: string; item?: unknown; status?: string}, id: string) =>
  e.id === id &&
  ((e.type === "chat" && (e.item as {kind?: string} | null)?.kind === "tool_result") ||
    e.type === "files" ||
    e.type === "chat_reset" ||
    (e.type === "status" && e.status === "ready"));

function readBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const s = String(r.result);
      resolve(s.slice(s.indexOf(",") + 1));
    };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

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
  const [dropTarget, setDropTarget] = useState<string | null>(null);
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

  // Uploads and imports, one after another; conflicts are set aside for the dialog.
  const send = async (items: Upload[], target: string | null, policy: "ask" | "replace" | "keep_both") => {
    const aside: Upload[] = [];
    let arrived = 0;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (items.length > 1) say(`Uploading ${i + 1} of ${items.length}…`);
      try {
        if (it.source !== undefined) {
          const r = (await session.fileImport(s.id, it.dir ?? "", [it.source], policy)) as {
            done: {path: string | null; conflict: boolean}[];
          };
          if (r.done[0]?.conflict) aside.push(it);
          else arrived++;
        } else {
          const r = (await session.fileUpload(s.id, it.path, it.data ?? "", policy)) as {conflict: boolean};
          if (r.conflict) aside.push(it);
          else arrived++;
        }
      } catch (e) {
        say(`${it.name}: ${errorText(e)}`);
        refresh();
        return;
      }
    }
    const where = folderText(target, root);
    if (arrived > 0)
      say(
        `${policy === "replace" ? "Replaced" : "Uploaded"} ${arrived === 1 && items.length === 1 ? items[0].name : `${arrived} files`} to ${where}.`,
      );
    if (aside.length > 0) setAsk({kind: "conflict", items: aside, folder: target});
    refresh();
  };

  const relativeDir = (target: string | null) =>
    target === null || target === root ? "" : isUnder(target, root) ? target.slice(root.length + 1) : target;

  const pickFiles = async (list: FileList | null) => {
    if (!list || list.length === 0) return;
    const target = folder;
    const dir = relativeDir(target);
    const files = [...list];
    const big = files.filter((f) => f.size > kUploadLimit);
    if (big.length) say(`Too large to upload (10 MB at most): ${big.map((f) => f.name).join(", ")}`);
    const items: Upload[] = [];
    for (const f of files) {
      if (f.size > kUploadLimit) continue;
      const rel = (f as File & {webkitRelativePath?: string}).webkitRelativePath || f.name;
      items.push({name: f.name, path: dir ? `${dir}/${rel}` : rel, data: await readBase64(f)});
    }
    if (items.length) await send(items, target, "ask");
  };

  // Files dropped from the file manager onto the panel, inside the shell.
  useEffect(() => {
    type Drag = {paths?: string[]; position: {x: number; y: number}};
    const at = (p: Drag) => {
      const x = p.position.x / window.devicePixelRatio;
      const y = p.position.y / window.devicePixelRatio;
      const box = panelRef.current?.getBoundingClientRect();
      if (!box || x < box.left || x > box.right || y < box.top || y > box.bottom) return null;
      const row = document.elementFromPoint(x, y)?.closest<HTMLElement>("[data-path]");
      const p2 = row?.dataset.path;
      if (p2 && isUnder(p2, root)) return row?.dataset.kind === "folder" ? p2 : parentOf(p2);
      return folder ?? root;
    };
    const over = (p: Drag) => setDropTarget(at(p));
    const stops = [
      onHostEvent<Drag>("tallowreach://drag-enter", over),
      onHostEvent<Drag>("tallowreach://drag-over", over),
      onHostEvent<Drag>("tallowreach://drag-leave", () => setDropTarget(null)),
      onHostEvent<Drag>("tallowreach://drag-drop", (p) => {
        const target = at(p);
        setDropTarget(null);
        if (!target || !p.paths?.length) return;
        const dir = relativeDir(target);
        void send(
          p.paths.map((src) => ({name: baseName(src), path: "", source: src, dir})),
          target,
          "ask",
        );
      }),
    ];
    return () => stops.forEach((f) => f());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [root, folder, s.id]);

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
  const rootName = baseName(root) || root || "Files";
  const count = entries?.length ?? 0;

  const row = (path: string, name: string, depth: number, kind: "file" | "folder" | "outside", e?: FileEntry, marked?: boolean) => {
    const mark = e ? gitMark(e) : null;
    const draft = kind !== "folder" && draftMarks.has(path);
    const isOpen = kind === "folder" && !closed.has(path);
    return (
      <div
        key={path}
        role="treeitem"
        aria-selected={selection.has(path)}
        aria-expanded={kind === "folder" ? isOpen : undefined}
        aria-label={name}
        tabIndex={0}
        data-path={path}
        data-kind={kind === "folder" ? "folder" : "file"}
        className={`file-row${selection.has(path) ? " selected" : ""}${dropTarget === path ? " drop" : ""}${open?.path === path ? " open" : ""}`}
        style={{paddingLeft: 6 + depth * (phone ? 16 : 14)}}
        title={e ? touchedText(e) : path}
        onClick={(ev) => choose(path, kind, ev)}
        onKeyDown={(ev) => {
          if (ev.key === "Enter" || ev.key === " ") {
            ev.preventDefault();
            choose(path, kind, ev);
          }
        }}
        onContextMenu={(ev) => showMenu(ev, path, kind)}
      >
        <span className="chevron">{kind === "folder" ? (isOpen ? "▾" : "▸") : ""}</span>
        <span className={`file-label${mark ? ` tone-${mark.tone}` : ""}`}>{name}</span>
        {draft && <span className="draft-dot" aria-label="Unsaved edits" title="Unsaved edits" />}
        {kind === "folder" && marked && <span className="folder-dot" aria-hidden />}
        {mark && (
          <span className={`git-mark tone-${mark.tone}`} title={mark.title}>
            {mark.letter}
          </span>
        )}
        <button
          type="button"
          className="row-actions"
          aria-label={`Actions for ${name}`}
          onClick={(ev) => showMenu(ev, path, kind)}
        >
          ⋯
        </button>
      </div>
    );
  };

  const folderRows = (f: TreeFolder, depth: number): React.ReactNode[] => {
    const out: React.ReactNode[] = [];
    for (const sub of f.folders) {
      out.push(row(sub.path, sub.name, depth, "folder", undefined, sub.marked));
      if (!closed.has(sub.path)) out.push(...folderRows(sub, depth + 1));
    }
    for (const file of f.files) out.push(row(file.entry.path, file.name, depth, "file", file.entry));
    return out;
  };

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
            {folderRows(tree, 0)}
            {outside.length > 0 && (
              <>
                <div
                  role="treeitem"
                  aria-expanded={!closed.has("#outside")}
                  tabIndex={0}
                  className="file-row outside-head"
                  onClick={() =>
                    setClosed((c) => {
                      const n = new Set(c);
                      if (n.has("#outside")) n.delete("#outside");
                      else n.add("#outside");
                      return n;
                    })
                  }
                >
                  <span className="chevron">{closed.has("#outside") ? "▸" : "▾"}</span>
                  <span>
                    Outside the session folder <span className="muted">(read only)</span>
                  </span>
                </div>
                {!closed.has("#outside") && outside.map((e) => row(e.path, e.display, 1, "outside", e))}
              </>
            )}
          </>
        )}
      </div>
      {status && !(phone && open) && (
        <p className="files-status" role="status">
          {status}
        </p>
      )}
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
        detail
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

function SearchResults({results, onOpen}: {results: Results; onOpen: (path: string, jump?: Jump | null) => void}) {
  const contents = results.contents;
  const groups: {path: string; display: string; hits: Hit[]}[] = [];
  for (const h of results.hits) {
    const last = groups[groups.length - 1];
    if (last && last.path === h.path) last.hits.push(h);
    else groups.push({path: h.path, display: h.display, hits: [h]});
  }
  const content = contents && results.hits.some((h) => h.line !== undefined && h.line !== null);
  return (
    <div className="search-results">
      <p className="muted small">{searchSummary(results.hits.length, results.files, contents, results.truncated)}</p>
      {content
        ? groups.map((g) => (
            <div key={g.path} className="hit-group">
              <div className="hit-file">{g.display}</div>
              {g.hits.map((h, i) => {
                const text = h.text ?? "";
                const start = h.start ?? 0;
                const trimmed = text.slice(0, start).replace(/^\s+/, "");
                const cut = start - trimmed.length;
                const len = h.len ?? 0;
                return (
                  <button
                    key={i}
                    type="button"
                    className="hit"
                    onClick={() => onOpen(h.path, {line: h.line ?? 1, column: h.column ?? 0, len})}
                  >
                    <span className="hit-line">{h.line}</span>
                    <span className="hit-text">
                      {text.slice(cut, start)}
                      <mark>{text.slice(start, start + len)}</mark>
                      {text.slice(start + len)}
                    </span>
                  </button>
                );
              })}
            </div>
          ))
        : results.hits.map((h) => (
            <button key={h.path} type="button" className="hit" onClick={() => onOpen(h.path)}>
              <span className="hit-name">{baseName(h.display)}</span>
              <span className="muted small">{parentOf(h.display) === "/" ? "" : parentOf(h.display)}</span>
            </button>
          ))}
    </div>
  );
}

function Divider({
  width,
  max,
  onWidth,
  onStore,
}: {
  width: number;
  max: number;
  onWidth: (w: number) => void;
  onStore: (w: number) => void;
}) {
  const clamp = (w: number) => Math.min(max, Math.max(180, w));
  return (
    <div
      className="files-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the file list"
      onDoubleClick={() => {
        onWidth(270);
        onStore(270);
      }}
      onPointerDown={(e) => {
        const x0 = e.clientX;
        const w0 = width;
        let last = w0;
        const move = (ev: PointerEvent) => {
          last = clamp(w0 + ev.clientX - x0);
          onWidth(last);
        };
        const up = () => {
          window.removeEventListener("pointermove", move);
          window.removeEventListener("pointerup", up);
          onStore(last);
        };
        window.addEventListener("pointermove", move);
        window.addEventListener("pointerup", up);
      }}
    />
  );
}

type MenuAction =
  | "open"
  | "rename"
  | "discard"
  | "copy"
  | "copy-many"
  | "reveal"
  | "delete"
  | "delete-many"
  | "new-here"
  | "upload-here";

function RowMenu({
  target,
  hasDraft,
  count,
  onClose,
  act,
}: {
  target: MenuTarget;
  hasDraft: boolean;
  count: number;
  onClose: () => void;
  act: (a: MenuAction) => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{left: number; top: number} | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    const left = Math.max(8, Math.min(target.x, window.innerWidth - w - 8));
    const top = target.y + h + 8 > window.innerHeight ? Math.max(8, target.y - h) : target.y;
    setPos({left, top});
  }, [target]);
  useEffect(() => {
    const press = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [onClose]);
  const items: [MenuAction, string][] =
    target.kind === "many"
      ? [
          ["delete-many", `Delete ${count} items`],
          ["copy-many", "Copy paths"],
        ]
      : target.kind === "folder"
        ? [
            ["new-here", "New file here"],
            ["upload-here", "Upload here"],
            ["copy", "Copy path"],
            ["reveal", "Show in the file manager"],
          ]
        : target.kind === "file"
          ? ([
              ["open", "Open"],
              ["rename", "Rename or move"],
              hasDraft ? ["discard", "Discard unsaved edits"] : null,
              ["copy", "Copy path"],
              ["reveal", "Show in the file manager"],
              ["delete", "Delete"],
            ].filter(Boolean) as [MenuAction, string][])
          : [
              ["open", "Open"],
              ["copy", "Copy path"],
              ["reveal", "Show in the file manager"],
            ];
  const shown = target.open ? items.filter(([a]) => a !== "open") : items;
  return (
    <div
      ref={ref}
      className="menu"
      role="menu"
      aria-label="File menu"
      style={pos ? {left: pos.left, top: pos.top} : {left: target.x, top: target.y, visibility: "hidden"}}
    >
      {shown.map(([a, label]) => (
        <button key={a} type="button" role="menuitem" className="menu-item" onClick={() => act(a)}>
          {label}
        </button>
      ))}
    </div>
  );
}

function NameDialog({
  title,
  hint,
  action,
  initial,
  same,
  onCancel,
  onDone,
}: {
  title: string;
  hint: string;
  action: string;
  initial: string;
  same?: string;
  onCancel: () => void;
  onDone: (name: string) => Promise<void>;
}) {
  const [name, setName] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    const dot = initial.lastIndexOf(".");
    el.setSelectionRange(0, dot > 0 ? dot : initial.length);
  }, [initial]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const p = nameProblem(name) ?? (same !== undefined && name === same ? "That's its name already." : null);
            if (p) {
              setProblem(p);
              return;
            }
            setBusy(true);
            onDone(name).catch((err) => {
              setBusy(false);
              setProblem(errorText(err));
            });
          }}
        >
          <h2>{title}</h2>
          <label>
            <span className="muted small">{hint}</span>
            <input ref={input} aria-label="Name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Escape" && onCancel()} />
          </label>
          {problem && (
            <p className="error-text" role="alert">
              {problem}
            </p>
          )}
          <div className="dialog-actions">
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={busy}>
              {action}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

function DeleteDialog({
  paths,
  failed,
  withDrafts,
  onCancel,
  onDelete,
}: {
  paths: string[];
  failed: string | null;
  withDrafts: boolean;
  onCancel: () => void;
  onDelete: (permanent: boolean) => void;
}) {
  const title = failed ? `Couldn't move it to the ${kTrash}` : paths.length === 1 ? `Delete ${baseName(paths[0])}?` : `Delete ${paths.length} items?`;
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {failed ? (
          <>
            <p className="error-text">{failed}</p>
            <p>Delete it for good instead? That can't be undone.</p>
          </>
        ) : (
          <p>
            {`It goes to the ${kTrash}, so you can put it back from there.`}
            {withDrafts ? " Its unsaved edits are thrown away." : ""}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary danger" onClick={() => onDelete(!!failed)}>
            {failed ? "Delete for good" : `Move to ${kTrash}`}
          </button>
        </div>
      </div>
    </div>
  );
}

function ConflictDialog({
  items,
  where,
  onSkip,
  onPolicy,
}: {
  items: Upload[];
  where: string;
  onSkip: () => void;
  onPolicy: (p: "replace" | "keep_both") => void;
}) {
  const one = items.length === 1;
  const title = one ? `${items[0].name} is already there` : `${items.length} files are already there`;
  return (
    <div className="backdrop">
      <div className="dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p>
          {`In ${where}: ${items.map((i) => i.name).join(", ")}. Replace ${one ? "it" : "them"}, or keep both (the new ${one ? "one gets" : "ones get"} a number)?`}
        </p>
        <div className="dialog-actions">
          <button type="button" onClick={onSkip}>
            Skip
          </button>
          <button type="button" onClick={() => onPolicy("keep_both")}>
            Keep both
          </button>
          <button type="button" className="primary" onClick={() => onPolicy("replace")}>
            Replace
          </button>
        </div>
      </div>
    </div>
  );
}

