// The bar between the file list and the open file, dragged to size the list.
import {followPointer} from "../shell/followPointer";

export function Divider({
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
        followPointer(
          window,
          (ev) => {
            last = clamp(w0 + ev.clientX - x0);
            onWidth(last);
          },
          () => onStore(last),
        );
      }}
    />
  );
}
