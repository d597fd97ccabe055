// The colour theme and the text size of the page.
import {shell} from "../host/calls";
import {insideShell} from "../host/core";
import {read, write} from "../host/storage";
import type {Theme} from "../host/types";

export function readTheme(text: string | null): Theme {
  return text === "light" || text === "dark" ? text : "system";
}

export function effectiveTheme(theme: Theme, prefersDark: boolean): "light" | "dark" {
  return theme === "system" ? (prefersDark ? "dark" : "light") : theme;
}

const darkQuery = () => (typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null);
let following: {query: MediaQueryList; listener: () => void} | null = null;

function show(shown: "light" | "dark") {
  const root = document.documentElement;
  if (root.getAttribute("data-theme") === shown) return;
  root.setAttribute("data-theme", shown);
  root.style.colorScheme = shown;
}

// Stores the theme and shows it; "system" follows the system's preference live.
export function applyTheme(theme: Theme): void {
  write("tr.theme", theme);
  const query = darkQuery();
  if (following) {
    following.query.removeEventListener("change", following.listener);
    following = null;
  }
  show(effectiveTheme(theme, !!query?.matches));
  if (theme === "system" && query) {
    const listener = () => show(effectiveTheme("system", query.matches));
    query.addEventListener("change", listener);
    following = {query, listener};
  }
  if (insideShell()) void shell.setTheme(theme === "system" ? null : theme).catch(() => undefined);
}

export function storedTheme(): Theme {
  return readTheme(read("tr.theme"));
}

const kNamed: Record<string, number> = {small: 90, medium: 100, large: 115, xlarge: 130};

// A stored text size in percent: rounded to a step of 5 within 80..150; the
// former names read as their sizes; anything else as 100.
export function readTextScale(text: string | null): number {
  if (text === null) return 100;
  if (kNamed[text] !== undefined) return kNamed[text];
  const n = text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(n)) return 100;
  return Math.min(150, Math.max(80, Math.round(n / 5) * 5));
}

export function applyTextScale(percent: number): void {
  document.documentElement.style.setProperty("--tr-text", String(percent / 100));
}
