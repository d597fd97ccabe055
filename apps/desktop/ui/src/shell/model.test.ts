import {describe, expect, it} from "vitest";
import type {Session} from "../host/types";
import type {KeyLike} from "./model";
import {
  afterClose,
  applyEvent,
  customCommandId,
  filesPlace,
  keepActive,
  keyToMenuId,
  parseDefaultKind,
  parsePins,
  replayEvents,
  selectByMenu,
  shortcutText,
  shortcutTextSimple,
  stateText,
  tabTooltip,
  tildePath,
} from "./model";

function session(id: string, over: Partial<Session> = {}): Session {
  return {id, title: id, title_source: "folder", cwd: "/Users/ann/code/" + id, mode: "terminal", status: "ready",
    agent: true, shell: false, ...over};
}

const three = [session("a"), session("b"), session("c")];

describe("closing tabs", () => {
  it("makes the new last tab active when the active last of three closes", () => {
    expect(afterClose(three, "c", "c")).toEqual({sessions: three.slice(0, 2), active: "b"});
  });
  it("makes the tab now at the same index active", () => {
    expect(afterClose(three, "a", "a").active).toBe("b");
  });
  it("keeps the active tab when another closes", () => {
    expect(afterClose(three, "a", "b")).toEqual({sessions: [three[0], three[2]], active: "a"});
  });
  it("leaves no active session after the only tab", () => {
    expect(afterClose([three[0]], "a", "a")).toEqual({sessions: [], active: null});
  });
  it("keeps the active id after a reload only while it exists", () => {
    expect(keepActive(three, "b")).toBe("b");
    expect(keepActive(three, "gone")).toBe("a");
    expect(keepActive([], "gone")).toBeNull();
  });
});

describe("selecting by menu", () => {
  const four = [...three, session("d")];
  it.each([
    ["session:goto:9", "b", "d"],
    ["session:goto:6", "b", undefined],
    ["session:goto:2", "d", "b"],
    ["session:next", "d", "a"],
    ["session:prev", "a", "d"],
    ["session:next", "b", "c"],
  ])("%s from %s gives %s", (id, active, want) => {
    expect(selectByMenu(id, four, active)).toBe(want);
  });
  it("does nothing without tabs", () => {
    expect(selectByMenu("session:next", [], null)).toBeUndefined();
  });
});

describe("session events", () => {
  it("marks a session done when it stops working while another is shown, until it leaves ready", () => {
    let sessions = [session("a", {status: "busy"}), session("b")];
    let r = applyEvent(sessions, new Set(), {type: "status", id: "a", status: "ready", mode: "terminal"}, "b");
    expect(r.done.has("a")).toBe(true);
    expect(stateText(r.sessions[0], r.done)).toBe("Done working");
    sessions = r.sessions;
    r = applyEvent(sessions, r.done, {type: "status", id: "a", status: "busy", mode: "chat"}, "b");
    expect(r.done.has("a")).toBe(false);
    expect(r.sessions[0]).toMatchObject({status: "busy", mode: "chat"});
  });
  it("does not mark the session on screen, nor one that was not working", () => {
    const busy = [session("a", {status: "busy"})];
    expect(applyEvent(busy, new Set(), {type: "status", id: "a", status: "ready", mode: "terminal"}, "a").done.size).toBe(0);
    const starting = [session("a", {status: "starting"})];
    expect(
      applyEvent(starting, new Set(), {type: "status", id: "a", status: "ready", mode: "terminal"}, null).done.size,
    ).toBe(0);
  });
  it("lays the events that came while a list was in flight on its answer", () => {
    // The host read the list before the tab asked and went to work: the answer lacks both.
    const answer = [session("a"), session("b", {status: "starting"})];
    const question = {title: "Start in your home folder?", detail: "", options: []};
    const since = [
      {type: "prompt", id: "b", prompt: question},
      {type: "status", id: "b", status: "waiting", mode: "terminal"},
      {type: "sessions_changed"},
      {type: "title", id: "gone", title: "x", title_source: "prompt"},
    ] as const;
    const listed = replayEvents(answer, since);
    expect(listed.map((s) => s.id)).toEqual(["a", "b"]);
    expect(listed[1]).toMatchObject({prompt: question, status: "waiting"});
    expect(listed[0]).toEqual(answer[0]);
    // An answer that already holds them stays as it is.
    expect(replayEvents(listed, since)).toEqual(listed);
  });
  it("updates titles and prompts and asks for a reload on sessions_changed", () => {
    const r = applyEvent(three, new Set(), {type: "title", id: "b", title: "Fix login", title_source: "prompt"}, null);
    expect(r.sessions[1]).toMatchObject({title: "Fix login", title_source: "prompt"});
    expect(applyEvent(three, new Set(), {type: "prompt", id: "a", prompt: null}, null).sessions[0].prompt).toBeNull();
    expect(applyEvent(three, new Set(), {type: "sessions_changed"}, null).reload).toBe(true);
  });
  it("says Running or Exited for shells", () => {
    expect(stateText(session("s", {shell: true, status: "busy"}), new Set())).toBe("Running");
    expect(stateText(session("s", {shell: true, status: "exited"}), new Set())).toBe("Exited");
  });
});

