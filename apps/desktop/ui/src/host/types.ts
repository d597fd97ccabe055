// The host's records as the page reads them.

export type Status = "stopped" | "starting" | "ready" | "busy" | "waiting" | "exited";
export type Mode = "terminal" | "chat";
export type Theme = "system" | "light" | "dark";

export interface Worktree {
  repo: string;
  path: string;
  branch: string;
  base: string;
}

export interface Session {
  id: string;
  title: string;
  title_source: string;
  cwd: string;
  mode: Mode;
  status: Status;
  agent: boolean;
  shell: boolean;
  engine?: string | null;
  prompt?: unknown | null;
  worktree?: Worktree | null;
  claude_agent?: string | null;
  custom_command?: string | null;
}

export interface CustomCommand {
  id: string;
  label: string;
  command: string;
  cwd?: string | null;
}

export interface Settings {
  mode: Mode;
  theme: Theme;
  agent?: string | null;
  custom_commands: CustomCommand[];
  [key: string]: unknown;
}

export interface Engine {
  id: string;
  label: string;
  installed: boolean;
}

export interface AgentDef {
  name: string;
  description: string;
  source: string;
}

export interface HistoryEntry {
  id: string;
  title: string;
  cwd: string;
  preview?: string | null;
  engine?: string | null;
  open: boolean;
  status?: Status | null;
  last_active?: number | null;
  shell: boolean;
}

// One hit of the search inside past chats; start and len count characters of snippet.
export interface HistoryHit {
  id: string;
  title: string;
  cwd: string;
  engine?: string | null;
  last_active?: number | null;
  snippet: string;
  start: number;
  len: number;
  source: string; // "title", "prompt" or "reply"
}

// One session event, tagged by "type".
export type SessionEvent =
  | {type: "pty"; id: string; offset: number; data: string}
  | {type: "pty_reset"; id: string}
  | {type: "chat"; id: string; seq: number; item: unknown}
  | {type: "chat_update"; id: string; seq: number; item: unknown}
  | {type: "chat_reset"; id: string}
  | {type: "status"; id: string; status: Status; mode: Mode}
  | {type: "prompt"; id: string; prompt: unknown | null}
  | {type: "title"; id: string; title: string; title_source: string}
  | {type: "sessions_changed"}
  | {type: "files"; id: string}
  | {type: "notify"; [key: string]: unknown};
