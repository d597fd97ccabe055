// The memory views: what the agents learned (the knowledge overview with its
// graph and the two reuse settings) and what they cost (the token-use report).
import {useEffect, useMemo, useState} from "react";
import {errorText, insideShell} from "../host/core";
import {subscribeSession} from "../host/events";
import {commands} from "../host/calls";
import {Card} from "../settings/Card";
import {useSave} from "../shell/useSave";
import {layout} from "./graph";
import type {GraphEdge, GraphNode} from "./graph";
import {agentLabel, count, dayText, kindLabel, plural, savedText, tabNames, tokens} from "./format";
import type {SavedParts} from "./format";
import "./memory.css";

export type UsageTotal = SavedParts & {
  context: number;
  cache_pct: number;
  prompts: number;
  requests: number;
  per_prompt: number;
  saved_est_tokens: number;
  retried: number;
  cold_misses: number;
  summary_tokens: number;
  summaries: number;
};
export interface UsageRecord {
  days: {day: string; context: number; requests: number; cache_pct: number; misses: number}[];
  total: UsageTotal;
  today: SavedParts & {active_secs: number; saved_est_tokens: number};
  tabs: {
    tab: string;
    project: string;
    title?: string | null;
    folder?: string | null;
    day: string;
    requests: number;
    per_prompt: number;
    context: number;
    cache_pct: number;
    skipped: number;
    retried: number;
  }[];
}

interface Knowledge {
  totals: {
    learnings: number;
    projects: number;
    topics: number;
    kinds: Record<string, number>;
    agents: Record<string, number>;
    team: number;
    from_team: number;
    duplicates: number;
    stale: number;
  };
  reuse: {research: number; learning_uses: number; research_offers: number; searches_skipped: number};
  trust: {learnings: number[]; research: number[]};
  grades: {correct: number; partial: number; wrong: number};
  guidance: {total: number; confirmed: number; items: {text: string; confirmed: boolean; uses: number}[]};
  procedures: {request: string; project: string; uses: number; failed: string; steps: string[]; error: string; verify: string}[];
  corrections: {at: number | string; text: string; signal: string}[];
  growth: {week: string; total: number; added: number}[];
  top: {uses: number; text: string}[];
  since?: string;
  graph: {nodes: GraphNode[]; edges: GraphEdge[]};
}

function filled(k: Partial<Knowledge>): Knowledge {
  const t = (k.totals ?? {}) as Partial<Knowledge["totals"]>;
  return {
    ...(k as Knowledge),
    totals: {
      learnings: 0,
      projects: 0,
      topics: 0,
      team: 0,
      from_team: 0,
      duplicates: 0,
      stale: 0,
      ...t,
      kinds: t.kinds ?? {},
      agents: t.agents ?? {},
    },
    reuse: {research: 0, learning_uses: 0, research_offers: 0, searches_skipped: 0, ...(k.reuse ?? {})},
    trust: k.trust ?? {learnings: [0, 0, 0, 0], research: [0, 0, 0, 0]},
    grades: k.grades ?? {correct: 0, partial: 0, wrong: 0},
    corrections: k.corrections ?? [],
    guidance: k.guidance ?? {total: 0, confirmed: 0, items: []},
    procedures: k.procedures ?? [],
    growth: k.growth ?? [],
    top: k.top ?? [],
    graph: k.graph ?? {nodes: [], edges: []},
  };
}

export function MemoryView({usage = false, onTeam}: {usage?: boolean; onTeam?: () => void}) {
  const [view, setView] = useState<"learnings" | "usage">(usage ? "usage" : "learnings");
  return (
    <div className="memory">
      <div className="choice" role="radiogroup" aria-label="Knowledge view">
        {(
          [
            ["learnings", "Learnings"],
            ["usage", "Token use"],
          ] as const
        ).map(([v, label]) => (
          <button key={v} type="button" role="radio" aria-checked={view === v} className={view === v ? "on" : ""} onClick={() => setView(v)}>
            {label}
          </button>
        ))}
      </div>
      {view === "learnings" ? <KnowledgeView onTeam={onTeam} /> : <UsageView />}
    </div>
  );
}

