import type {CustomCommand, Engine, Session, Settings} from "../host/types";
import type {DefaultKind} from "./model";

export type View = "session" | "settings" | "projects";
export type SettingsTab = "general" | "knowledge" | "team" | "phone";
export type Kind = "agent" | "shell" | "engine" | "command" | "worktree";

export interface NewSession {
  cwd?: string | null;
  kind?: Kind;
  engine?: string;
  agent?: string | null;
  command?: string;
  // The tab the new one takes the place of: closed once the new one is open.
  replaces?: string;
}

// What the shell's parts may do and read.
export interface ShellApi {
  apple: boolean;
  sessions: Session[];
  settings: Settings | null;
  active: string | null;
  view: View;
  done: ReadonlySet<string>;
  defaultKind: DefaultKind;
  engineLabels: Map<string, string>;
  newSession(n?: NewSession): void;
  select(id: string): void;
  close(id: string): void;
  rename(id: string, title: string): void;
  reopen(id: string): void;
  setDefaultKind(k: DefaultKind): void;
  patchSettings(patch: Partial<Settings>): void;
  openSettings(tab: SettingsTab, sub?: string): void;
  setEngines(engines: Engine[]): void;
}

export function commandLabel(commands: CustomCommand[] | undefined, id: string | null | undefined): string | null {
  if (!id) return null;
  return commands?.find((c) => c.id === id)?.label ?? id;
}

// What New opens, as its tooltip says it.
export function newOpensText(api: Pick<ShellApi, "defaultKind" | "settings" | "engineLabels">): string {
  const k = api.defaultKind;
  if (k.kind === "shell") return "shell";
  if (k.kind === "command") return commandLabel(api.settings?.custom_commands, k.id) ?? k.id;
  if (k.kind === "engine") return `${api.engineLabels.get(k.id) ?? k.id} session`;
  return api.settings?.agent ? `${api.settings.agent} agent` : "Tallowreach agent";
}
