import type {RootView} from "../host/root";
import {MicrobrowserView} from "../microbrowser/MicrobrowserView";
import {TasksApp} from "../tasks/TasksApp";
import {DesktopApp} from "./App";
import {ErrorBoundary} from "./ErrorBoundary";
import {Unavailable} from "./Unavailable";

const others: Record<Exclude<RootView, "desktop" | "tasks" | "microbrowser">, string> = {
  phone: "The phone app",
};

export function Root({view}: {view: RootView}) {
  return (
    <ErrorBoundary label="Tallowreach">
      {view === "desktop" ? (
        <DesktopApp />
      ) : view === "tasks" ? (
        <TasksApp />
      ) : view === "microbrowser" ? (
        <div className="app alone">
          <MicrobrowserView mode="floating" />
        </div>
      ) : (
        <div className="app alone">
          <Unavailable name={others[view]} />
        </div>
      )}
    </ErrorBoundary>
  );
}
