import type {RootView} from "../host/root";
import {TasksApp} from "../tasks/TasksApp";
import {DesktopApp} from "./App";
import {ErrorBoundary} from "./ErrorBoundary";
import {Unavailable} from "./Unavailable";

const others: Record<Exclude<RootView, "desktop" | "tasks">, string> = {
  microbrowser: "The microbrowser",
  phone: "The phone app",
};

export function Root({view}: {view: RootView}) {
  return (
    <ErrorBoundary label="Tallowreach">
      {view === "desktop" ? (
        <DesktopApp />
      ) : view === "tasks" ? (
        <TasksApp />
      ) : (
        <div className="app alone">
          <Unavailable name={others[view]} />
        </div>
      )}
    </ErrorBoundary>
  );
}
