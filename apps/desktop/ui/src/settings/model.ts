// The settings views' rules without the views.
import type {Settings} from "../host/types";

export const kRequired = 500;

export interface GradeStats {
  answered: number;
  would_save: number;
  false_allows: number;
  auto_allowed: number;
}

// The Track record hint of a grade.
export function readiness(grade: string, stats: GradeStats | null | undefined): string {
  if (grade === "G4" || grade === "G5") return "Always asks";
  if (!stats || stats.answered === 0) return "No answers yet";
  const allowed = grade === "G3" ? 0 : Math.floor(stats.answered / 100);
  if (stats.false_allows > allowed) return `${stats.false_allows} wrong guesses: keep asking`;
  if (stats.answered < kRequired) return `${stats.answered} of ${kRequired} answers`;
  return "Ready";
}

// A text input's value as stored: null when blank, else exactly as typed.
export const textValue = (input: string): string | null => (input.trim() === "" ? null : input);

// Keys saved the moment they change; the others wait for Save.
export const kAtOnce = ["theme", "mode", "keep_awake", "open_at_login", "permissions", "phone_web_url"] as const;

export function needsSave(working: Settings, current: Settings): boolean {
  const strip = (s: Settings) => {
    const o: Record<string, unknown> = {...s};
    for (const k of kAtOnce) delete o[k];
    return JSON.stringify(Object.keys(o).sort().map((k) => [k, o[k] ?? null]));
  };
  return strip(working) !== strip(current);
}

// Discard: the shell's settings, with the working copy's at-once keys kept.
export function discarded(working: Settings, current: Settings): Settings {
  return {
    ...current,
    theme: working.theme,
    keep_awake: working.keep_awake,
    open_at_login: working.open_at_login,
    mode: working.mode,
  };
}

export const kGrades: [string, string][] = [
  ["G0", "G0 · reads"],
  ["G1", "G1 · project edits"],
  ["G2", "G2 · local commands"],
  ["G3", "G3 · network, unknown"],
  ["G4", "G4 · beyond the project"],
  ["G5", "G5 · destructive"],
];

export const kPolicies: {value: string; label: string; hint: string; danger?: boolean}[] = [
  {value: "shadow", label: "Shadow", hint: "Tallowreach grades every request and keeps score, but you're asked as before."},
  {value: "careful", label: "Careful", hint: "Only reads inside the project go ahead without asking."},
  {
    value: "balanced",
    label: "Balanced",
    hint: "Reads and project edits go ahead; local commands once you've approved them 3 times. Pushes, deploys and anything destructive always ask.",
  },
  {
    value: "autonomous",
    label: "Autonomous",
    hint: "Also network installs you've approved 5 times. Other coding agents run in a sandbox (Linux with bubblewrap) that only lets them write inside the project; Claude tabs stay Balanced.",
  },
  {
    value: "yolo",
    label: "YOLO",
    danger: true,
    hint: "Never asks. Every agent runs every command and edit without approval, including deletes, pushes and anything outside the project, with no sandbox. Claude asks you once to accept its own Bypass Permissions warning. Use it only in a project you can afford to lose.",
  },
];

// Why usage counts cannot be switched on here, or null when the switch decides.
export function usageCountsOff(p: {service: string | null; do_not_track: boolean}): string | null {
  if (!p.service) return "Off: no collection service is set in config.toml";
  if (p.do_not_track) return "Off: DO_NOT_TRACK is set";
  return null;
}

export const kPackageUpdates = "The package manager that installed Tallowreach updates it; no update source is set in config.toml.";

export const kEvents: [string, string][] = [
  ["app_opened", "Tallowreach was opened."],
  ["learning_recorded", "A learning was saved, and its kind (worked, failed, decision, environment, note or procedure)."],
  ["recall_served", "How many learnings were given to an agent, as a range (none, 1–5, 6–20, 21 or more)."],
  ["research_reused", "A stored research answer was used in place of a web search."],
  ["microbrowser_run", "A browser test finished, and whether it passed."],
  ["panel_viewed", "Settings, Memory or Team was opened."],
  ["session_started", "A coding-agent session was started."],
  ["turn_finished", "An agent finished a turn (done), or its session closed in the middle of one (exited)."],
  ["learning_flagged", "A learning was marked wrong after an agent checked it."],
  ["team_created", "A team was created on this computer."],
  ["team_joined", "This computer joined a team with an invite."],
];
