// The tree of the files one session touched, with git marks and unsaved-edit
// dots, and the group of files outside the session folder.
import {gitMark, touchedText} from "./model";
import type {FileEntry, TreeFolder} from "./model";

export type RowKind = "file" | "folder" | "outside";

export function FileTree({
  tree,
  outside,
  closed,
  onClosed,
  selection,
  dropTarget,
  openPath,
  draftMarks,
  phone,
  onChoose,
  onMenu,
}: {
  tree: TreeFolder;
  outside: FileEntry[];
  // Folders shown closed, and "#outside" for the outside group.
  closed: Set<string>;
  onClosed: (change: (closed: Set<string>) => Set<string>) => void;
  selection: Set<string>;
  dropTarget: string | null;
  openPath: string | null;
  draftMarks: Set<string>;
  phone: boolean;
  onChoose: (path: string, kind: RowKind, e: React.MouseEvent | React.KeyboardEvent) => void;
  onMenu: (e: React.MouseEvent, path: string, kind: RowKind) => void;
}) {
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
        className={`file-row${selection.has(path) ? " selected" : ""}${dropTarget === path ? " drop" : ""}${openPath === path ? " open" : ""}`}
        style={{paddingLeft: 6 + depth * (phone ? 16 : 14)}}
        title={e ? touchedText(e) : path}
        onClick={(ev) => onChoose(path, kind, ev)}
        onKeyDown={(ev) => {
          if (ev.key === "Enter" || ev.key === " ") {
            ev.preventDefault();
            onChoose(path, kind, ev);
          }
        }}
        onContextMenu={(ev) => onMenu(ev, path, kind)}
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
          onClick={(ev) => onMenu(ev, path, kind)}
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

  return (
    <>
      {folderRows(tree, 0)}
      {outside.length > 0 && (
        <>
          <div
            role="treeitem"
            aria-expanded={!closed.has("#outside")}
            tabIndex={0}
            className="file-row outside-head"
            onClick={() =>
              onClosed((c) => {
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
  );
}
