// A view's first load: `live` holds while the view is mounted, so that answers
// coming after it has gone change nothing.
import {useEffect} from "react";
import type {RefObject} from "react";

export function useMountedLoad(live: RefObject<boolean>, load: () => unknown): void {
  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [live, load]);
}