describe("default kind and custom command ids", () => {
  it.each([
    ["engine:", {kind: "agent"}],
    ["engine:gemini", {kind: "engine", id: "gemini"}],
    ["command:", {kind: "agent"}],
    ["command:my-tool", {kind: "command", id: "my-tool"}],
    ["shell", {kind: "shell"}],
    ["worktree", {kind: "agent"}],
    [null, {kind: "agent"}],
  ])("%j", (text, want) => {
    expect(parseDefaultKind(text)).toEqual(want);
  });
  it("derives ids from labels and numbers repeats", () => {
    const first = customCommandId("My Tool!", []);
    expect(first).toBe("my-tool");
    expect(customCommandId("My Tool!", [first])).toBe("my-tool-2");
    expect(customCommandId("my tool", ["my-tool", "my-tool-2"])).toBe("my-tool-3");
    expect(customCommandId("!!!", [])).toBe("command");
  });
});

describe("keyboard outside macOS", () => {
  const key = (code: string, k: string, mods: Partial<Record<"ctrl" | "meta" | "shift" | "alt", boolean>> = {}) => ({
    ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, altKey: !!mods.alt, code, key: k,
  });
  it.each([
    [key("Tab", "Tab", {ctrl: true}), "session:next"],
    [key("Tab", "Tab", {ctrl: true, shift: true}), "session:prev"],
    [key("Tab", "Tab", {ctrl: true, alt: true}), null],
    [key("PageDown", "PageDown", {ctrl: true}), "session:next"],
    [key("PageUp", "PageUp", {ctrl: true}), "session:prev"],
    [key("PageUp", "PageUp", {ctrl: true, shift: true}), null],
    [key("Comma", "<", {ctrl: true, shift: true}), "session:settings"],
    [key("BracketRight", "}", {ctrl: true, shift: true}), "session:next"],
    [key("BracketLeft", "{", {ctrl: true, shift: true}), "session:prev"],
    [key("Digit4", "$", {ctrl: true, shift: true}), "session:goto:4"],
    [key("Digit4", "$", {ctrl: true, shift: true, alt: true}), null],
    // Control alone and Alt belong to the terminal's program.
    ...["KeyC", "KeyA", "KeyW", "KeyO", "KeyB", "KeyT", "KeyQ", "Comma", "Digit1", "Digit9"].flatMap((code) =>
      [{ctrl: true}, {ctrl: true, alt: true}, {alt: true}].map(
        (mods): [KeyLike, string | null] => [key(code, code.slice(-1).toLowerCase(), mods), null],
      ),
    ),
    [key("KeyT", "T", {ctrl: true, shift: true}), "session:new"],
    [key("KeyT", "T", {ctrl: true, shift: true, alt: true}), "session:shell"],
    [key("KeyT", "T", {ctrl: true, shift: true, meta: true}), null],
    [key("KeyW", "W", {ctrl: true, shift: true}), "session:close"],
    [key("KeyO", "O", {ctrl: true, shift: true}), "session:list"],
    [key("KeyB", "B", {ctrl: true, shift: true}), "session:sidebar"],
    // A layout whose physical key differs: the typed letter counts when the code says nothing.
    [key("", "T", {ctrl: true, shift: true}), "session:new"],
  ])("%j", (e, want) => {
    expect(keyToMenuId(e)).toBe(want);
  });
});

