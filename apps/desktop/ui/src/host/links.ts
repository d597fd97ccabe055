import {insideShell} from "./core";
import {shell} from "./calls";

const kOpenable = /^(https?:|mailto:|tel:)/i;

export function openable(url: string): boolean {
  return kOpenable.test(url);
}

// Opens a web, mail or phone link; anything else does nothing.
export function openLink(url: string): void {
  if (!openable(url)) return;
  if (insideShell()) {
    void shell.openUrl(url).catch(() => undefined);
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}
