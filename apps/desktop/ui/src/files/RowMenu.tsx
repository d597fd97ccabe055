// The menu of a row, of the open file or of the selection.
import {useEffect, useLayoutEffect, useRef, useState} from "react";

export type MenuTarget = {x: number; y: number; kind: "many" | "folder" | "file" | "outside"; path: string; open: boolean};

export type MenuAction =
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

export function RowMenu({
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
