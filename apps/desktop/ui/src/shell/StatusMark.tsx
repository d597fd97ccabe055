import type {ShownState} from "./model";
import {stateLabels} from "./model";

export function StatusMark({state, label}: {state: ShownState; label?: string}) {
  const text = label ?? stateLabels[state];
  return <span className={`status-mark status-${state}`} role="img" aria-label={text} title={text} />;
}
