import {Suspense, lazy} from "react";
import type {RootView} from "../host/root";
import {MicrobrowserView} from "../microbrowser/MicrobrowserView";
import {TasksApp} from "../tasks/TasksApp";
import {DesktopApp} from "./App";
import {ErrorBoundary} from "./ErrorBoundary";

const PhoneApp = lazy(() => import("../phone/PhoneApp"));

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
          <Suspense fallback={null}>
            <PhoneApp />
          </Suspense>
        </div>
      )}
    </ErrorBoundary>
  );
}