function KnowledgeView({onTeam}: {onTeam?: () => void}) {
  const [data, setData] = useState<Knowledge | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reading, setReading] = useState(false);
  const load = () => {
    setReading(true);
    commands.knowledge().then(
      (k) => {
        setData(filled(k as Partial<Knowledge>));
        setError(null);
        setReading(false);
      },
      (e) => {
        setError(errorText(e));
        setReading(false);
      },
    );
  };
  useEffect(() => {
    load();
    if (!insideShell()) return;
    // Agents record what they learned as a turn ends: the overview is read again when a tab stops working.
    const working = new Set<string>();
    return subscribeSession((e) => {
      if (e.type !== "status") return;
      if (e.status === "busy") working.add(e.id);
      else if (e.status !== "waiting" && working.delete(e.id)) load();
    });
  }, []);
  if (error && /command knowledge not found/i.test(error))
    return (
      <Card title="Knowledge">
        <p>Restart Tallowreach to see what your agents have learned. This version of the app was started before Knowledge was added.</p>
      </Card>
    );
  if (error)
    return (
      <Card title="Knowledge">
        <p className="error-text">Couldn't read what the agents learned: {error}</p>
        <button type="button" onClick={load}>
          Try again
        </button>
      </Card>
    );
  if (!data) return <p className="muted">Reading what your agents have learned…</p>;
  const k = data;
  if (k.totals.learnings === 0 && k.reuse.research === 0)
    return (
      <Card title="Your agents haven't learned anything yet">
        <p>
          As your agents work, Tallowreach keeps what worked, what failed and why, decisions and project quirks, and hands them back next
          time. Run a session and come back: this page fills in by itself.
        </p>
      </Card>
    );
  const last = k.growth[k.growth.length - 1];
  const researchTotal = k.trust.research.reduce((a, b) => a + b, 0);
  const agents = Object.entries(k.totals.agents).sort((a, b) => b[1] - a[1]);
  return (
    <div className="knowledge">
      <div className="memory-head">
        <h2>What your agents have learned</h2>
        <button type="button" className="icon-button" title="Read it again" aria-label="Read it again" onClick={load}>
          <span className={reading ? "spin" : ""}>↻</span>
        </button>
      </div>
      <p className="setting-hint">
        Every session leaves your agents a little wiser. What worked, what failed and why, the decisions made and the quirks of each project
        are kept, then handed back the next time they're needed, so no agent starts from zero.
        {k.since ? ` Learning since ${new Date(k.since).toLocaleDateString(undefined, {month: "short", day: "numeric", year: "numeric"})}.` : ""}
      </p>
      <div className="tiles">
        <Tile
          label="Learnings"
          value={count(k.totals.learnings)}
          detail={last && last.added > 0 ? `+${count(last.added)} this week` : `across ${plural(k.totals.projects, "project", "projects")}`}
        />
        <Tile
          label="Put to use"
          value={count(k.reuse.learning_uses)}
          detail={k.reuse.learning_uses > 0 ? "times a lesson was handed to an agent" : "counted as agents use them"}
        />
        <Tile label="Failures remembered" value={count(k.totals.kinds.failed ?? 0)} detail="with why, so they aren't retried" />
        <Tile
          label="Research reused"
          value={count(k.reuse.research_offers + k.reuse.searches_skipped)}
          detail={`of ${plural(k.reuse.research, "saved search", "saved searches")}`}
        />
      </div>
      <Card title="How far to trust it">
        <TrustBar label="Learnings" counts={k.trust.learnings} />
        <TrustBar label="Research" counts={k.trust.research} />
        <div className="grades">
          <span>Right {count(k.grades.correct)}</span>
          <span>Partly right {count(k.grades.partial)}</span>
          <span>Corrected {count(k.grades.wrong)}</span>
        </div>
        <p className="setting-hint">
          A lesson earns trust when a session uses it and the work checks out (a test passes, nothing is redirected). One correction drops it
          back to wrong, until it's proven again.
        </p>
      </Card>
      <div className="side">
        <Card title="What you asked for">
          <p className="setting-hint">{`${count(k.guidance.confirmed)} of ${count(k.guidance.total)} confirmed`}</p>
          {k.guidance.items.length === 0 ? (
            <p className="setting-hint">Say how you want things done ("always…", "never…", "from now on…") and it's kept here and handed to every later task.</p>
          ) : (
            k.guidance.items.map((g, i) => (
              <div key={i} className="lesson">
                <span className="badge">{g.confirmed ? "Confirmed" : "Unconfirmed"}</span> <span className="two-lines">{g.text}</span>
                {g.uses > 0 && <span className="muted"> {g.uses}×</span>}
              </div>
            ))
          )}
        </Card>
        <Card title="Procedures learned">
          {k.procedures.length === 0 ? (
            <p className="setting-hint">
              When a command fails and a changed form works, or a check passes only with settings in front of it, the working form is kept
              here with a command to check it.
            </p>
          ) : (
            k.procedures.map((p, i) => <Procedure key={i} p={p} />)
          )}
        </Card>
      </div>
      <div className="side">
        <Card title="Corrections">
          {k.corrections.length === 0 ? (
            <p className="setting-hint">
              Nothing has been corrected. When you say a lesson or answer was wrong, or ask for a fresh check that disagrees, it's listed here
              with what showed it.
            </p>
          ) : (
            k.corrections.map((c, i) => (
              <div key={i} className="lesson">
                <span className="danger-text">Corrected · {new Date(typeof c.at === "number" ? c.at * 1000 : c.at).toLocaleDateString()}</span>
                <span className="two-lines">{c.text}</span>
                <span className="muted one-line">{c.signal}</span>
              </div>
            ))
          )}
        </Card>
        <Card title="How agents reuse it">
          <ReuseSettings />
        </Card>
      </div>
      <Card title="Knowledge graph">
        <Graph k={k} researchTotal={researchTotal} />
      </Card>
      <div className="side">
        <Card title="Growth">
          <Growth points={k.growth} />
        </Card>
        <Card title="Most used lessons">
          {k.top.length === 0 ? (
            <p className="setting-hint">Lessons show here once agents start using them. Each time a past lesson is handed to an agent, it counts.</p>
          ) : (
            <ol>
              {k.top.map((t, i) => (
                <li key={i}>
                  <span className="muted">{t.uses}× </span>
                  <span className="two-lines">{t.text}</span>
                </li>
              ))}
            </ol>
          )}
        </Card>
      </div>
      <div className="side">
        <Card title="Learned across agents">
          <div className="chips">
            {agents.map(([id, n]) => (
              <span key={id} className="chip">
                {agentLabel(id)} {count(n)}
              </span>
            ))}
          </div>
          <p className="setting-hint">What one agent learns, every agent gets: Claude, Codex, Antigravity and the rest share one memory.</p>
        </Card>
        <Card title="Your team">
          <p>{`${count(k.totals.team)} shared with your team · ${count(k.totals.from_team)} learned from teammates`}</p>
          <p className="setting-hint">Share lessons with your team, peer to peer: a fix one person's agent found becomes everyone's.</p>
          {onTeam && (
            <button type="button" className="link" onClick={onTeam}>
              Set up team sharing →
            </button>
          )}
        </Card>
      </div>
      {(k.totals.duplicates > 0 || k.totals.stale > 0) && (
        <p className="setting-hint">
          {`Kept tidy automatically: ${plural(k.totals.duplicates, "duplicate", "duplicates")} merged, ${plural(k.totals.stale, "learning", "learnings")} flagged as maybe out of date.`}
        </p>
      )}
    </div>
  );
}

