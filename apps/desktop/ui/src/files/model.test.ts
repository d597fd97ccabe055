import {describe, expect, it} from "vitest";
import {
  Drafts,
  buildTree,
  classifyDiff,
  folderText,
  gitMark,
  nameProblem,
  pickView,
  rootFolder,
  searchSummary,
  sizeText,
  viewsOf,
} from "./model";
import type {FileEntry} from "./model";
import {memoryStore} from "../host/testStore";

const entry = (path: string, display: string, git: string | null = null, exists = true): FileEntry => ({
  path,
  display,
  git,
  exists,
  written: false,
  edited: false,
  read: true,
  referred: false,
});

describe("the tree", () => {
  it("is rooted where an inside entry's path ends in its display, else at the cwd", () => {
    expect(rootFolder([entry("/h/x.txt", "~/x.txt"), entry("/w/p/src/a.ts", "src/a.ts")], "/w")).toBe("/w/p");
    expect(rootFolder([entry("/h/x.txt", "~/x.txt")], "/w")).toBe("/w");
  });

  it("puts folders first in natural order, files after, outside entries apart, and dots marked folders", () => {
    const {tree, outside} = buildTree(
      [
        entry("/r/b.txt", "b.txt"),
        entry("/r/src/file10.ts", "src/file10.ts", " M"),
        entry("/r/src/file9.ts", "src/file9.ts"),
        entry("/r/a.txt", "a.txt"),
        entry("/r/lib/x.c", "lib/x.c"),
        entry("/etc/hosts", "/etc/hosts"),
      ],
      "/r",
    );
    expect(tree.folders.map((f) => f.name)).toEqual(["lib", "src"]);
    expect(tree.files.map((f) => f.name)).toEqual(["a.txt", "b.txt"]);
    const src = tree.folders[1];
    expect(src.path).toBe("/r/src");
    expect(src.files.map((f) => f.name)).toEqual(["file9.ts", "file10.ts"]);
    expect([tree.marked, src.marked, tree.folders[0].marked]).toEqual([true, true, false]);
    expect(outside.map((e) => e.display)).toEqual(["/etc/hosts"]);
  });

  it.each([
    [{exists: false, git: " M"}, "D", "Deleted"],
    [{exists: true, git: "??"}, "U", "New (not in git yet)"],
    [{exists: true, git: "A "}, "A", "Added"],
    [{exists: true, git: " D"}, "D", "Deleted"],
    [{exists: true, git: "R "}, "R", "Renamed"],
    [{exists: true, git: " M"}, "M", "Modified"],
    [{exists: true, git: "MM"}, "M", "Modified"],
  ])("marks %j as %s", (e, letter, title) => {
    expect(gitMark(e)).toMatchObject({letter, title});
  });
  it("gives no mark without a git status", () => expect(gitMark({exists: true, git: null})).toBeNull());
});

describe("names", () => {
  it.each([
    ["", "Type a name."],
    ["/etc/x", "Give a name inside this folder, not a full path."],
    ["~/x", "Give a name inside this folder, not a full path."],
    ["a//b", "That name isn't usable."],
    ["./x", "That name isn't usable."],
    ["../x", "That name isn't usable."],
    ["src/.git/config", "Files inside .git can't be changed here."],
    ["src/new.txt", null],
  ])("%j: %s", (name, problem) => expect(nameProblem(name)).toBe(problem));

  it("names folders by the root, relative inside, absolute outside", () => {
    expect(folderText(null, "/r")).toBe("the session folder");
    expect(folderText("/r", "/r")).toBe("the session folder");
    expect(folderText("/r/src/ui", "/r")).toBe("src/ui");
    expect(folderText("/rr/x", "/r")).toBe("/rr/x");
  });
});

