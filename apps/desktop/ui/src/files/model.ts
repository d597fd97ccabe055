// The files panel's rules without the views: the tree of touched files, git
// marks, the names a user may give, drafts of unsaved edits and the diff's lines.
import {read, remove, write} from "../host/storage";
import type {KeyValueStore} from "../host/storage";

export interface FileEntry {
  path: string;
  display: string;
  git: string | null;
  exists: boolean;
  written: boolean;
  edited: boolean;
  read: boolean;
  referred: boolean;
}

export type ContentKind = "text" | "markdown" | "image" | "binary" | "too_large" | "missing";

export interface FileContent {
  kind: ContentKind;
  text?: string;
  truncated?: boolean;
  mime?: string;
  data?: string;
  size?: number;
}

export interface FileDiff {
  text: string;
  source: string;
  truncated: boolean;
}

export interface FileViewData {
  path: string;
  display: string;
  readonly: string | null;
  version: string | null;
  content: FileContent;
  diff: FileDiff | null;
}

export type Conflict = "changed" | "deleted" | "exists" | "stale-draft";
export type FileTab = "edit" | "preview" | "diff";

export const isOutside = (display: string) => display.startsWith("/") || display.startsWith("~");

// The folder the tree is rooted at: from the first inside entry whose path ends in its display.
export function rootFolder(entries: FileEntry[], cwd: string): string {
  for (const e of entries) {
    if (isOutside(e.display)) continue;
    if (e.path.endsWith("/" + e.display)) return e.path.slice(0, e.path.length - e.display.length - 1);
  }
  return cwd;
}

export interface Mark {
  letter: string;
  title: string;
  tone: "added" | "deleted" | "changed";
}

export function gitMark(e: Pick<FileEntry, "exists" | "git">): Mark | null {
  if (!e.exists) return {letter: "D", title: "Deleted", tone: "deleted"};
  if (e.git === null || e.git === undefined) return null;
  if (e.git === "??") return {letter: "U", title: "New (not in git yet)", tone: "added"};
  const c = e.git.trim().charAt(0);
  if (c === "A") return {letter: "A", title: "Added", tone: "added"};
  if (c === "D") return {letter: "D", title: "Deleted", tone: "deleted"};
  if (c === "R") return {letter: "R", title: "Renamed", tone: "changed"};
  return {letter: "M", title: "Modified", tone: "changed"};
}

// Natural order: runs of digits compare as numbers.
const collator = new Intl.Collator(undefined, {numeric: true, sensitivity: "base"});
export const naturalCompare = (a: string, b: string) => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

export interface TreeFolder {
  kind: "folder";
  name: string;
  path: string;
  folders: TreeFolder[];
  files: TreeFile[];
  marked: boolean; // a file below it has a git status or is gone
}

export interface TreeFile {
  kind: "file";
  name: string;
  entry: FileEntry;
}

export function buildTree(entries: FileEntry[], root: string): {tree: TreeFolder; outside: FileEntry[]} {
  const tree: TreeFolder = {kind: "folder", name: "", path: root, folders: [], files: [], marked: false};
  const outside: FileEntry[] = [];
  for (const e of entries) {
    if (isOutside(e.display)) {
      outside.push(e);
      continue;
    }
    const parts = e.display.split("/").filter((p) => p !== "");
    let at = tree;
    const chain = [tree];
    for (const part of parts.slice(0, -1)) {
      let next = at.folders.find((f) => f.name === part);
      if (!next) {
        next = {kind: "folder", name: part, path: `${at.path}/${part}`, folders: [], files: [], marked: false};
        at.folders.push(next);
      }
      at = next;
      chain.push(at);
    }
    at.files.push({kind: "file", name: parts[parts.length - 1] ?? e.display, entry: e});
    if (e.git !== null || !e.exists) for (const f of chain) f.marked = true;
  }
  const sort = (f: TreeFolder) => {
    f.folders.sort((a, b) => naturalCompare(a.name, b.name));
    f.files.sort((a, b) => naturalCompare(a.entry.display, b.entry.display));
    f.folders.forEach(sort);
  };
  sort(tree);
  outside.sort((a, b) => naturalCompare(a.display, b.display));
  return {tree, outside};
}

export function touchedText(e: FileEntry): string {
  const what = [
    e.written && "written",
    e.edited && "edited",
    e.read && "read",
    e.referred && "mentioned",
  ].filter(Boolean);
  return what.length ? `${e.path} · ${what.join(", ")} in this session` : e.path;
}

// The refusal of a name typed for a new file or a rename, else null.
export function nameProblem(name: string): string | null {
  if (name === "") return "Type a name.";
  if (name.startsWith("/") || name.startsWith("~")) return "Give a name inside this folder, not a full path.";
  const parts = name.split("/");
  if (parts.some((p) => p === "" || p === "." || p === "..")) return "That name isn't usable.";
  if (parts.includes(".git")) return "Files inside .git can't be changed here.";
  return null;
}

export const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);
export function parentOf(p: string): string {
  const i = p.lastIndexOf("/");
  return i <= 0 ? "/" : p.slice(0, i);
}
export const isUnder = (p: string, folder: string) => p === folder || p.startsWith(folder.endsWith("/") ? folder : folder + "/");

