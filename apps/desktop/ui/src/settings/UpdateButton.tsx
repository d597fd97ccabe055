// The tab bar's update button: shown while an update is offered or installing.
import {useEffect, useState} from "react";
import {installUpdate, onUpdate, updateButtonText, updateState, workingSessions} from "./update";

export function UpdateButton() {
  const [s, setS] = useState(updateState);
  const [armed, setArmed] = useState(false);
  useEffect(() => onUpdate(setS), []);
  const label = updateButtonText(s, armed);
  if (!label) return null;
  const title = armed
    ? "Working sessions stop now. Each one reopens and resumes after the restart."
    : s.status === "available"
      ? `Install version ${s.version} and restart${s.notes ? `\nWhat's new:\n${s.notes}` : ""}`
      : label;
  return (
    <button
      type="button"
      className="tool primary"
      title={title}
      disabled={s.status === "installing"}
      onClick={async () => {
        if (!armed && (await workingSessions()) > 0) {
          setArmed(true);
          return;
        }
        setArmed(false);
        await installUpdate();
      }}
    >
      {label}
    </button>
  );
}
