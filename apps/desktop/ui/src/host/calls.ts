// The one call layer: every host command, session command, action and library
// command the page uses. Views call these and nothing else.
import {invoke, insideShell, pageEnv, postAction} from "./core";
import type {AgentDef, CustomCommand, Engine, HistoryEntry, HistoryHit, Session, Settings} from "./types";

export type Args = Record<string, unknown>;

// What leaves the machine: whether usage is counted now, the collection service config.toml names, whether
// DO_NOT_TRACK stops it, and whether config.toml sets an update source.
export interface Privacy {
  usage_counts: boolean;
  service: string | null;
  do_not_track: boolean;
  updates: boolean;
}

export function hostCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  return invoke<T>(name, args);
}

export function sessionCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  return invoke<T>("session", {name, args});
}

// An action of the action API: through the host inside the shell, else over
// `tr serve`'s HTTP API on the page's own origin.
export function action<T = unknown>(name: string, args: Args = {}): Promise<T> {
  if (insideShell()) return invoke<T>("api", {name, args});
  return postAction(pageEnv(), name, args) as Promise<T>;
}

export function teamAction<T = unknown>(name: string, args: Args = {}): Promise<T> {
  return invoke<T>("api", {name, args});
}

export function libraryCommand<T = unknown>(name: string, args: Args = {}): Promise<T> {
  return invoke<T>("team", {name, args});
}

// Session commands.
export const session = {
  list: () => sessionCommand<{sessions: Session[]; settings: Settings; active: string | null}>("list"),
  createWorktree: (cwd: string | null) => sessionCommand<{session: Session}>("create_worktree", {cwd}),
  createShell: (cwd: string | null) => sessionCommand<{session: Session}>("create_shell", {cwd}),
  createEngine: (engine: string, cwd: string | null) =>
    sessionCommand<{session: Session}>("create_engine", {engine, cwd}),
  createCommand: (id: string, cwd: string | null) => sessionCommand<{session: Session}>("create_command", {id, cwd}),
  createAgent: (cwd: string | null, agent: string | null) =>
    sessionCommand<{session: Session}>("create_agent", {cwd, agent}),
  engines: () => sessionCommand<{engines: Engine[]}>("engines"),
  agents: () => sessionCommand<{agents: AgentDef[]}>("agents"),
  setActive: (id: string | null) => sessionCommand("set_active", {id}).catch(() => undefined),
  ensure: (id: string) => sessionCommand("ensure", {id}),
  close: (id: string) => sessionCommand("close", {id}),
  rename: (id: string, title: string) => sessionCommand("rename", {id, title}),
  restart: (id: string) => sessionCommand("restart", {id}),
  reopen: (id: string) => sessionCommand<{session: Session}>("reopen", {id}),
  forget: (id: string) => sessionCommand("forget", {id}),
  history: () => sessionCommand<{entries: HistoryEntry[]}>("history"),
  historySearch: (query: string, limit = 30) =>
    sessionCommand<{hits: HistoryHit[]; truncated: boolean}>("history_search", {query, limit}),
  setSettings: (settings: Settings) =>
    sessionCommand<{settings: Settings; sessions: Session[]}>("set_settings", {settings}),
  write: (id: string, data: string) => sessionCommand("write", {id, data}),
  resize: (id: string, cols: number, rows: number) => sessionCommand("resize", {id, cols, rows}),
  ptySnapshot: (id: string) => sessionCommand<{data: string; offset: number}>("pty_snapshot", {id}),
  ptyScreen: (id: string) => sessionCommand<{text: string; cols: number}>("pty_screen", {id}),
  chatLog: (id: string, full = false) => sessionCommand("chat_log", full ? {id, full: true} : {id}),
  send: (id: string, text: string) => sessionCommand("send", {id, text}),
  interrupt: (id: string) => sessionCommand("interrupt", {id}),
  answer: (id: string, key: string) => sessionCommand("answer", {id, key}),
  respond: (id: string, request_id: string, decision: "allow" | "allow_session" | "deny") =>
    sessionCommand("respond", {id, request_id, decision}),
  permissions: (cwd: string | null = null) => sessionCommand("permissions", {cwd}),
  revokeTrust: (cwd: string, signature: string) => sessionCommand("revoke_trust", {cwd, signature}),
  files: (id: string) => sessionCommand("files", {id}),
  fileView: (id: string, path: string) => sessionCommand("file_view", {id, path}),
  fileVersion: (id: string, path: string) => sessionCommand("file_version", {id, path}),
  fileSearch: (id: string, query: string, contents: boolean, caseSensitive: boolean, regex: boolean) =>
    sessionCommand("file_search", {id, query, contents, case: caseSensitive, regex}),
  fileSave: (id: string, path: string, text: string, base: string | null, force: boolean) =>
    sessionCommand("file_save", {id, path, text, base, force}),
  fileCreate: (id: string, path: string, dir: boolean) => sessionCommand("file_create", {id, path, dir}),
  fileRename: (id: string, from: string, to: string) => sessionCommand("file_rename", {id, from, to}),
  fileDelete: (id: string, paths: string[], permanent: boolean) =>
    sessionCommand("file_delete", {id, paths, permanent}),
  fileUpload: (id: string, path: string, data: string, on_conflict: string | null) =>
    sessionCommand("file_upload", {id, path, data, on_conflict}),
  fileImport: (id: string, dir: string, sources: string[], on_conflict: string | null) =>
    sessionCommand("file_import", {id, dir, sources, on_conflict}),
};