// How a folder is named in the panel's texts.
export function folderText(folder: string | null, root: string): string {
  if (folder === null || folder === root) return "the session folder";
  if (isUnder(folder, root)) return folder.slice(root.length + 1);
  return folder;
}

// Views of a file, in the order they are offered.
export function viewsOf(v: Pick<FileViewData, "content" | "diff">): FileTab[] {
  const out: FileTab[] = [];
  if (v.content.kind === "text" || v.content.kind === "markdown") out.push("edit");
  if (v.content.kind !== "text") out.push("preview");
  if (v.diff) out.push("diff");
  return out;
}

export function pickView(
  offered: FileTab[],
  o: {current: FileTab | null; refresh: boolean; jump: boolean; remembered: FileTab | null; draftLoaded: boolean},
): FileTab {
  if (o.refresh && o.current && offered.includes(o.current)) return o.current;
  if (o.jump && offered.includes("edit")) return "edit";
  if (o.remembered && offered.includes(o.remembered)) return o.remembered;
  if (offered.includes("diff") && !o.draftLoaded) return "diff";
  return offered[0] ?? "preview";
}

// Sizes: "{} KB" rounded up below 1 MiB, else "{} MB" with one decimal.
export function sizeText(bytes: number): string {
  if (bytes < 1048576) return `${Math.ceil(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// Drafts of unsaved edits, in memory and (up to 1 MiB of text) in local storage.
export interface Draft {
  text: string;
  base: string | null;
  at: number;
}

export const kDraftPrefix = "tr.fileDraft:";
export const kDraftStoredLimit = 1048576;

export class Drafts {
  private memory = new Map<string, Draft>();
  constructor(private store?: KeyValueStore | null) {}

  private area() {
    return this.store === undefined ? undefined : this.store;
  }

  get(path: string): Draft | null {
    const m = this.memory.get(path);
    if (m) return m;
    const text = read(kDraftPrefix + path, null, this.area());
    if (text === null) return null;
    try {
      const d = JSON.parse(text) as Draft;
      return typeof d?.text === "string" ? d : null;
    } catch {
      return null;
    }
  }

  put(path: string, d: Draft): void {
    this.memory.set(path, d);
    if (d.text.length > kDraftStoredLimit) remove(kDraftPrefix + path, this.area());
    else write(kDraftPrefix + path, JSON.stringify(d), this.area());
  }

  drop(path: string): void {
    this.memory.delete(path);
    remove(kDraftPrefix + path, this.area());
  }

  paths(): Set<string> {
    const out = new Set(this.memory.keys());
    const s = this.storeOrGlobal();
    try {
      for (let i = 0; s && i < s.length; i++) {
        const k = s.key(i);
        if (k?.startsWith(kDraftPrefix)) out.add(k.slice(kDraftPrefix.length));
      }
    } catch {
      // storage unavailable: the memory's drafts are all there is
    }
    return out;
  }

  // Drafts of `paths` and of everything below them.
  dropUnder(paths: string[]): void {
    for (const p of this.paths()) if (paths.some((q) => isUnder(p, q))) this.drop(p);
  }

  moveUnder(from: string, to: string): void {
    for (const p of this.paths()) {
      if (!isUnder(p, from)) continue;
      const d = this.get(p);
      this.drop(p);
      if (d) this.put(to + p.slice(from.length), d);
    }
  }

  private storeOrGlobal(): KeyValueStore | null {
    if (this.store !== undefined) return this.store;
    try {
      return (globalThis as unknown as {localStorage?: KeyValueStore}).localStorage ?? null;
    } catch {
      return null;
    }
  }
}

export type DiffLine = "section" | "file" | "hunk" | "header" | "add" | "del" | "context";

export function classifyDiff(text: string): {kind: DiffLine; text: string}[] {
  const body = text.endsWith("\n") ? text.slice(0, -1) : text;
  let inHunk = false;
  return body.split("\n").map((line) => {
    let kind: DiffLine;
    if (line === "Uncommitted changes" || line.startsWith("commit ")) {
      kind = "section";
      inHunk = false;
    } else if (line.startsWith("diff ")) {
      kind = "file";
      inHunk = false;
    } else if (line.startsWith("@@")) {
      kind = "hunk";
      inHunk = true;
    } else if (!inHunk) kind = "header";
    else if (line.startsWith("+")) kind = "add";
    else if (line.startsWith("-")) kind = "del";
    else kind = "context";
    return {kind, text: line};
  });
}

export function diffTitle(source: string): string {
  if (source === "both") return "Committed during this session, then uncommitted changes";
  if (source === "committed") return "Committed during this session";
  return "Uncommitted changes";
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function searchSummary(hits: number, files: number, contents: boolean, truncated: boolean): string {
  let s =
    hits === 0
      ? "Nothing found."
      : contents
        ? `${plural(hits, "match", "matches")} in ${plural(files, "file", "files")}`
        : plural(hits, "file", "files");
  if (truncated) s += " (stopped early: narrow the search)";
  return `${s} · only this session's files are searched`;
}

export const kUploadLimit = 10485760;

