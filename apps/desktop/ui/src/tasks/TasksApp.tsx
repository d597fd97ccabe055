import {useCallback, useEffect, useRef, useState} from "react";
import type {PointerEvent as ReactPointerEvent} from "react";
import {actions} from "../host/calls";
import {errorText} from "../host/core";
import {useMountedLoad} from "../shell/useMountedLoad";
import {Devices} from "./Devices";
import {
  Swipe,
  firstFailure,
  patternMeta,
  planFailed,
  planned,
  planning,
  problemsLine,
  thumbnails,
  todayMeta,
  visualLine,
} from "./model";
import type {Pattern, TestRun, TodayTask} from "./model";
import {TasksError} from "./TasksError";
import "./tasks.css";

type Tab = "today" | "patterns" | "tests" | "devices";
const kTabs: Array<[Tab, string]> = [
  ["today", "Today"],
  ["patterns", "Patterns"],
  ["tests", "Tests"],
  ["devices", "Devices"],
];

const kJobLingerMs = 5000;
const kToastMs = 4000;

// The error's text, or the view's own words for one without any.
const failText = (e: unknown, fallback: string) => errorText(e) || fallback;

export function TasksApp() {
  const [tab, setTab] = useState<Tab>("today");
  const [online, setOnline] = useState(() => navigator.onLine);
  const [pending, setPending] = useState(0);

  const refreshStatus = useCallback(() => {
    (actions.status() as Promise<{pending_patterns?: number}>).then(
      (r) => setPending(r.pending_patterns ?? 0),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    refreshStatus();
  }, [tab, refreshStatus]);

  useEffect(() => {
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener("online", on);
    window.addEventListener("offline", off);
    return () => {
      window.removeEventListener("online", on);
      window.removeEventListener("offline", off);
    };
  }, []);

  return (
    <div className="tasks-app">
      <header className="tasks-header">
        <h1>Tallowreach</h1>
        {!online && <span className="badge tasks-offline">Offline</span>}
      </header>
      <main className="tasks-content">
        {tab === "today" && <Today />}
        {tab === "patterns" && <Patterns onChanged={refreshStatus} />}
        {tab === "tests" && <Tests />}
        {tab === "devices" && <Devices />}
      </main>
      <nav className="tasks-tabs" role="tablist" aria-label="Sections">
        {kTabs.map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={tab === id} onClick={() => setTab(id)}>
            {label}
            {id === "patterns" && pending > 0 && (
              <span className="tasks-count" aria-label={`${pending} to review`}>
                {pending}
              </span>
            )}
          </button>
        ))}
      </nav>
    </div>
  );
}

// ---- Today ------------------------------------------------------------------

interface Job {
  id: number;
  goalId: string;
  title: string;
  state: "running" | "done" | "failed";
  text: string;
}

interface Recognizer {
  lang: string;
  interimResults: boolean;
  continuous: boolean;
  onresult: ((e: {results: ArrayLike<ArrayLike<{transcript: string}>>}) => void) | null;
  onend: (() => void) | null;
  start(): void;
  stop(): void;
}

function recognizerClass(): (new () => Recognizer) | null {
  const w = window as unknown as {SpeechRecognition?: new () => Recognizer; webkitSpeechRecognition?: new () => Recognizer};
  return w.SpeechRecognition ?? w.webkitSpeechRecognition ?? null;
}