function Tile({label, value, detail, title}: {label: string; value: string; detail: string; title?: string}) {
  return (
    <div className="tile" role="group" aria-label={label} title={title}>
      <span className="tile-label">{label}</span>
      <span className="tile-value">{value}</span>
      <span className="setting-hint">{detail}</span>
    </div>
  );
}

const kBuckets: [string, string][] = [
  ["Wrong before", "Corrected: not handed out"],
  ["Unproven", "Offered, the lookup still runs"],
  ["Proven", "Handed out in place of a search"],
  ["Proven well", "Confirmed again and again"],
];

function TrustBar({label, counts}: {label: string; counts: number[]}) {
  const sum = counts.reduce((a, b) => a + b, 0);
  return (
    <div className="trust" role="group" aria-label={`Trust of ${label}`}>
      <div>
        <strong>{label}</strong> <span className="muted">{sum === 0 ? "none yet" : `${count(sum)} in total`}</span>
      </div>
      <div className="trust-bar">
        {counts.map((n, i) =>
          n > 0 ? <span key={i} className={`bucket b${i}`} style={{flexGrow: n, minWidth: 6}} title={`${kBuckets[i][0]}: ${n}`} /> : null,
        )}
      </div>
      <div className="legend">
        {kBuckets.map(([name, hint], i) => (
          <span key={name} title={hint}>
            <i className={`bucket b${i}`} /> {name} {count(counts[i] ?? 0)}
          </span>
        ))}
      </div>
    </div>
  );
}