// The phone host's own commands, on the session channel; the host forwards every other call to the chosen computer.
export const phone = {
  status: () => sessionCommand("phone_status"),
  pair: (code: string) => sessionCommand("pair", {code}),
  selectMac: (id: string) => sessionCommand("select_mac", {id}),
  link: () => sessionCommand("link"),
  visible: (on: boolean) => sessionCommand("visible", {on}),
  resume: () => sessionCommand("resume"),
  connect: () => sessionCommand("connect"),
};

// The computer's shared browser as a phone reaches it: session-channel calls that the phone host forwards.
export const phoneBrowser = {
  browse: (a: {action: string; [key: string]: unknown}) => sessionCommand("browse", a),
  replay: () => sessionCommand<{events: unknown[]}>("microbrowser_replay"),
};

// Actions (goals, tasks, patterns, device sync).
export const actions = {
  status: () => action("status"),
  today: (count = 20) => action("today", {count}),
  goals: (includeDone = false) => action("goals", {include_done: includeDone, include_archived: includeDone}),
  addGoal: (text: string) => action("add_goal", {text}),
  addTask: (goal_id: string, title: string, criteria: string[] = []) => action("add_task", {goal_id, title, criteria}),
  setGoalStatus: (goal_id: string, status: string) => action("set_goal_status", {goal_id, status}),
  planGoal: (goal_id: string) => action("plan_goal", {goal_id}),
  completeTask: (task_id: string, result: string, notes = "") => action("complete_task", {task_id, result, notes}),
  updateTask: (task_id: string, changes: Args) => action("update_task", {...changes, task_id}),
  taskHistory: (task_id: string) => action("task_history", {task_id}),
  setStatus: (task_id: string, status: string) => action("set_status", {task_id, status}),
  patterns: (statuses: string[] = ["pending", "approved"]) => action("patterns", {statuses}),
  patternAction: (id: string, act: string) => action("pattern_action", {id, action: act}),
  editPattern: (id: string, changes: Args) => action("edit_pattern", {...changes, id}),
  testRuns: (count = 20) => action("test_runs", {count}),
  screenshot: (path: string) => action<{data_url: string}>("screenshot", {path}),
  syncStatus: () => action("sync_status"),
  syncInvite: (web: string | null) => action("sync_invite", {web}),
  syncRevoke: (id: string) => action("sync_revoke", {id}),
  syncJoin: (code: string) => action("sync_join", {code}),
  syncNow: () => action("sync_now"),
};