function Today() {
  const [tasks, setTasks] = useState<TodayTask[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [addError, setAddError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [jobs, setJobs] = useState<Job[]>([]);
  const [toast, setToast] = useState<string | null>(null);
  const [busy, setBusy] = useState<ReadonlySet<string>>(() => new Set());
  const [listening, setListening] = useState(false);
  const busyRef = useRef(new Set<string>());
  const nextJob = useRef(1);
  const live = useRef(true);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const recognizer = useRef<Recognizer | null>(null);
  const [Recognition] = useState(recognizerClass);

  const later = (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (live.current) fn();
    }, ms);
    timers.current.add(t);
  };

  const load = useCallback(async () => {
    try {
      const r = (await actions.today(20)) as {tasks?: TodayTask[]};
      if (!live.current) return;
      setTasks(r.tasks ?? []);
      setListError(null);
    } catch (e) {
      if (live.current) setListError(errorText(e));
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    const pending = timers.current;
    return () => {
      live.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
      recognizer.current?.stop();
    };
  }, [load]);

  const setJob = (id: number, change: Partial<Job> | null) =>
    setJobs((all) => (change === null ? all.filter((j) => j.id !== id) : all.map((j) => (j.id === id ? {...j, ...change} : j))));

  const runPlan = async (job: Job) => {
    setJob(job.id, {state: "running", text: planning(job.title)});
    try {
      const r = (await actions.planGoal(job.goalId)) as {tasks?: unknown[]};
      if (!live.current) return;
      setJob(job.id, {state: "done", text: planned(r.tasks?.length ?? 0, job.title)});
      later(kJobLingerMs, () => {
        setJob(job.id, null);
        void load();
      });
    } catch (e) {
      if (live.current) setJob(job.id, {state: "failed", text: planFailed(job.title, errorText(e))});
    }
  };

  const add = async () => {
    const goalText = text.trim();
    if (!goalText) return;
    setAddError(null);
    try {
      const r = (await actions.addGoal(goalText)) as {goal: {id: string; title: string}};
      if (!live.current) return;
      setText("");
      void load();
      const job: Job = {id: nextJob.current++, goalId: r.goal.id, title: r.goal.title, state: "running", text: ""};
      job.text = planning(job.title);
      setJobs((all) => [...all, job]);
      void runPlan(job);
    } catch (e) {
      if (live.current) setAddError(errorText(e));
    }
  };

  const act = async (task: TodayTask, what: "done" | "blocked") => {
    if (busyRef.current.has(task.id)) return;
    busyRef.current.add(task.id);
    setBusy(new Set(busyRef.current));
    setActionError(null);
    try {
      if (what === "done") {
        const r = (await actions.completeTask(task.id, "pass", "")) as {learned?: Array<{trigger: string}>};
        const first = r.learned?.[0];
        if (first && live.current) {
          setToast(`Learned: ${first.trigger}`);
          later(kToastMs, () => setToast(null));
        }
      } else {
        await actions.setStatus(task.id, "blocked");
      }
    } catch (e) {
      if (live.current) setActionError(errorText(e));
    } finally {
      busyRef.current.delete(task.id);
      if (live.current) setBusy(new Set(busyRef.current));
    }
    await load();
  };

  const dictate = () => {
    if (!Recognition) return;
    if (recognizer.current) {
      recognizer.current.stop();
      return;
    }
    const r = new Recognition();
    r.lang = navigator.language;
    r.interimResults = true;
    r.continuous = false;
    r.onresult = (e) => {
      const parts: string[] = [];
      for (let i = 0; i < e.results.length; i++) parts.push(e.results[i][0].transcript);
      setText(parts.join(" "));
    };
    r.onend = () => {
      recognizer.current = null;
      if (live.current) setListening(false);
    };
    recognizer.current = r;
    setListening(true);
    try {
      r.start();
    } catch (e) {
      recognizer.current = null;
      setListening(false);
      setAddError(errorText(e));
    }
  };

  return (
    <div className="today">
      {addError && <TasksError text={addError} />}
      <form
        className="quick-add"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label="New goal" placeholder="Add a goal…" value={text} onChange={(e) => setText(e.target.value)} />
        {Recognition && (
          <button type="button" className="dictate" aria-label="Dictate" aria-pressed={listening} onClick={dictate}>
            <MicIcon />
          </button>
        )}
        <button type="submit" className="primary">
          Add
        </button>
      </form>
      {jobs.length > 0 && (
        <ul className="jobs" aria-label="Planning">
          {jobs.map((j) => (
            <li key={j.id} className={`job ${j.state}`} role="status">
              <span>{j.text}</span>
              {j.state === "failed" && (
                <button type="button" onClick={() => void runPlan(j)}>
                  Retry
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {actionError && <TasksError text={actionError} />}
      {listError ? (
        <TasksError text={listError} />
      ) : tasks === null ? (
        <p className="muted">Loading…</p>
      ) : tasks.length === 0 ? (
        <p className="muted tasks-empty">Nothing to do. Add a goal above.</p>
      ) : (
        <ul className="today-list" aria-label="Today">
          {tasks.map((t) => (
            <TodayRow key={t.id} task={t} busy={busy.has(t.id)} onAct={(what) => void act(t, what)} />
          ))}
        </ul>
      )}
      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}

function TodayRow({task, busy, onAct}: {task: TodayTask; busy: boolean; onAct: (what: "done" | "blocked") => void}) {
  const swipe = useRef<Swipe | null>(null);
  const [dx, setDx] = useState(0);

  const down = (e: ReactPointerEvent<HTMLDivElement>) => {
    if ((e.target as Element).closest("button")) return;
    swipe.current = new Swipe(e.clientX, e.clientY);
  };
  const move = (e: ReactPointerEvent<HTMLDivElement>) => {
    const s = swipe.current;
    if (!s) return;
    const was = s.state;
    const now = s.move(e.clientX, e.clientY);
    if (now === "scrolling") {
      swipe.current = null;
      setDx(0);
      return;
    }
    if (now === "dragging") {
      if (was !== "dragging") e.currentTarget.setPointerCapture(e.pointerId);
      setDx(s.dx);
    }
  };
  const up = () => {
    const s = swipe.current;
    swipe.current = null;
    setDx(0);
    const result = s?.end();
    if (result && !busy) onAct(result);
  };
  const cancel = () => {
    swipe.current = null;
    setDx(0);
  };

  return (
    <li className="today-row">
      {dx > 0 && <div className="swipe-under done">Done</div>}
      {dx < 0 && <div className="swipe-under blocked">Blocked</div>}
      <div
        className={`today-card${dx ? " dragging" : ""}`}
        style={dx ? {transform: `translateX(${dx}px)`} : undefined}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerCancel={cancel}
      >
        <div className="today-text">
          <span className="today-title">{task.title}</span>
          <span className="muted small">{todayMeta(task)}</span>
        </div>
        {task.status === "in_progress" && <span className="badge">In progress</span>}
        <button type="button" className="mark" aria-label="Mark done" disabled={busy} onClick={() => onAct("done")}>
          ✓
        </button>
        <button type="button" className="mark" aria-label="Mark blocked" disabled={busy} onClick={() => onAct("blocked")}>
          ⊘
        </button>
      </div>
    </li>
  );
}

function MicIcon() {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="9" y="2" width="6" height="12" rx="3" />
      <path d="M5 10a7 7 0 0 0 14 0M12 17v5" />
    </svg>
  );
}

// ---- Patterns ---------------------------------------------------------------

function Patterns({onChanged}: {onChanged: () => void}) {
  const [inbox, setInbox] = useState<Pattern[] | null>(null);
  const [approved, setApproved] = useState<Pattern[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<{id: string; trigger: string; guidance: string} | null>(null);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const [p, a] = (await Promise.all([actions.patterns(["pending"]), actions.patterns(["approved"])])) as Array<{
        patterns?: Pattern[];
      }>;
      if (!live.current) return;
      setInbox(p.patterns ?? []);
      setApproved(a.patterns ?? []);
    } catch (e) {
      if (live.current) setError(failText(e, "Failed to load patterns"));
    }
  }, []);

  useMountedLoad(live, load);

  const change = async (run: () => Promise<unknown>, fallback: string) => {
    setError(null);
    try {
      await run();
    } catch (e) {
      if (live.current) setError(failText(e, fallback));
    }
    await load();
    onChanged();
  };

  return (
    <div className="patterns">
      {error && <TasksError text={error} />}
      <h2>
        Pattern inbox <span className="muted">({inbox?.length ?? 0})</span>
      </h2>
      {inbox !== null && inbox.length === 0 && <p className="muted">No new patterns to review.</p>}
      {inbox?.map((p) =>
        editing?.id === p.id ? (
          <form
            key={p.id}
            className="pattern-card"
            aria-label={`Edit ${p.trigger}`}
            onSubmit={(e) => {
              e.preventDefault();
              const {trigger, guidance} = editing;
              void change(async () => {
                await actions.editPattern(p.id, {trigger, guidance});
                setEditing(null);
              }, "Failed to save pattern");
            }}
          >
            <textarea
              aria-label="Trigger"
              rows={2}
              value={editing.trigger}
              onChange={(e) => setEditing({...editing, trigger: e.target.value})}
            />
            <textarea
              aria-label="Guidance"
              rows={3}
              value={editing.guidance}
              onChange={(e) => setEditing({...editing, guidance: e.target.value})}
            />
            <div className="pattern-actions">
              <button type="submit" className="primary">
                Save
              </button>
              <button type="button" onClick={() => setEditing(null)}>
                Cancel
              </button>
            </div>
          </form>
        ) : (
          <article key={p.id} className="pattern-card" aria-label={`When ${p.trigger}`}>
            <strong>When {p.trigger}</strong>
            <p>{p.guidance}</p>
            <p className="muted small">{patternMeta(p)}</p>
            <div className="pattern-actions">
              <button
                type="button"
                className="primary"
                onClick={() => void change(() => actions.patternAction(p.id, "approve"), "Failed to approve pattern")}
              >
                Approve
              </button>
              <button type="button" onClick={() => setEditing({id: p.id, trigger: p.trigger, guidance: p.guidance})}>
                Edit
              </button>
              <button
                type="button"
                onClick={() => void change(() => actions.patternAction(p.id, "reject"), "Failed to reject pattern")}
              >
                Reject
              </button>
            </div>
          </article>
        ),
      )}
      <h2>
        Approved <span className="muted">({approved.length})</span>
      </h2>
      <ul className="approved">
        {approved.map((p) => (
          <li key={p.id}>
            <span>
              When {p.trigger}: {p.guidance}
            </span>
            <button
              type="button"
              aria-label="Delete pattern"
              onClick={() => void change(() => actions.patternAction(p.id, "delete"), "Failed to delete pattern")}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// ---- Tests ------------------------------------------------------------------

function Tests() {
  const [runs, setRuns] = useState<TestRun[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [shown, setShown] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    (actions.testRuns(20) as Promise<{runs?: TestRun[]}>).then(
      (r) => live && setRuns(r.runs ?? []),
      (e) => live && setError(failText(e, "Failed to load test runs")),
    );
    return () => {
      live = false;
    };
  }, []);

  if (error) return <TasksError text={error} />;
  if (runs === null) return <p className="muted">Loading…</p>;
  if (runs.length === 0) return <p className="muted">No test runs yet. Run tr test on your computer to see results here.</p>;
  return (
    <div className="runs">
      {runs.map((run) => {
        const failure = firstFailure(run.outcome?.steps ?? []);
        const problems = problemsLine(run.outcome?.console_errors?.length ?? 0, run.outcome?.network_failures?.length ?? 0);
        const visual = visualLine(run.visual);
        return (
          <article key={run.id} className="run-card" aria-label={run.name}>
            <div className="run-top">
              <span className={`run-badge ${run.status === "pass" ? "pass" : "fail"}`}>
                {run.status === "pass" ? "PASS" : "FAIL"}
              </span>
              <strong>{run.name}</strong>
            </div>
            <p className="muted small">{localTime(run.created_at)}</p>
            <p className="small run-url">{run.url}</p>
            {failure && <p className="run-failure">{failure}</p>}
            {problems && <p className="small">{problems}</p>}
            {visual && <p className="small">{visual}</p>}
            <div className="thumbs">
              {thumbnails(run).map((path) => (
                <Thumbnail key={path} path={path} onOpen={setShown} />
              ))}
            </div>
          </article>
        );
      })}
      {shown && (
        <div className="shot-full" role="dialog" aria-label="Screenshot" onClick={() => setShown(null)}>
          <img src={shown} alt="Screenshot" />
        </div>
      )}
    </div>
  );
}

function Thumbnail({path, onOpen}: {path: string; onOpen: (url: string) => void}) {
  const [url, setUrl] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    actions.screenshot(path).then(
      (r) => live && setUrl(r.data_url),
      () => live && setUrl(null),
    );
    return () => {
      live = false;
    };
  }, [path]);
  if (url === null) return null;
  if (url === undefined) return <span className="thumb waiting" aria-hidden="true" />;
  return (
    <button type="button" className="thumb" aria-label="Show the screenshot" onClick={() => onOpen(url)}>
      <img src={url} alt="" />
    </button>
  );
}

function localTime(at: string): string {
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? "" : d.toLocaleString();
}
