import {useCallback, useEffect, useRef, useState} from "react";
import {actions} from "../host/calls";
import {errorText} from "../host/core";
import {read as readKey, readJson, writeJson} from "../host/storage";
import {copyText} from "../shell/clipboard";
import {
  attemptLabel,
  cacheKey,
  checksText,
  createProjectText,
  finished,
  firstLines,
  goalLabel,
  groupHeading,
  groupTasks,
  progress,
  progressText,
  resumePrompt,
} from "./model";
import type {Attempt, Goal, Project, Task} from "./model";
import "./projects.css";

const kPollMs = 15000;
const kCopiedMs = 1600;

// Runs one change: the action, then a fresh read; false when it failed (the error is shown).
type Step = <T>(run: () => Promise<T>) => Promise<{ok: true; value: T} | {ok: false}>;

export function ProjectsPanel() {
  const [key] = useState(() => cacheKey(readKey("tr.pwa.mac")));
  const [showFinished, setShowFinished] = useState(false);
  const [projects, setProjects] = useState<Project[] | null>(() => {
    const cached = readJson<unknown>(key, null);
    return Array.isArray(cached) ? (cached as Project[]) : null;
  });
  const [error, setError] = useState<string | null>(null);
  const [openId, setOpenId] = useState<string | null>(null);

  // Reads answered after the flag changed are dropped.
  const generation = useRef(0);
  const flag = useRef(showFinished);
  flag.current = showFinished;

  const reload = useCallback(async () => {
    const mine = generation.current;
    const includeDone = flag.current;
    try {
      const r = (await actions.goals(includeDone)) as {goals?: Project[]};
      if (mine !== generation.current) return;
      const list = r.goals ?? [];
      setProjects(list);
      setError(null);
      if (!includeDone) writeJson(key, list);
    } catch (e) {
      if (mine === generation.current) setError(errorText(e));
    }
  }, [key]);

  useEffect(() => {
    generation.current++;
    void reload();
    const timer = setInterval(() => void reload(), kPollMs);
    return () => {
      clearInterval(timer);
      generation.current++;
    };
  }, [showFinished, reload]);

  const step: Step = useCallback(
    async (run) => {
      try {
        const value = await run();
        await reload();
        return {ok: true, value};
      } catch (e) {
        setError(errorText(e));
        return {ok: false};
      }
    },
    [reload],
  );

  const open = openId ? projects?.find((p) => p.goal.id === openId) : undefined;

  return (
    <section className="projects" aria-label="Projects">
      {error && (
        <div className="projects-error" role="alert">
          {error}
        </div>
      )}
      {open ? (
        <ProjectView project={open} step={step} onBack={() => setOpenId(null)} />
      ) : (
        <ProjectList
          projects={projects}
          step={step}
          showFinished={showFinished}
          onShowFinished={setShowFinished}
          onOpen={setOpenId}
        />
      )}
    </section>
  );
}

function ProgressBar({percent}: {percent: number}) {
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
      <div className="progress-fill" style={{width: `${percent}%`}} />
    </div>
  );
}