function Procedure({p}: {p: Knowledge["procedures"][number]}) {
  const steps = p.steps.map((s, i) => (
    <span key={i}>
      {i > 0 && " then "}
      <code>{s}</code>
    </span>
  ));
  return (
    <div className="lesson">
      <strong>{p.request || p.project || "Learned in a session"}</strong>
      {p.uses > 0 && <span className="muted"> {p.uses}×</span>}
      <p>
        {p.failed ? (
          <>
            Instead of <code>{p.failed}</code>, run {steps}.
          </>
        ) : (
          <>Run {steps}: it passed, and the settings in front of it are needed.</>
        )}
      </p>
      {p.error && <p className="muted one-line">It failed with: {p.error}</p>}
      {p.verify && (
        <p className="muted">
          Check with <code>{p.verify}</code>
        </p>
      )}
    </div>
  );
}

interface MemorySetting {
  value: string;
  overridden: boolean;
  env: string;
}
type MemorySettings = {research_reuse: MemorySetting; summary_model: MemorySetting};

const kReuse: {name: keyof MemorySettings; legend: string; options: [string, string, string][]}[] = [
  {
    name: "research_reuse",
    legend: "Earlier research",
    options: [
      ["auto", "By trust", "Proven answers are handed over in place of a search; the rest is offered."],
      ["skip", "Always", "Earlier answers stand in for a repeat search, whatever their trust."],
      ["offer", "Offer", "Earlier answers are shown, but the search still runs."],
      ["off", "Off", "Never reuse earlier research."],
    ],
  },
  {
    name: "summary_model",
    legend: "Model that writes learnings",
    options: [
      ["haiku", "Haiku", "Fastest and cheapest."],
      ["sonnet", "Sonnet", "A balance of speed and care."],
      ["opus", "Opus", "Most careful, slowest."],
    ],
  },
];

function ReuseSettings() {
  const [s, setS] = useState<MemorySettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const {saving, error: saveError, save} = useSave();
  useEffect(() => {
    commands.memorySettings().then(
      (r) => setS(r as MemorySettings),
      (e) => setError(errorText(e)),
    );
  }, []);
  if (!s) return <p className="setting-hint">{error ?? "Reading the settings…"}</p>;
  return (
    <div className="reuse">
      {kReuse.map(({name, legend, options}) => {
        const cur = s[name];
        const hint = options.find(([v]) => v === cur.value)?.[2];
        return (
          <fieldset key={name} disabled={saving || cur.overridden}>
            <legend>
              {legend}
              {cur.overridden && <span className="muted"> Set by {cur.env}</span>}
            </legend>
            <div className="choice" role="radiogroup" aria-label={legend}>
              {options.map(([v, label]) => (
                <button
                  key={v}
                  type="button"
                  role="radio"
                  aria-checked={cur.value === v}
                  className={cur.value === v ? "on" : ""}
                  onClick={() => {
                    if (cur.value === v) return;
                    save(
                      () => commands.memorySet(name, v),
                      (r) => setS(r as MemorySettings),
                      (text) => `Couldn't save that: ${text}`,
                    );
                  }}
                >
                  {label}
                </button>
              ))}
            </div>
            {hint && <p className="setting-hint">{hint}</p>}
          </fieldset>
        );
      })}
      {saveError && <p className="error-text">{saveError}</p>}
    </div>
  );
}

const kChips: [string, string][] = [
  ["all", "All"],
  ["worked", "Worked"],
  ["failed", "Failed"],
  ["decision", "Decisions"],
  ["environment", "Environment"],
  ["note", "Notes"],
  ["research", "Research"],
];

