// Where the view's browser is: the desktop reaches it through its own host, a
// phone through the phone host, which forwards the calls to the computer.
import {commands, phoneBrowser} from "../host/calls";
import type {BrowserState, Mode} from "./model";

export type Action = {action: string; [key: string]: unknown};

export interface BrowserSource {
  browse(a: Action): Promise<BrowserState>;
  // The recent run events.
  replay(): Promise<unknown[]>;
}

const events = (r: {events?: unknown} | null | undefined): unknown[] => (Array.isArray(r?.events) ? r.events : []);

export const desktopSource: BrowserSource = {
  browse: (a) => commands.microbrowserBrowse(a) as Promise<BrowserState>,
  replay: () => commands.microbrowserReplay().then(events),
};

export const phoneSource: BrowserSource = {
  browse: (a) => phoneBrowser.browse(a) as Promise<BrowserState>,
  replay: () => phoneBrowser.replay().then(events),
};

export const sourceFor = (mode: Mode): BrowserSource => (mode === "phone" ? phoneSource : desktopSource);
