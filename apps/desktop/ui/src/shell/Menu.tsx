import {useEffect, useLayoutEffect, useRef, useState} from "react";
import type {ReactNode, RefObject} from "react";

const kWidth = 256;
const kGap = 6;
const kMargin = 8;

// A menu drawn above everything below its anchor; it closes on a press
// outside or on Escape and follows window resizes.
export function Menu({
  anchor,
  align,
  label,
  onClose,
  children,
}: {
  anchor: RefObject<HTMLElement | null>;
  align: "left" | "right";
  label: string;
  onClose: () => void;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState<{left: number; top: number; maxHeight: number} | null>(null);

  useLayoutEffect(() => {
    const place = () => {
      const a = anchor.current?.getBoundingClientRect();
      if (!a) return;
      const top = a.bottom + kGap;
      let left = align === "left" ? a.left : a.right - kWidth;
      left = Math.max(kMargin, Math.min(left, window.innerWidth - kWidth - kMargin));
      setBox({left, top, maxHeight: Math.max(120, window.innerHeight - top - kMargin)});
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [anchor, align]);

  useEffect(() => {
    const press = (e: MouseEvent) => {
      const t = e.target as Node;
      if (ref.current?.contains(t) || anchor.current?.contains(t)) return;
      onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [anchor, onClose]);

  return (
    <div
      ref={ref}
      className="menu"
      role="menu"
      aria-label={label}
      style={box ? {left: box.left, top: box.top, maxHeight: box.maxHeight, width: kWidth} : {visibility: "hidden"}}
    >
      {children}
    </div>
  );
}

// One entry of a menu.
export function MenuItem({
  title,
  disabled,
  onClick,
  children,
}: {
  title?: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button type="button" role="menuitem" className="menu-item" title={title} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

export function MenuSection({title, children}: {title?: string; children: ReactNode}) {
  return (
    <div className="menu-section" role="group" aria-label={title}>
      {title && <div className="menu-title">{title}</div>}
      {children}
    </div>
  );
}