describe("shortcut texts", () => {
  it.each([
    ["⌘,", "Ctrl+Shift+,"],
    ["⌘⇧]", "Ctrl+Tab"],
    ["⌘⇧[", "Ctrl+Shift+Tab"],
    ["⌘1–9", "Ctrl+Shift+1–9"],
    ["⌘1 to ⌘9", "Ctrl+Shift+1 to Ctrl+Shift+9"],
    ["⌘T", "Ctrl+Shift+T"],
    ["⌥⌘T", "Ctrl+Shift+Alt+T"],
    ["⌘B", "Ctrl+Shift+B"],
    ["⌘W", "Ctrl+Shift+W"],
    ["⌘3", "Ctrl+Shift+3"],
  ])("%s reads %s outside Apple platforms", (symbols, want) => {
    expect(shortcutText(symbols, false)).toBe(want);
    expect(shortcutText(symbols, true)).toBe(symbols);
  });
  it("has a simpler form inside views", () => {
    expect(shortcutTextSimple("⌘S", false)).toBe("Ctrl+S");
    expect(shortcutTextSimple("⇧⌘S", false)).toBe("Ctrl+Shift+S");
  });
});

describe("texts of tabs", () => {
  it("shows the folder with ~, the kind, the state and the shortcut", () => {
    const wt = session("w", {worktree: {repo: "/Users/ann/code/app", path: "/x", branch: "tr/fix", base: "main"}});
    expect(tabTooltip(wt, new Set(), 0, null, false)).toBe(
      "~/code/app · branch tr/fix · Tallowreach agent · Ready · Ctrl+Shift+1",
    );
    const sh = session("s", {shell: true, agent: false, cwd: "/home/ann/x", status: "busy"});
    expect(tabTooltip(sh, new Set(), 9, null, false)).toBe("~/x · Shell · Running");
    expect(tildePath("/srv/data")).toBe("/srv/data");
  });
  it("reads pins in the apps' order, defaults for anything but an array", () => {
    expect(parsePins('["settings","projects","nope"]')).toEqual(["projects", "settings"]);
    expect(parsePins('{"a":1}')).toEqual(["files", "settings"]);
    expect(parsePins(null)).toEqual(["files", "settings"]);
    expect(parsePins("[]")).toEqual([]);
  });
});

describe("the files panel's place", () => {
  // Rows beside a sidebar of 260 px in windows of 800, 1,100, 1,400 and 1,600 px, and 1,600 px without it.
  it.each([
    {room: 540, stored: 760, maximized: false, session: true, place: {fill: true}},
    {room: 840, stored: 760, maximized: false, session: true, place: {fill: true}},
    {room: 1140, stored: 760, maximized: false, session: true, place: {fill: false, width: 460}},
    {room: 1340, stored: 760, maximized: false, session: true, place: {fill: false, width: 660}},
    {room: 1600, stored: 760, maximized: false, session: true, place: {fill: false, width: 760}},
    {room: 1600, stored: 760, maximized: true, session: true, place: {fill: true}},
    {room: 1000, stored: 400, maximized: false, session: true, place: {fill: false, width: 320}},
    {room: 840, stored: 760, maximized: false, session: false, place: {fill: false, width: 320}},
    {room: 1600, stored: 760, maximized: true, session: false, place: {fill: false, width: 760}},
  ])("in a row of $room px, stored $stored, maximized $maximized, a session $session: $place", (c) => {
    expect(filesPlace(c.stored, c.room, c.maximized, c.session)).toEqual(c.place);
  });

  it("never leaves the session less room than a terminal of 80 columns takes", () => {
    for (let room = 0; room <= 2400; room += 10) {
      const place = filesPlace(760, room, false, true);
      if (!place.fill) expect(room - place.width).toBeGreaterThanOrEqual(680);
    }
  });
});