function ProjectList({
  projects,
  step,
  showFinished,
  onShowFinished,
  onOpen,
}: {
  projects: Project[] | null;
  step: Step;
  showFinished: boolean;
  onShowFinished: (on: boolean) => void;
  onOpen: (id: string) => void;
}) {
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [busy, setBusy] = useState(false);

  const create = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    const r = await step(() => actions.addGoal(createProjectText(name, description)) as Promise<{goal: Goal}>);
    setBusy(false);
    if (!r.ok) return;
    setName("");
    setDescription("");
    setFormOpen(false);
    onOpen(r.value.goal.id);
  };

  return (
    <>
      <header className="projects-head">
        <div>
          <h2>Projects</h2>
          <p className="muted">Track each project's tasks. Agents can pick them up and mark them done too.</p>
        </div>
        <button type="button" className="primary" aria-expanded={formOpen} onClick={() => setFormOpen((o) => !o)}>
          New project
        </button>
      </header>
      {formOpen && (
        <form
          className="project-form"
          aria-label="New project"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <input
            autoFocus
            aria-label="Project name"
            placeholder="Project name, e.g. Launch the website"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <textarea
            rows={2}
            aria-label="Description"
            placeholder="What done looks like (optional)"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
          <div className="project-form-actions">
            <button type="button" onClick={() => setFormOpen(false)}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={!name.trim() || busy}>
              Create project
            </button>
          </div>
        </form>
      )}
      {projects === null ? (
        <p className="muted">Loading projects…</p>
      ) : projects.length === 0 && !formOpen ? (
        <div className="projects-empty">
          <h3>No projects yet</h3>
          <p className="muted">
            Start one for anything with more than a few steps, then add its tasks or have the agent plan them.
          </p>
        </div>
      ) : (
        <ul className="project-cards">
          {projects.map((p) => {
            const pr = progress(p.tasks);
            return (
              <li key={p.goal.id}>
                <button type="button" className="project-card" onClick={() => onOpen(p.goal.id)}>
                  <span className="project-card-top">
                    <span className="project-title">{p.goal.title}</span>
                    <span className="badge">{goalLabel(p.goal.status)}</span>
                  </span>
                  <ProgressBar percent={pr.percent} />
                  <span className="muted small">{progressText(pr)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <label className="show-finished">
        <input type="checkbox" checked={showFinished} onChange={(e) => onShowFinished(e.target.checked)} />
        Show finished and archived projects
      </label>
    </>
  );
}

function ProjectView({project, step, onBack}: {project: Project; step: Step; onBack: () => void}) {
  const {goal, tasks} = project;
  const pr = progress(tasks);
  const [planningNow, setPlanning] = useState(false);
  const [title, setTitle] = useState("");
  const [busy, setBusy] = useState(false);
  // Kept here, so that details stay open when their task moves to another group.
  const [opened, setOpened] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (id: string) =>
    setOpened((now) => {
      const next = new Set(now);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const setStatus = async (status: string) => {
    setBusy(true);
    const r = await step(() => actions.setGoalStatus(goal.id, status));
    setBusy(false);
    if (r.ok && status !== "open") onBack();
  };

  const plan = async () => {
    setPlanning(true);
    await step(() => actions.planGoal(goal.id));
    setPlanning(false);
  };

  const addTask = async () => {
    const t = title.trim();
    if (!t) return;
    const r = await step(() => actions.addTask(goal.id, t, []));
    if (r.ok) setTitle("");
  };

  return (
    <div className="project-view">
      <button type="button" className="back" onClick={onBack}>
        All projects
      </button>
      <h2>{goal.title}</h2>
      {goal.description && <p className="project-description">{goal.description}</p>}
      <ProgressBar percent={pr.percent} />
      <p className="muted small">{progressText(pr)}</p>
      <div className="project-actions">
        {tasks.length === 0 && (
          <button type="button" className="primary" disabled={planningNow} onClick={() => void plan()}>
            {planningNow ? "Planning…" : "Plan the tasks with the agent"}
          </button>
        )}
        {finished(goal) ? (
          <button type="button" disabled={busy} onClick={() => void setStatus("open")}>
            Reopen
          </button>
        ) : (
          <>
            <button type="button" disabled={busy} onClick={() => void setStatus("done")}>
              Mark project done
            </button>
            <button type="button" disabled={busy} onClick={() => void setStatus("archived")}>
              Archive
            </button>
          </>
        )}
      </div>
      <form
        className="add-task"
        onSubmit={(e) => {
          e.preventDefault();
          void addTask();
        }}
      >
        <input aria-label="Add a task" placeholder="Add a task" value={title} onChange={(e) => setTitle(e.target.value)} />
        <button type="submit" disabled={!title.trim()}>
          Add
        </button>
      </form>
      {groupTasks(tasks).map((g) => (
        <section key={g.status} className="task-group" aria-label={g.label}>
          <h3>{groupHeading(g)}</h3>
          <ul>
            {g.items.map(({task, subtasks}) => (
              <li key={task.id}>
                <TaskRow task={task} step={step} open={opened.has(task.id)} onToggle={toggle} />
                {subtasks.length > 0 && (
                  <ul className="subtasks">
                    {subtasks.map((s) => (
                      <li key={s.id}>
                        <TaskRow task={s} step={step} open={opened.has(s.id)} onToggle={toggle} />
                      </li>
                    ))}
                  </ul>
                )}
              </li>
            ))}
          </ul>
        </section>
      ))}
    </div>
  );
}

const kChoices: Array<[string, string]> = [
  ["todo", "To do"],
  ["in_progress", "In progress"],
  ["blocked", "Blocked"],
  ["cancelled", "Cancelled"],
];

function TaskRow({task, step, open, onToggle}: {task: Task; step: Step; open: boolean; onToggle: (id: string) => void}) {
  const done = task.status === "done";
  const checks = checksText(task.criteria);
  // One change of a row at a time: a second press while one runs would record a second attempt.
  const running = useRef(false);
  const [pending, setPending] = useState(false);
  const change = async (run: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setPending(true);
    await step(run);
    running.current = false;
    setPending(false);
  };
  const description = firstLines(task.description);
  return (
    <div className={`task-row${done ? " done" : ""}`}>
      <div className="task-line">
        <input
          type="checkbox"
          checked={done}
          disabled={done || pending}
          aria-label={done ? `${task.title} is done` : `Mark ${task.title} done`}
          onChange={() => void change(() => actions.completeTask(task.id, "pass", ""))}
        />
        <button type="button" className="task-title" aria-expanded={open} onClick={() => onToggle(task.id)}>
          {task.title}
        </button>
        {!done && (
          <select
            aria-label={`Status of ${task.title}`}
            value={task.status}
            disabled={pending}
            onChange={(e) => {
              const status = e.target.value;
              void change(() => actions.setStatus(task.id, status));
            }}
          >
            {kChoices.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        )}
      </div>
      {!open && description && <p className="task-description">{description}</p>}
      {checks && <p className="muted small task-checks">{checks}</p>}
      {open && <TaskDetails task={task} step={step} />}
    </div>
  );
}

function TaskDetails({task, step}: {task: Task; step: Step}) {
  const [attempts, setAttempts] = useState<Attempt[]>([]);
  const [editing, setEditing] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyError, setCopyError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    (actions.taskHistory(task.id) as Promise<{attempts?: Attempt[]}>).then(
      (r) => live && setAttempts(r.attempts ?? []),
      () => live && setAttempts([]),
    );
    return () => {
      live = false;
    };
  }, [task.id, task.updated_at]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), kCopiedMs);
    return () => clearTimeout(timer);
  }, [copied]);

  const save = async () => {
    if (editing === null) return;
    const r = await step(() => actions.updateTask(task.id, {context: editing}));
    if (r.ok) setEditing(null);
  };

  const copy = () => {
    setCopyError(null);
    copyText(resumePrompt(task, attempts)).then(
      () => setCopied(true),
      (e) => setCopyError(errorText(e)),
    );
  };

  return (
    <div className="task-details">
      <h4>Context</h4>
      {editing === null ? (
        <>
          <p className={task.description ? "task-context" : "muted"}>
            {task.description || "No context yet. Add where it stands and what's next, so it can be picked up later."}
          </p>
          <div className="task-detail-actions">
            <button type="button" onClick={() => setEditing(task.description)}>
              {task.description ? "Edit context" : "Add context"}
            </button>
            <button
              type="button"
              title="Copy a prompt with this task's context, to continue it in a session"
              onClick={copy}
            >
              {copied ? "Copied" : "Copy to continue"}
            </button>
          </div>
          {copyError && <p className="projects-error">{copyError}</p>}
        </>
      ) : (
        <div className="context-editor">
          <textarea
            rows={6}
            autoFocus
            aria-label="Context"
            placeholder="Where it stands, the files involved, how to check it, and what's next."
            value={editing}
            onChange={(e) => setEditing(e.target.value)}
          />
          <div className="task-detail-actions">
            <button type="button" className="primary" onClick={() => void save()}>
              Save
            </button>
            <button type="button" onClick={() => setEditing(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      <h4>History</h4>
      {attempts.length === 0 ? (
        <p className="muted small">No attempts yet.</p>
      ) : (
        <ul className="attempts">
          {attempts.map((a, i) => (
            <li key={i}>
              <span className={a.outcome === "pass" ? "passed" : "failed"}>{attemptLabel(a.outcome)}</span>
              <span className="muted small">{shortDate(a.created_at)}</span>
              <span>{a.notes.trim() ? a.notes : "No notes"}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function shortDate(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleDateString(undefined, {month: "short", day: "numeric"});
}
