// The sessions panel's keyboard: the selected row among `count` listed rows.

export type PanelKey =
  | {kind: "select"; index: number}
  | {kind: "open"; index: number}
  | {kind: "close"}
  | null;

// What a key press in the panel does. Arrows move within the list and stop at
// its ends; Enter opens the selected row; Escape closes the panel.
export function panelKey(key: string, selected: number, count: number): PanelKey {
  const at = clampSelection(selected, count);
  if (key === "Escape") return {kind: "close"};
  if (count === 0) return null;
  if (key === "ArrowDown") return {kind: "select", index: Math.min(count - 1, at + 1)};
  if (key === "ArrowUp") return {kind: "select", index: Math.max(0, at - 1)};
  if (key === "Enter") return {kind: "open", index: at};
  return null;
}

// The selection kept inside a list that may have shrunk.
export function clampSelection(selected: number, count: number): number {
  if (count <= 0) return 0;
  return Math.min(Math.max(0, selected), count - 1);
}