function Graph({k, researchTotal}: {k: Knowledge; researchTotal: number}) {
  const {placed, edges} = useMemo(() => layout(k.graph.nodes, k.graph.edges), [k]);
  const [filter, setFilter] = useState("all");
  const [find, setFind] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [hover, setHover] = useState<string | null>(null);
  const at = new Map(placed.map((p) => [p.node.id, p]));
  const focus = hover ?? selected;
  const neighbours = new Set<string>();
  if (focus) {
    neighbours.add(focus);
    for (const e of edges) {
      if (e.source === focus) neighbours.add(e.target);
      if (e.target === focus) neighbours.add(e.source);
    }
  }
  const q = find.trim().toLowerCase();
  const matches = (n: GraphNode) => {
    if (n.type === "project" || n.type === "topic") return filter === "all" && q === "";
    const kindOk = filter === "all" || (filter === "research" ? n.type === "research" : n.type === "learning" && (n.kind ?? "note") === filter);
    const text = [n.text, n.why, n.instead, n.topic, n.label].filter((x) => typeof x === "string").join(" ").toLowerCase();
    return kindOk && (q === "" || text.includes(q));
  };
  const lit = (n: GraphNode) => (focus ? neighbours.has(n.id) : matches(n));
  const chipCount = (id: string) =>
    id === "all" ? k.totals.learnings + researchTotal : id === "research" ? researchTotal : (k.totals.kinds[id] ?? 0);
  const sel = selected ? at.get(selected)?.node : null;
  return (
    <div className="graph">
      <div className="chips" role="group" aria-label="Show lessons">
        {kChips
          .filter(([id]) => id === "all" || chipCount(id) > 0)
          .map(([id, label]) => (
            <button
              key={id}
              type="button"
              aria-pressed={filter === id}
              className={`chip${filter === id ? " on" : ""}`}
              onClick={() => {
                setFilter(id);
                setSelected(null);
              }}
            >
              {label} {count(chipCount(id))}
            </button>
          ))}
        <input
          type="search"
          aria-label="Find a lesson"
          placeholder="Find a lesson"
          value={find}
          onChange={(e) => {
            setFind(e.target.value);
            setSelected(null);
          }}
        />
      </div>
      <svg viewBox="0 0 640 420" className="graph-drawing" role="img" aria-label="Knowledge graph" onClick={() => setSelected(null)}>
        {edges.map((e, i) => {
          const s = at.get(e.source)!;
          const t = at.get(e.target)!;
          const on = lit(s.node) && lit(t.node);
          return <line key={i} x1={s.x} y1={s.y} x2={t.x} y2={t.y} className={on ? "edge lit" : "edge"} />;
        })}
        {placed.map((p) => (
          <g
            key={p.node.id}
            className={`node ${p.node.type}${p.node.kind === "failed" ? " failed" : ""}`}
            opacity={lit(p.node) ? 1 : 0.18}
            data-id={p.node.id}
            onMouseEnter={() => setHover(p.node.id)}
            onMouseLeave={() => setHover(null)}
            onClick={(e) => {
              e.stopPropagation();
              setSelected((s) => (s === p.node.id ? null : p.node.id));
            }}
          >
            <circle cx={p.x} cy={p.y} r={p.r}>
              <title>{p.node.type === "research" ? `Research · ${p.node.label}` : `${kindLabel(p.node.kind)} · ${p.node.label}`}</title>
            </circle>
            {(p.node.type === "project" || p.node.type === "topic") && (
              <text x={p.x} y={p.y + p.r + 12} textAnchor="middle" className={p.node.type === "project" ? "label project" : "label"}>
                {p.node.label}
              </text>
            )}
          </g>
        ))}
      </svg>
      <p className="setting-hint">
        Project · Topic · Learning{researchTotal > 0 ? " · Research" : ""} — Click a dot for the lesson. Bigger dots were used more; crossed
        ones failed.
      </p>
      {sel && (
        <div className="lesson-card" role="dialog" aria-label="Lesson">
          <div className="muted">
            {[
              sel.type === "learning" ? kindLabel(sel.kind) : sel.type === "research" ? "Research" : sel.type === "topic" ? "Topic" : "Project",
              sel.type !== "project" ? sel.project : null,
              typeof sel.agent === "string" ? `via ${agentLabel(sel.agent)}` : null,
              typeof sel.uses === "number" && sel.uses > 0 ? `used ${sel.uses}×` : null,
              sel.from_team ? "from a teammate" : sel.team ? "shared with team" : null,
            ]
              .filter(Boolean)
              .join(" · ")}
          </div>
          <p>{typeof sel.text === "string" && sel.text ? sel.text : sel.label}</p>
          {typeof sel.why === "string" && sel.why && <p>Why it failed: {sel.why}</p>}
          {typeof sel.instead === "string" && sel.instead && <p>Instead: {sel.instead}</p>}
          <button type="button" onClick={() => setSelected(null)}>
            Close
          </button>
        </div>
      )}
    </div>
  );
}

