// Escape pressed anywhere in the window calls `onEscape`.
import {useEffect} from "react";

export function useEscape(onEscape: () => void): void {
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") onEscape();
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [onEscape]);
}