describe("views and sizes", () => {
  it("offers edit, preview and diff by kind", () => {
    expect(viewsOf({content: {kind: "text"}, diff: null})).toEqual(["edit"]);
    expect(viewsOf({content: {kind: "markdown"}, diff: {text: "", source: "uncommitted", truncated: false}})).toEqual([
      "edit",
      "preview",
      "diff",
    ]);
    expect(viewsOf({content: {kind: "image"}, diff: null})).toEqual(["preview"]);
  });

  it("picks the current view on a refresh, edit on a jump, the remembered one, the diff unless a draft loaded", () => {
    const all = ["edit", "preview", "diff"] as const;
    const o = {current: null, refresh: false, jump: false, remembered: null, draftLoaded: false};
    expect(pickView([...all], {...o, refresh: true, current: "preview"})).toBe("preview");
    expect(pickView([...all], {...o, jump: true, remembered: "diff"})).toBe("edit");
    expect(pickView([...all], {...o, remembered: "preview"})).toBe("preview");
    expect(pickView([...all], o)).toBe("diff");
    expect(pickView([...all], {...o, draftLoaded: true})).toBe("edit");
  });

  it.each([
    [1, "1 KB"],
    [1025, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5 * 1048576 + 524288, "5.5 MB"],
  ])("%d bytes read %s", (n, text) => expect(sizeText(n)).toBe(text));

  it("summarises searches with plurals and the truncation note", () => {
    expect(searchSummary(1, 1, true, false)).toBe("1 match in 1 file · only this session's files are searched");
    expect(searchSummary(3, 2, true, true)).toBe(
      "3 matches in 2 files (stopped early: narrow the search) · only this session's files are searched",
    );
    expect(searchSummary(2, 2, false, false)).toBe("2 files · only this session's files are searched");
    expect(searchSummary(0, 0, false, false)).toBe("Nothing found. · only this session's files are searched");
  });
});

describe("drafts", () => {
  it("keep small drafts in storage, large ones in memory only, and move and drop with their folder", () => {
    const store = memoryStore();
    const drafts = new Drafts(store);
    drafts.put("/r/src/a.txt", {text: "edited", base: "h1", at: 1});
    expect(JSON.parse(store.data.get("tr.fileDraft:/r/src/a.txt")!)).toEqual({text: "edited", base: "h1", at: 1});
    const big = "x".repeat(1048577);
    drafts.put("/r/big.txt", {text: "small", base: null, at: 1});
    drafts.put("/r/big.txt", {text: big, base: null, at: 2});
    expect(store.data.has("tr.fileDraft:/r/big.txt")).toBe(false);
    expect(drafts.get("/r/big.txt")?.text).toBe(big);

    drafts.moveUnder("/r/src", "/r/lib");
    expect(drafts.get("/r/src/a.txt")).toBeNull();
    expect(new Drafts(store).get("/r/lib/a.txt")?.text).toBe("edited");
    drafts.dropUnder(["/r/lib"]);
    expect([...drafts.paths()]).toEqual(["/r/big.txt"]);
  });

  it("are read back by a fresh page from storage", () => {
    const store = memoryStore();
    new Drafts(store).put("/r/a.txt", {text: "x", base: "h", at: 5});
    expect(new Drafts(store).paths()).toEqual(new Set(["/r/a.txt"]));
  });
});

describe("the diff", () => {
  it("classes sections, file headers, hunks and their lines", () => {
    const text = [
      "commit 1a2b",
      "Author: A",
      "diff --git a/x b/x",
      "--- a/x",
      "+++ b/x",
      "@@ -1 +1 @@",
      "-old",
      "+new",
      " same",
      "Uncommitted changes",
      "diff --git a/x b/x",
      "@@ -2 +2 @@",
      "+more",
      "",
    ].join("\n");
    expect(classifyDiff(text).map((l) => l.kind)).toEqual([
      "section",
      "header",
      "file",
      "header",
      "header",
      "hunk",
      "del",
      "add",
      "context",
      "section",
      "file",
      "hunk",
      "add",
    ]);
  });
});