function Growth({points}: {points: Knowledge["growth"]}) {
  const [hover, setHover] = useState<number | null>(null);
  if (points.length === 0) return <p className="setting-hint">No weeks yet.</p>;
  const max = Math.max(1, ...points.map((p) => p.total));
  const x = (i: number) => 4 + (points.length === 1 ? 146 : (i * 292) / (points.length - 1));
  const y = (v: number) => 10 + 92 - (v / max) * 92;
  const line = points.map((p, i) => `${x(i)},${y(p.total)}`).join(" ");
  const shown = hover !== null ? points[hover] : points[points.length - 1];
  return (
    <div>
      <p>
        <strong>{count(shown.total)}</strong>{" "}
        {hover === null ? "learnings now" : `learnings by the week of ${dayText(shown.week)}`}
        {hover !== null && shown.added > 0 ? ` · +${count(shown.added)} that week` : ""}
      </p>
      <svg
        viewBox="0 0 300 120"
        className="growth"
        onMouseMove={(e) => {
          const box = e.currentTarget.getBoundingClientRect();
          const px = ((e.clientX - box.left) / box.width) * 300;
          let best = 0;
          points.forEach((_, i) => {
            if (Math.abs(x(i) - px) < Math.abs(x(best) - px)) best = i;
          });
          setHover(best);
        }}
        onMouseLeave={() => setHover(null)}
      >
        <polygon points={`${x(0)},102 ${line} ${x(points.length - 1)},102`} className="area" />
        <polyline points={line} className="line" />
        <text x="4" y="116" className="axis">{`${points.length} weeks ago`}</text>
        <text x="296" y="116" textAnchor="end" className="axis">
          this week
        </text>
      </svg>
    </div>
  );
}

