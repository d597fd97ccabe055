// Uploads: files picked with the upload button or dropped from the file manager
// go to the session's folder one after another; those already there wait for
// the conflict dialog.
import {useEffect, useState} from "react";
import type {RefObject} from "react";
import {errorText} from "../host/core";
import {session} from "../host/calls";
import {onHostEvent} from "../host/events";
import {baseName, folderText, isUnder, kUploadLimit, parentOf} from "./model";

export interface Upload {
  name: string;
  path: string;
  data?: string;
  source?: string;
  dir?: string;
}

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

// The uploads of the panel into the session's folder `root`; `folder` is the
// chosen folder, where picked files go.
export function useUploads({
  sessionId,
  root,
  folder,
  panel,
  say,
  refresh,
  onConflict,
}: {
  sessionId: string;
  root: string;
  folder: string | null;
  panel: RefObject<HTMLElement | null>;
  say: (text: string) => void;
  refresh: () => void;
  onConflict: (items: Upload[], folder: string | null) => void;
}) {
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  // Uploads and imports, one after another; conflicts are set aside for the dialog.
  const send = async (items: Upload[], target: string | null, policy: "ask" | "replace" | "keep_both") => {
    const aside: Upload[] = [];
    let arrived = 0;
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (items.length > 1) say(`Uploading ${i + 1} of ${items.length}…`);
      try {
        if (it.source !== undefined) {
          const r = (await session.fileImport(sessionId, it.dir ?? "", [it.source], policy)) as {
            done: {path: string | null; conflict: boolean}[];
          };
          if (r.done[0]?.conflict) aside.push(it);
          else arrived++;
        } else {
          const r = (await session.fileUpload(sessionId, it.path, it.data ?? "", policy)) as {conflict: boolean};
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
    if (aside.length > 0) onConflict(aside, target);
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
      const box = panel.current?.getBoundingClientRect();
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
  }, [root, folder, sessionId]);

  return {dropTarget, send, pickFiles, relativeDir};
}

export function ConflictDialog({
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
