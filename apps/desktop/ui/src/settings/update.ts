// The software update: one state for the page, checked silently after start
// and every hour, installed through the shell's updater, then restarted.
import {errorText, insideShell} from "../host/core";
import {commands, session, shell} from "../host/calls";
import {onHostEvent} from "../host/events";

export type UpdateState =
  | {status: "idle"}
  | {status: "checking"}
  | {status: "upToDate"}
  | {status: "available"; version: string; notes: string}
  | {status: "installing"; version: string; downloaded: number; total: number | null}
  | {status: "error"; message: string};

interface Offer {
  rid: number;
  version: string;
  body?: string | null;
}

const kHourMs = 3600000;
let state: UpdateState = {status: "idle"};
let offer: Offer | null = null;
let running = false;
let channel = 1;
const listeners = new Set<(s: UpdateState) => void>();

function set(next: UpdateState) {
  state = next;
  for (const fn of [...listeners]) fn(state);
}

export const updateState = () => state;
export function onUpdate(fn: (s: UpdateState) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export async function checkForUpdate(manual: boolean): Promise<void> {
  if (running || state.status === "installing") return;
  running = true;
  if (manual) set({status: "checking"});
  try {
    const found = await shell.updateCheck<Offer>();
    if (!found) {
      offer = null;
      set(manual ? {status: "upToDate"} : {status: "idle"});
    } else {
      offer = found;
      set({status: "available", version: found.version, notes: found.body ?? ""});
    }
  } catch (e) {
    if (manual) set({status: "error", message: errorText(e)});
  } finally {
    running = false;
  }
}

// Sessions still at work (busy or waiting); 0 when the list can't be read.
export async function workingSessions(): Promise<number> {
  if (!insideShell()) return 0;
  try {
    const r = await session.list();
    return r.sessions.filter((s) => s.status === "busy" || s.status === "waiting").length;
  } catch {
    return 0;
  }
}

export async function installUpdate(): Promise<void> {
  if (!offer || state.status === "installing") return;
  const {rid, version} = offer;
  const id = channel++;
  set({status: "installing", version, downloaded: 0, total: null});
  type Progress = {event: string; id: number; data?: {contentLength?: number | null; chunkLength?: number}};
  const stop = onHostEvent<Progress>("updater-download", (p) => {
    if (p.id !== id || state.status !== "installing") return;
    if (p.event === "Started") set({...state, total: p.data?.contentLength ?? null});
    else if (p.event === "Progress") set({...state, downloaded: state.downloaded + (p.data?.chunkLength ?? 0)});
  });
  try {
    await shell.updateInstall(rid, id);
    stop();
    await shell.restart();
  } catch (e) {
    stop();
    set({status: "error", message: `The update to ${version} did not install: ${errorText(e)}`});
  }
}

let started = false;
// Once per page, inside the shell and with an update source set: the first silent check, then one an hour.
export function startUpdateChecks(): void {
  if (started || !insideShell()) return;
  started = true;
  const first = (window as Window & {__trUpdateCheckAfterMs?: number}).__trUpdateCheckAfterMs ?? 5000;
  commands.privacy().then(
    (p) => {
      if (!p.updates) return;
      setTimeout(() => {
        void checkForUpdate(false);
        setInterval(() => void checkForUpdate(false), kHourMs);
      }, first);
    },
    () => undefined,
  );
}

export function percent(downloaded: number, total: number | null): number | null {
  if (!total) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

export function updateCardText(s: UpdateState, version: string | null, armed: boolean): string {
  if (armed) return "Sessions are still working. Restarting stops them now; they reopen and resume afterwards.";
  switch (s.status) {
    case "checking":
      return "Checking for updates…";
    case "upToDate":
      return `You have the latest version${version ? ` (${version})` : ""}.`;
    case "available":
      return `Version ${s.version} is ready. Open sessions reopen and resume after the restart.`;
    case "installing": {
      const p = percent(s.downloaded, s.total);
      return `Downloading version ${s.version}${p === null ? "" : ` (${p}%)`}. The app restarts when it is done.`;
    }
    case "error":
      return `Could not update: ${s.message}`;
    default:
      return version ? `You have version ${version}.` : "Checks for new versions here.";
  }
}

export function updateButtonText(s: UpdateState, armed: boolean): string | null {
  if (s.status === "available") return armed ? "Restart to update" : `Update to ${s.version}`;
  if (s.status === "installing") {
    const p = percent(s.downloaded, s.total);
    return p === null ? "Downloading update" : `Downloading ${p}%`;
  }
  return null;
}
