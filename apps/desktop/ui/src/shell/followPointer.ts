// A drag after a pointer press: `move` for each pointer move that `on` sees, until the pointer is
// released there; then `done`.
export function followPointer(on: Window | HTMLElement, move: (e: PointerEvent) => void, done?: () => void) {
  const moved = (e: Event) => move(e as PointerEvent);
  const up = () => {
    on.removeEventListener("pointermove", moved);
    on.removeEventListener("pointerup", up);
    done?.();
  };
  on.addEventListener("pointermove", moved);
  on.addEventListener("pointerup", up);
}