function UsageView() {
  const [data, setData] = useState<UsageRecord | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    commands.usage().then(
      (r) => {
        setData(r as UsageRecord);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    void load();
  }, []);
  if (error && /command usage not found/i.test(error))
    return <p>Restart Tallowreach to see token use. This version of the app was started before token use was added.</p>;
  if (error)
    return (
      <div>
        <p className="error-text">Couldn't read token use: {error}</p>
        <button type="button" onClick={() => void load()}>
          Try again
        </button>
      </div>
    );
  if (!data) return <p className="muted">Reading the session transcripts…</p>;
  if (data.days.length === 0)
    return (
      <Card title="No agent sessions to measure yet">
        <p>Token use appears once a Claude session has run. Start one and come back: the numbers come from its transcript.</p>
      </Card>
    );
  const t = data.total;
  const recent = data.days.slice(-30);
  return (
    <div className="usage">
      <div className="memory-head">
        <h2>What the agents cost, and what Tallowreach saved</h2>
        <button type="button" className="icon-button" title="Read it again" aria-label="Read it again" onClick={() => void load()}>
          ↻
        </button>
      </div>
      <p className="setting-hint">
        Each request sends the whole conversation again. The prompt cache serves most of it at a fraction of the cost; these numbers show how
        much was served that way, and how many web lookups were answered from memory instead.
      </p>
      <div className="tiles">
        <Tile label="Prompt cache hit rate" value={`${t.cache_pct.toFixed(1)}%`} detail={`of ${tokens(t.context)} tokens of context were read from cache`} />
        <Tile label="Requests per prompt" value={t.per_prompt.toFixed(1)} detail={`${count(t.prompts)} prompts, ${count(t.requests)} requests`} />
        <Tile label="Tokens saved" value={`≈ ${tokens(t.saved_est_tokens)}`} detail={savedText(t)} />
        <Tile label="Retries after a stop" value={count(t.retried)} detail={t.retried === 0 ? "none: agents took the answer" : "the same lookup run again"} />
      </div>
      <div className="side">
        <Card title="Context per day">
          <DayBars days={recent} />
        </Card>
        <Card title="Served from cache, per day">
          <DayLine days={recent} />
        </Card>
      </div>
      <Card title="Largest tabs">
        {data.tabs.length === 0 ? (
          <p className="setting-hint">No tabs measured yet.</p>
        ) : (
          <table className="tabs-table">
            <thead>
              <tr>
                {["Tab", "Project", "Day", "Requests", "Per\u00a0prompt", "Context", "Cache", "Skipped", "Retried"].map((h) => (
                  <th key={h}>{h}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {data.tabs.map((r, i) => (
                <tr key={i}>
                  <td>{tabNames(r).tab}</td>
                  <td>{tabNames(r).project}</td>
                  <td>{dayText(r.day)}</td>
                  <td>{count(r.requests)}</td>
                  <td>{r.per_prompt.toFixed(1)}</td>
                  <td>{tokens(r.context)}</td>
                  <td>{`${r.cache_pct.toFixed(1)}%`}</td>
                  <td>{count(r.skipped)}</td>
                  <td>{count(r.retried)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <p className="setting-hint">
        {`Cache misses after a pause of over five minutes are when a tab sat idle and its cache expired; ${count(t.cold_misses)} were the first request of a session. Tallowreach's own summaries used ${tokens(t.summary_tokens)} tokens in ${count(t.summaries)} calls. Context is input plus cache writes and reads; output tokens aren't counted.`}
      </p>
    </div>
  );
}

function DayBars({days}: {days: UsageRecord["days"]}) {
  const [sel, setSel] = useState<number | null>(null);
  const max = Math.max(1, ...days.map((d) => d.context));
  const slot = (640 - 54) / Math.max(1, days.length);
  const shown = days[sel ?? days.length - 1];
  return (
    <div>
      <p>
        <strong>{tokens(shown.context)}</strong>{" "}
        {sel === null ? `on ${dayText(shown.day)}` : `tokens of context on ${dayText(shown.day)} · ${count(shown.requests)} requests`}
      </p>
      <svg
        viewBox="0 0 640 150"
        className="day-chart"
        role="img"
        aria-label={`Context per day, ${dayText(days[0].day)} to ${dayText(days[days.length - 1].day)}, latest ${tokens(days[days.length - 1].context)}`}
        onMouseLeave={() => setSel(null)}
      >
        {days.map((d, i) => {
          const h = (d.context / max) * 118;
          const w = Math.max(2, 0.66 * slot);
          return (
            <rect
              key={d.day}
              x={46 + i * slot + (slot - w) / 2}
              y={10 + 118 - h}
              width={w}
              height={h}
              rx={2}
              className="bar"
              opacity={sel === null || sel === i ? 1 : 0.45}
              onMouseEnter={() => setSel(i)}
            />
          );
        })}
        <text x="40" y="132" textAnchor="end" className="axis">
          0
        </text>
        <text x="40" y="16" textAnchor="end" className="axis">
          {tokens(max)}
        </text>
      </svg>
    </div>
  );
}

function DayLine({days}: {days: UsageRecord["days"]}) {
  const [sel, setSel] = useState<number | null>(null);
  const slot = (640 - 54) / Math.max(1, days.length);
  const x = (i: number) => 46 + i * slot + slot / 2;
  const y = (v: number) => 10 + 118 - (v / 100) * 118;
  const shown = days[sel ?? days.length - 1];
  const at = sel ?? days.length - 1;
  return (
    <div>
      <p>
        <strong>{`${shown.cache_pct.toFixed(0)}%`}</strong>{" "}
        {sel === null ? `on ${dayText(shown.day)}` : `${dayText(shown.day)} · ${count(shown.misses)} requests read the whole context again`}
      </p>
      <svg
        viewBox="0 0 640 150"
        className="day-chart"
        role="img"
        aria-label={`Served from cache, per day, ${dayText(days[0].day)} to ${dayText(days[days.length - 1].day)}, latest ${days[days.length - 1].cache_pct.toFixed(0)}%`}
        onMouseLeave={() => setSel(null)}
      >
        <polyline points={days.map((d, i) => `${x(i)},${y(d.cache_pct)}`).join(" ")} className="line" />
        {days.map((d, i) => (
          <rect key={d.day} x={46 + i * slot} y={10} width={slot} height={118} fill="transparent" onMouseEnter={() => setSel(i)} />
        ))}
        <circle cx={x(at)} cy={y(shown.cache_pct)} r={3.5} className="dot" />
        <text x="40" y="132" textAnchor="end" className="axis">
          0%
        </text>
        <text x="40" y="16" textAnchor="end" className="axis">
          100%
        </text>
      </svg>
    </div>
  );
}
