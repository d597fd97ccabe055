// The set-up card's rows from the host's status, and the message of each action.

export interface SetupStatus {
  macos?: {name?: string; version?: string; minimum?: number; supported?: boolean};
  claude?: {found?: boolean; path?: string; version?: string | null};
  kiro?: {found?: boolean; signed_in?: boolean; path?: string; version?: string | null};
  chrome?: {found?: boolean; name?: string};
  docker?: {found?: boolean; running?: boolean};
  memory_graph?: {up?: boolean; off?: boolean};
  tr?: {bundled?: boolean; on_path?: boolean; names?: string[]};
}

export type Mark = "ok" | "missing" | "optional";
export type Action = "install" | "chrome" | "docker" | "link";

export interface Row {
  label: string;
  hint: string;
  mark: Mark;
  text: string;
  action?: Action;
}

export const kiroAddress = "https://kiro.dev/docs/cli/";
export const chromeAddress = "https://www.google.com/chrome/";
export const dockerAddress = "https://docs.docker.com/engine/install/";

export function rows(s: SetupStatus): Row[] {
  const out: Row[] = [];
  const system = s.macos ?? {};
  if (system.name && system.name !== "macOS") {
    // Another system than macOS: its own row.
    out.push({
      label: system.name,
      hint: "The system Tallowreach runs on.",
      mark: "ok",
      text: [system.name, system.version].filter(Boolean).join(" "),
    });
  } else {
    out.push({
      label: "macOS",
      hint: `Tallowreach and Claude Code need macOS ${system.minimum ?? 13} or later.`,
      mark: system.supported ? "ok" : "missing",
      text: system.supported ? `macOS ${system.version ?? ""}` : `macOS ${system.version ?? ""}: please update`,
    });
  }
  const claude = s.claude ?? {};
  out.push(
    claude.found
      ? {label: "Claude Code", hint: claude.path ?? "", mark: "ok", text: claude.version || "Installed"}
      : {
          label: "Claude Code",
          hint:
            claude.path ??
            "Tallowreach runs Claude Code. Install it with Anthropic's installer, then sign in with your own Claude account in a new session.",
          mark: "missing",
          text: "Not installed",
          action: "install",
        },
  );
  const kiro = s.kiro;
  if (kiro?.found && kiro.signed_in)
    out.push({label: "Kiro CLI", hint: kiro.path ?? "", mark: "ok", text: kiro.version || "Installed"});
  else if (kiro?.found)
    out.push({label: "Kiro CLI", hint: "Sign in once in a terminal: kiro-cli login", mark: "missing", text: "Not signed in"});
  else
    out.push({
      label: "Kiro CLI",
      hint: `Optional: tabs can run Kiro instead of Claude Code. Install it from ${kiroAddress}`,
      mark: "optional",
      text: "Not installed",
    });
  out.push(
    s.chrome?.found
      ? {label: s.chrome.name ?? "Google Chrome", hint: "For web tests.", mark: "ok", text: "Installed"}
      : {label: "Google Chrome", hint: "For web tests.", mark: "optional", text: "Not installed", action: "chrome"},
  );
  const graph = s.memory_graph ?? {};
  const docker = s.docker ?? {};
  const memory: Row = {
    label: "Learning memory",
    hint: "Remembers what worked across sessions. The memory graph runs in Docker; without it, learnings are kept locally.",
    mark: "optional",
    text: "Local only",
  };
  if (graph.up) Object.assign(memory, {mark: "ok", text: "Running"});
  else if (graph.off) memory.text = "Turned off";
  else if (docker.found && docker.running) memory.text = "Starting…";
  else if (docker.found) memory.text = "Docker isn't running";
  if (!docker.found && !graph.off) memory.action = "docker";
  out.push(memory);
  if (s.tr?.bundled) {
    // The names a terminal finds the tool under; without `tr` itself it is called as "tallowreach tr …".
    const names = s.tr.names ?? [];
    out.push(
      names.length > 0
        ? {
            label: "tr command",
            hint: names.includes("tr") ? "Use Tallowreach from a terminal." : 'Use Tallowreach from a terminal as "tallowreach tr …".',
            mark: "ok",
            text: `On your PATH as ${names.join(" and ")}`,
          }
        : {label: "tr command", hint: "Use Tallowreach from a terminal.", mark: "optional", text: "Not linked", action: "link"},
    );
  }
  return out;
}

// What "Install Claude Code" did, in one line, from the version the status reads afterwards
// ("2.1.328 (Claude Code)").
export function installMessage(version: string | null | undefined): string {
  const number = /\d+(?:\.\d+)+/.exec(version ?? "")?.[0];
  return `Claude Code ${number ? `${number} ` : ""}installed. Open a new session to sign in.`;
}

// A failed install: the host says why in the error's first line, the installer's log follows.
export function installFailure(error: string): {line: string; log: string} {
  const at = error.indexOf("\n");
  return at < 0 ? {line: error, log: ""} : {line: error.slice(0, at), log: error.slice(at + 1)};
}

export function linkMessage(r: {added?: boolean; link: string; dir_on_path?: boolean}): string {
  if (r.added) return `Added ${r.link} to your PATH. Open a new terminal and call the tool as "tallowreach tr …".`;
  if (r.dir_on_path) return `Linked ${r.link}. In a new terminal, call the tool as "tallowreach tr …".`;
  return `Linked ${r.link}. Add ~/.local/bin to your PATH to call the tool as "tallowreach tr …" in a terminal.`;
}

// The no-agent bar shows when neither Claude Code nor Kiro CLI is found.
export const noAgent = (s: SetupStatus) => !s.claude?.found && !s.kiro?.found;
