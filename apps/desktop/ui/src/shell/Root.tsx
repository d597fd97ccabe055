import type {RootView} from "../host/root";

export function Root({view}: {view: RootView}) {
  return <main data-view={view}>Tallowreach</main>;
}
