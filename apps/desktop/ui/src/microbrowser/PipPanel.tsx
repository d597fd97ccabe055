// The microbrowser floating inside the main window: anchored by its distance from
// the right and bottom edges, moved by its title bar, resized by its eight
// handles, snapped to 16 px from a side it is dropped near, kept inside the window.
import {useEffect, useRef, useState} from "react";
import {readJson, writeJson} from "../host/storage";
import {MicrobrowserView} from "./MicrobrowserView";
import {clampPip, type Pip, readPip, snapPip} from "./model";

const edges = ["n", "s", "e", "w", "ne", "nw", "se", "sw"] as const;
type Edge = (typeof edges)[number];

const area = () => ({w: window.innerWidth, h: window.innerHeight});

export function PipPanel({onMinimize, onClose}: {onMinimize: () => void; onClose: () => void}) {
  const [pip, setPip] = useState<Pip>(() => readPip(readJson("tr.microbrowser.pip", null)));
  const [, setArea] = useState(area);
  const drag = useRef<{x: number; y: number; from: Pip; edge: Edge | "move"} | null>(null);

  useEffect(() => {
    const resized = () => setArea(area());
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);

  const store = (p: Pip) => {
    setPip(p);
    writeJson("tr.microbrowser.pip", p);
  };
  const begin = (edge: Edge | "move") => (e: React.PointerEvent) => {
    if (e.button !== 0 || (edge === "move" && (e.target as HTMLElement).closest("button"))) return;
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    const {w, h} = area();
    drag.current = {x: e.clientX, y: e.clientY, from: clampPip(pip, w, h), edge};
  };
  const move = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    const p = {...d.from};
    if (d.edge === "move") {
      p.right -= dx;
      p.bottom -= dy;
    } else {
      if (d.edge.includes("e")) {
        p.width += dx;
        p.right -= dx;
      }
      if (d.edge.includes("w")) p.width -= dx;
      if (d.edge.includes("s")) {
        p.height += dy;
        p.bottom -= dy;
      }
      if (d.edge.includes("n")) p.height -= dy;
    }
    const {w, h} = area();
    store(clampPip(p, w, h));
  };
  const end = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.edge === "move") {
      const {w, h} = area();
      store(snapPip(clampPip(pip, w, h), w, h));
    }
  };

  const {w, h} = area();
  const p = clampPip(pip, w, h);
  return (
    <aside
      className="microbrowser"
      style={{position: "fixed", right: p.right, bottom: p.bottom, width: p.width, height: p.height, zIndex: 20}}
      onPointerMove={move}
      onPointerUp={end}
      onPointerCancel={end}
    >
      <MicrobrowserView mode="pip" onMinimize={onMinimize} onClose={onClose} onDragStart={begin("move")} />
      {edges.map((edge) => (
        <span key={edge} className={`mb-handle mb-handle-${edge}`} onPointerDown={begin(edge)} />
      ))}
    </aside>
  );
}