// Team actions.
export const teams = {
  list: () => teamAction("teams_list"),
  create: (name: string, member_name: string) => teamAction("teams_create", {name, member_name}),
  invite: (team: string, role: string) => teamAction("teams_invite", {team, role}),
  join: (link: string, member_name: string) => teamAction("teams_join", {link, member_name}),
  remove: (team: string, member: string) => teamAction("teams_remove", {team, member}),
  role: (team: string, member: string, role: string) => teamAction("teams_role", {team, member, role}),
  leave: (team: string) => teamAction("teams_leave", {team}),
  forget: (team: string) => teamAction("teams_forget", {team}),
  backupSet: (team: string, dir: string | null) => teamAction("teams_backup_set", {team, dir}),
  backupNow: (team: string) => teamAction("teams_backup_now", {team}),
  recoveryKey: (team: string) => teamAction("teams_recovery_key", {team}),
  restore: (path: string, key: string, member_name: string) => teamAction("teams_restore", {path, key, member_name}),
  sync: (team?: string) => teamAction("teams_sync", team === undefined ? {} : {team}),
};

// Library commands.
const orNull = (s: string | null | undefined) => (s ? s : null);
export const library = {
  list: () => libraryCommand("library_list"),
  add: (path: string | null, id: string | null, title: string | null, team: string | null) =>
    libraryCommand("library_add", {path: orNull(path), id: orNull(id), title: orNull(title), team: orNull(team)}),
  search: (query: string, limit = 10) => libraryCommand("library_search", {query, limit}),
  read: (collection: string, path: string, start_line: number) => libraryCommand("library_read", {collection, path, start_line}),
  remove: (id: string) => libraryCommand("library_remove", {id}),
};

// The other host commands.
export const commands = {
  usage: () => hostCommand("usage"),
  knowledge: () => hostCommand("knowledge"),
  memorySettings: () => hostCommand("memory_settings"),
  memorySet: (name: string, value: unknown) => hostCommand("memory_set", {name, value}),
  scheduleList: () => hostCommand("schedule_list"),
  scheduleAdd: (s: {
    prompt: string;
    cwd: string;
    start_at: string | null;
    idle_minutes: number;
    repeat: string;
    time_of_day: string | null;
  }) => hostCommand("schedule_add", s),
  scheduleCancel: (id: string) => hostCommand("schedule_cancel", {id}),
  scheduleSettings: () => hostCommand("schedule_settings"),
  scheduleSettingsSave: (settings: unknown) => hostCommand("schedule_settings_save", {settings}),
  setupStatus: (claudePath: string | null) => hostCommand("setup_status", {claudePath}),
  setupInstallClaude: () => hostCommand<string>("setup_install_claude"),
  setupLinkTr: () => hostCommand("setup_link_tr"),
  telemetryPanel: (panel: string) => hostCommand("telemetry_panel", {panel}).catch(() => undefined),
  privacy: () => hostCommand<Privacy>("privacy"),
  privacySet: (usageCounts: boolean) => hostCommand<Privacy>("privacy_set", {usage_counts: usageCounts}),
  microbrowserBrowse: (args: {action: string; [key: string]: unknown}) => hostCommand("microbrowser_browse", {args}),
  microbrowserReplay: () => hostCommand<{events: unknown[]}>("microbrowser_replay"),
  microbrowserPopout: () => hostCommand("microbrowser_popout"),
  microbrowserDock: () => hostCommand("microbrowser_dock"),
};

// Shell facilities.
export const shell = {
  setTheme: (theme: "light" | "dark" | null) => hostCommand("plugin:window|set_theme", {value: theme}),
  setFullscreen: (value: boolean) => hostCommand("plugin:window|set_fullscreen", {value}),
  appVersion: () => hostCommand<string>("plugin:app|version"),
  openUrl: (url: string) => hostCommand("plugin:opener|open_url", {url}),
  reveal: (path: string) => hostCommand("plugin:opener|reveal_item_in_dir", {paths: [path]}),
  restart: () => hostCommand("plugin:process|restart"),
  notificationsAllowed: () => hostCommand<boolean>("plugin:notification|is_permission_granted"),
  requestNotifications: () => hostCommand("plugin:notification|request_permission"),
  updateCheck: <T>() => hostCommand<T | null>("plugin:updater|check", {}),
  // Progress comes as "updater-download" events carrying `onEvent` as their id.
  updateInstall: (rid: number, onEvent: number) => hostCommand("plugin:updater|download_and_install", {rid, onEvent}),
};

export type {CustomCommand};
