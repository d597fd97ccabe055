import type {RootView} from "../host/root";
import {DesktopApp} from "./App";
import {ErrorBoundary} from "./ErrorBoundary";
import {Unavailable} from "./Unavailable";

const others: Record<Exclude<RootView, "desktop">, string> = {
  microbrowser: "The microbrowser",
  phone: "The phone app",
  tasks: "The tasks view",
};

export function Root({view}: {view: RootView}) {
  return (
    <ErrorBoundary label="Tallowreach">
      {view === "desktop" ? (
        <DesktopApp />
      ) : (
        <div className="app alone">
          <Unavailable name={others[view]} />
        </div>
      )}
    </ErrorBoundary>
  );
}
