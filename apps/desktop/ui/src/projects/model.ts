// Projects (goals with their tasks) as the projects panel shows them.

export type TaskStatus = "todo" | "in_progress" | "blocked" | "done" | "cancelled";
export type GoalStatus = "open" | "planned" | "done" | "archived";

export interface Criterion {
  text: string;
  met?: boolean | null;
}

export interface Goal {
  id: string;
  title: string;
  description: string;
  status: GoalStatus;
}

export interface Task {
  id: string;
  goal_id?: string;
  title: string;
  description: string;
  status: TaskStatus;
  parent_id?: string | null;
  criteria?: Criterion[];
  updated_at?: string;
}

export interface Project {
  goal: Goal;
  tasks: Task[];
}

export interface Attempt {
  outcome: "pass" | "fail";
  notes: string;
  created_at: string;
}

export const taskStatusLabel: Record<TaskStatus, string> = {
  todo: "To do",
  in_progress: "In progress",
  blocked: "Blocked",
  done: "Done",
  cancelled: "Cancelled",
};

export const goalStatusLabel: Record<GoalStatus, string> = {
  open: "Open",
  planned: "In progress",
  done: "Done",
  archived: "Archived",
};

export function taskLabel(status: string): string {
  return taskStatusLabel[status as TaskStatus] ?? status;
}

export function goalLabel(status: string): string {
  return goalStatusLabel[status as GoalStatus] ?? status;
}

export function finished(goal: Goal): boolean {
  return goal.status === "done" || goal.status === "archived";
}

export interface Progress {
  done: number;
  total: number;
  blocked: number;
  percent: number;
}

// Over the tasks that are not cancelled.
export function progress(tasks: Task[]): Progress {
  const counted = tasks.filter((t) => t.status !== "cancelled");
  const done = counted.filter((t) => t.status === "done").length;
  const blocked = counted.filter((t) => t.status === "blocked").length;
  const total = counted.length;
  return {done, total, blocked, percent: total === 0 ? 0 : Math.round((done / total) * 100)};
}

export function progressText(p: Progress): string {
  if (p.total === 0) return "No tasks yet";
  return `${p.done} of ${p.total} done` + (p.blocked > 0 ? ` · ${p.blocked} blocked` : "");
}

export interface TaskGroup {
  status: TaskStatus;
  label: string;
  // Top-level tasks of this status, each with its subtasks whatever their status.
  items: Array<{task: Task; subtasks: Task[]}>;
}

const kGroupOrder: TaskStatus[] = ["in_progress", "todo", "blocked", "done"];

// The non-empty groups in their order; cancelled tasks are left out, and so
// are the subtasks of a cancelled parent. A task whose parent is not in the
// list counts as top-level, so that none goes missing.
export function groupTasks(tasks: Task[]): TaskGroup[] {
  const shown = tasks.filter((t) => t.status !== "cancelled");
  const all = new Set(tasks.map((t) => t.id));
  const isSub = (t: Task) => !!t.parent_id && all.has(t.parent_id);
  const top = shown.filter((t) => !isSub(t));
  const groups: TaskGroup[] = [];
  for (const status of kGroupOrder) {
    const items = top
      .filter((t) => t.status === status)
      .map((task) => ({task, subtasks: shown.filter((s) => s.parent_id === task.id)}));
    if (items.length) groups.push({status, label: taskStatusLabel[status], items});
  }
  return groups;
}

export function groupHeading(g: TaskGroup): string {
  return `${g.label} · ${g.items.length}`;
}

// "1 check: a" or "{n} checks: a; b"; null without criteria.
export function checksText(criteria: Criterion[] | undefined): string | null {
  const texts = (criteria ?? []).map((c) => c.text);
  if (texts.length === 0) return null;
  return `${texts.length === 1 ? "1 check" : `${texts.length} checks`}: ${texts.join("; ")}`;
}

// The first two lines of a description, for a closed task row.
export function firstLines(description: string, n = 2): string {
  return description.split(/\r?\n/).slice(0, n).join("\n");
}

export function attemptLabel(outcome: string): string {
  return outcome === "pass" ? "Passed" : "Failed";
}

// The prompt that continues a task in a session.
export function resumePrompt(task: Task, attempts: Attempt[]): string {
  const lines = [`Continue this task: ${task.title}`, `Status: ${taskLabel(task.status)}`];
  const context = task.description.trim();
  if (context) lines.push("", "Context:", context);
  const criteria = task.criteria ?? [];
  if (criteria.length) lines.push("", "Done when:", ...criteria.map((c) => `- ${c.text}`));
  const noted = attempts.filter((a) => a.notes.trim() !== "");
  if (noted.length) lines.push("", "Tried so far:", ...noted.map((a) => `- ${attemptLabel(a.outcome)}: ${a.notes.trim()}`));
  lines.push("", `When you finish or stop, update the task's context (task id ${task.id}) so it can be resumed.`);
  return lines.join("\n");
}

// The text of add_goal for a new project: the name, and the description on the next line when there is one.
export function createProjectText(name: string, description: string): string {
  const title = name.trim();
  const about = description.trim();
  return about ? `${title}\n${about}` : title;
}

// Where the last project list is kept: per paired Mac, or "local".
export function cacheKey(mac: string | null): string {
  return `tr.projects.last:${mac ? mac : "local"}`;
}
