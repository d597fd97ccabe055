// The settings panel: the desktop's saved settings, the permission policy,
// the memory and team pages, and About with the software update.
import {useEffect, useState} from "react";
import {errorText, insideShell} from "../host/core";
import {commands, session, shell} from "../host/calls";
import type {Privacy} from "../host/calls";
import type {AgentDef, Settings} from "../host/types";
import {MemoryView} from "../memory/MemoryView";
import {TeamsPage} from "../team/TeamsPage";
import {Appearance, Card, Row, Switch} from "./Card";
import {PhoneSection} from "./PhoneSection";
import {PhoneSettings} from "./PhoneSettings";
import {SetupCard} from "../setup/SetupCard";
import {relativeTime} from "../shell/relativeTime";
import {useSave} from "../shell/useSave";
import {discarded, kEvents, kGrades, kPackageUpdates, kPolicies, needsSave, readiness, textValue, usageCountsOff} from "./model";
import type {GradeStats} from "./model";
import {checkForUpdate, installUpdate, onUpdate, updateCardText, updateState, workingSessions} from "./update";
import type {UpdateState} from "./update";
import "./settings.css";

export type Section = "general" | "claude" | "permissions" | "phone" | "memory" | "team" | "about";

const kSections: [Section, string][] = [
  ["general", "General"],
  ["claude", "Claude"],
  ["permissions", "Permissions"],
  ["phone", "Phone"],
  ["memory", "Memory"],
  ["team", "Team"],
  ["about", "About"],
];

export function SettingsPanel({
  settings,
  initial = "general",
  usage = false,
  phone,
  onSave,
  onPatch,
  onClose,
}: {
  settings: Settings;
  initial?: Section;
  usage?: boolean;
  // On the phone: the name of the computer whose settings these are.
  phone?: string;
  onSave: (s: Settings) => Promise<void>;
  onPatch: (p: Partial<Settings>) => Promise<boolean>;
  onClose: () => void;
}) {
  const [section, setSection] = useState<Section>(initial);
  const [work, setWork] = useState<Settings>(settings);
  const {saving, error: saveError, setError: setSaveError, save} = useSave();

  useEffect(() => {
    commands.telemetryPanel("settings");
  }, []);

  // A change the host refuses goes back to what the shell holds.
  const patch = (p: Partial<Settings>) => {
    const before = Object.fromEntries(Object.keys(p).map((k) => [k, settings[k as keyof Settings]]));
    setWork((w) => ({...w, ...p}));
    void onPatch(p).then((ok) => {
      if (!ok) setWork((w) => ({...w, ...before}));
    });
  };
  const edit = (p: Partial<Settings>) => setWork((w) => ({...w, ...p}));
  const pick = (s: Section) => {
    if (s === "memory" && section !== "memory") commands.telemetryPanel("knowledge");
    if (s === "team" && section !== "team") commands.telemetryPanel("team");
    setSection(s);
  };

  const showBar = needsSave(work, settings) || saveError !== null;
  return (
    <section className="settings" aria-label="Settings">
      {phone === undefined && (
        <header className="settings-head">
          <h1>Settings</h1>
          <span className="spacer" />
          <button type="button" aria-label="Close settings" onClick={onClose}>
            ✕
          </button>
        </header>
      )}
      <div className="settings-tabs" role="tablist" aria-label="Settings sections">
        {kSections.filter(([id]) => phone === undefined || id !== "phone").map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={section === id} className={section === id ? "on" : ""} onClick={() => pick(id)}>
            {label}
          </button>
        ))}
      </div>
      <div className="settings-body">
        {section === "general" && <General work={work} patch={patch} edit={edit} phone={phone} />}
        {section === "general" && phone === undefined && (
          <SetupCard claudePath={typeof settings.claude_path === "string" ? settings.claude_path : null} />
        )}
        {section === "claude" && <Claude work={work} edit={edit} phone={phone !== undefined} />}
        {section === "permissions" && <Permissions work={work} patch={patch} />}
        {section === "phone" && <PhoneSection work={work} patch={patch} />}
        {section === "memory" && <MemoryView usage={usage} onTeam={() => pick("team")} />}
        {section === "team" && <TeamsPage phone={phone !== undefined} />}
        {section === "about" && <About phone={phone !== undefined} />}
      </div>
      {showBar && (
        <div className="save-bar" role="region" aria-label="Unsaved settings">
          {saveError && <span className="error-text">{saveError}</span>}
          <span className="spacer" />
          <button
            type="button"
            onClick={() => {
              setWork(discarded(work, settings));
              setSaveError(null);
            }}
          >
            Discard
          </button>
          <button
            type="button"
            className="primary"
            disabled={saving}
            onClick={() => save(() => onSave(work))}
          >
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      )}
    </section>
  );
}

function TextSetting({
  label,
  value,
  placeholder,
  disabled,
  onChange,
}: {
  label: string;
  value: unknown;
  placeholder: string;
  disabled?: boolean;
  onChange: (v: string | null) => void;
}) {
  return (
    <input
      aria-label={label}
      disabled={disabled}
      value={typeof value === "string" ? value : ""}
      placeholder={placeholder}
      onChange={(e) => onChange(textValue(e.target.value))}
    />
  );
}


// The host's privacy state, once per view; null until it is read (or outside the shell).
function usePrivacy(): [Privacy | null, (p: Privacy) => void] {
  const [privacy, setPrivacy] = useState<Privacy | null>(null);
  useEffect(() => {
    if (insideShell()) commands.privacy().then(setPrivacy, () => undefined);
  }, []);
  return [privacy, setPrivacy];
}

function PrivacyCard() {
  const [privacy, setPrivacy] = usePrivacy();
  const [error, setError] = useState<string | null>(null);
  const off = privacy && usageCountsOff(privacy);
  const change = (on: boolean) => {
    setError(null);
    commands.privacySet(on).then(setPrivacy, (e) => setError(errorText(e)));
  };
  return (
    <Card title="Privacy">
      <Row
        label="Anonymous usage counts"
        hint="Counts only: how often Tallowreach opens, learnings recorded and recalled, research reused, browser tests passed, and panels you open. Never prompts, code, names or anything you type. See Settings → About."
      >
        {privacy && (off ? <span className="muted">{off}</span> : <Switch label="Anonymous usage counts" on={privacy.usage_counts} onChange={change} />)}
      </Row>
      {error && <p className="error-text">{error}</p>}
    </Card>
  );
}

function General({
  work,
  patch,
  edit,
  phone,
}: {
  work: Settings;
  patch: (p: Partial<Settings>) => void;
  edit: (p: Partial<Settings>) => void;
  phone?: string;
}) {
  return (
    <>
      {phone !== undefined ? (
        <PhoneSettings computer={phone} />
      ) : (
        <>
          <PrivacyCard />
          <Appearance
            hint="System follows this computer's light and dark setting."
            order={["light", "dark", "system"]}
            theme={work.theme}
            onTheme={(theme) => patch({theme})}
            scaleKey="tr.desktop.textScale"
          />
        </>
      )}
      <Card title={phone !== undefined ? `Sessions on ${phone}` : "Sessions"}>
        <div className="mode-choice" role="radiogroup" aria-label="Session mode">
          {(
            [
              ["terminal", "Terminal", "The full Claude Code terminal interface in each tab."],
              ["chat", "Chat", "A chat view of the same sessions, with formatted replies."],
            ] as const
          ).map(([v, label, hint]) => (
            <button key={v} type="button" role="radio" aria-checked={work.mode === v} className={work.mode === v ? "on" : ""} onClick={() => work.mode !== v && patch({mode: v})}>
              <strong>{label}</strong>
              <span className="setting-hint">{hint}</span>
            </button>
          ))}
        </div>
        <p className="setting-hint">Switches at once: open tabs restart in the new mode, and their conversations carry over.</p>
        <Row label="Name sessions automatically" hint="From the first prompt, then a short title from Claude. Renaming a tab keeps your name.">
          <Switch label="Name sessions automatically" on={work.auto_titles !== false} onChange={(v) => edit({auto_titles: v})} />
        </Row>
        <Row
          label="Start agents in the home folder"
          hint="Off: a tab in your home folder asks first, since an agent there can read everything in it: documents, downloads, keys and the rest."
        >
          <Switch label="Start agents in the home folder" on={work.allow_home === true} onChange={(v) => edit({allow_home: v})} />
        </Row>
        <Row label="Default folder" hint="Where new sessions start.">
          <TextSetting label="Default folder" value={work.default_cwd} placeholder="~ (home folder)" onChange={(v) => edit({default_cwd: v})} />
        </Row>
      </Card>
    </>
  );
}

const kPermissionModes: [string, string][] = [
  ["", "Ask before edits and commands"],
  ["acceptEdits", "Accept file edits"],
  ["plan", "Plan only, no changes"],
  ["bypassPermissions", "Allow everything"],
];

function Claude({work, edit, phone}: {work: Settings; edit: (p: Partial<Settings>) => void; phone: boolean}) {
  const [agents, setAgents] = useState<AgentDef[] | null>(null);
  useEffect(() => {
    session.agents().then(
      (r) => setAgents(r.agents ?? []),
      () => setAgents([]),
    );
  }, []);
  const list = agents ?? [];
  const chosen = work.agent ?? null;
  const missing = chosen !== null && agents !== null && !list.some((a) => a.name === chosen);
  const desc = list.find((a) => a.name === chosen)?.description;
  const agentHint = desc
    ? desc
    : missing
      ? "This agent isn't on this computer anymore."
      : list.length === 0
        ? "No agents on this computer yet. Add them in ~/.claude/agents, or install a plugin that has some."
        : "New Claude tabs start as this agent.";
  const bypass = work.permission_mode === "bypassPermissions";
  return (
    <>
      <Card title="Claude">
        <Row label="Default agent" hint={agentHint}>
          <select aria-label="Default agent" value={chosen ?? ""} onChange={(e) => edit({agent: e.target.value === "" ? null : e.target.value})}>
            <option value="">Claude Code (no agent)</option>
            {list.map((a) => (
              <option key={a.name} value={a.name}>
                {a.source === "user" ? a.name : `${a.name} (${a.source})`}
              </option>
            ))}
            {missing && <option value={chosen}>{`${chosen} (missing)`}</option>}
          </select>
        </Row>
        <Row label="Model" hint="Leave empty for Claude Code's default.">
          <TextSetting label="Model" value={work.model} placeholder="Default" onChange={(v) => edit({model: v})} />
        </Row>
        <Row
          label="Permissions"
          danger={bypass}
          hint={bypass ? "Claude can run any command without asking." : "In chat, Claude asks in the conversation; in a terminal, in the terminal."}
        >
          <select
            aria-label="Permissions"
            className={bypass ? "danger" : ""}
            value={typeof work.permission_mode === "string" ? work.permission_mode : ""}
            onChange={(e) => edit({permission_mode: e.target.value === "" ? null : e.target.value})}
          >
            {kPermissionModes.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </Row>
        <Row label="Claude CLI" hint={phone ? "Change this on your computer: it picks the program Tallowreach runs." : "Found on your PATH unless set."}>
          <TextSetting label="Claude CLI" value={work.claude_path} placeholder="claude" disabled={phone} onChange={(v) => edit({claude_path: v})} />
        </Row>
      </Card>
      <Card title="Your app">
        <Row label="Address" hint="Where the app you're building runs. Agents open it in the Browser to see and use its UI, and you watch.">
          <TextSetting label="Address" value={work.app_url} placeholder="http://localhost:3000" onChange={(v) => edit({app_url: v})} />
        </Row>
        <Row
          label="Start command"
          hint={phone ? "Change this on your computer: it is a command Tallowreach runs there." : "Run in the session's folder when the app isn't up. Optional."}
        >
          <TextSetting label="Start command" value={work.app_start} placeholder="npm run dev" disabled={phone} onChange={(v) => edit({app_start: v})} />
        </Row>
      </Card>
    </>
  );
}

interface TrustRecord {
  approvals: number;
  denials: number;
  last_approved_at: string | null;
}
interface Decision {
  grade: string;
  signature: string;
  reason: string;
  auto: string | null;
  answer: string | null;
}
interface PolicyData {
  projects: Record<string, Record<string, TrustRecord>>;
  stats: Record<string, GradeStats>;
  recent: Decision[];
}

function Permissions({work, patch}: {work: Settings; patch: (p: Partial<Settings>) => void}) {
  const [data, setData] = useState<PolicyData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () =>
    session.permissions(null).then(
      (r) => {
        setData(r as PolicyData);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  useEffect(() => {
    void load();
  }, []);
  const mode = typeof work.permissions === "string" ? work.permissions : "shadow";
  const learned = Object.entries(data?.projects ?? {}).filter(([, r]) => Object.keys(r).length > 0);
  return (
    <>
      <Card title="Permission grading">
        <p className="setting-hint">
          Every action an agent asks to take is graded, from G0 (reads) to G5 (destructive). Safe ones can go ahead without asking, based
          on fixed rules and what you've approved before. Changes to agent settings, keys and memory are always refused.
        </p>
        <div className="policy" role="radiogroup" aria-label="Permission grading">
          {kPolicies.map((p) => (
            <label key={p.value} className={`policy-row${p.danger ? " danger" : ""}`}>
              <input type="radio" name="permissions" checked={mode === p.value} onChange={() => patch({permissions: p.value})} />
              <span>
                <strong>{p.label}</strong>
                <span className="setting-hint">{p.hint}</span>
              </span>
            </label>
          ))}
        </div>
      </Card>
      <Card title="Track record">
        <p className="setting-hint">
          How often Tallowreach's call matched yours. A grade is ready for Balanced after 500 answers with almost no wrong guesses (none for
          G3).
        </p>
        {kGrades.map(([g, label]) => {
          const s = data?.stats?.[g];
          return (
            <Row key={g} label={label} hint={readiness(g, s)}>
              <span className="muted">{s ? `${s.would_save} would skip · ${s.false_allows} wrong · ${s.auto_allowed} auto` : "—"}</span>
            </Row>
          );
        })}
      </Card>
      <Card title="Learned">
        {learned.length === 0 ? (
          <p className="setting-hint">Nothing yet. Approvals you give are remembered per project.</p>
        ) : (
          learned.flatMap(([project, records]) =>
            Object.entries(records).map(([signature, r]) => (
              <div key={project + signature} className="trust-row">
                <span className={`shield ${r.denials > 0 ? "danger" : "ok"}`} aria-hidden>
                  ◆
                </span>
                <div className="setting-text">
                  <code>{signature}</code>
                  <span className="setting-hint">
                    {`${project} · approved ${r.approvals}×`}
                    {r.denials > 0 ? ` · denied ${r.denials}×` : ""}
                    {r.last_approved_at ? ` · ${relativeTime(Date.parse(r.last_approved_at) / 1000)}` : ""}
                  </span>
                </div>
                <button
                  type="button"
                  aria-label={`Forget ${signature}`}
                  onClick={() => session.revokeTrust(project, signature).then(load, (e) => setError(errorText(e)))}
                >
                  ✕
                </button>
              </div>
            )),
          )
        )}
      </Card>
      <Card title="Recent decisions">
        {(data?.recent ?? []).length === 0 ? (
          <p className="setting-hint">None yet.</p>
        ) : (
          (data?.recent ?? []).slice(0, 20).map((d, i) => (
            <div key={i} className="decision-row" title={d.reason}>
              <span className="badge">{d.grade}</span>
              <code className="decision-what">{d.signature === "denied" ? d.reason : d.signature}</code>
              <span className="muted">
                {d.auto ? `${d.auto === "allow" ? "allowed" : "denied"} automatically` : d.answer ? `you: ${d.answer}` : ""}
              </span>
            </div>
          ))
        )}
        {error && <p className="error-text">{error}</p>}
      </Card>
    </>
  );
}

function UpdateCard({update, version, armed, install}: {update: UpdateState; version: string | null; armed: boolean; install: () => Promise<void>}) {
  return (
    <>
      <p role="status">{updateCardText(update, version, armed)}</p>
      {update.status === "available" && update.notes && <pre className="notes">{update.notes}</pre>}
      <div className="dialog-actions">
        <button
          type="button"
          disabled={update.status === "checking" || update.status === "installing"}
          onClick={() => void checkForUpdate(true)}
        >
          Check for updates
        </button>
        {update.status === "available" && (
          <button type="button" className="primary" onClick={() => void install()}>
            {armed ? "Restart and update" : `Install ${update.version} and restart`}
          </button>
        )}
      </div>
    </>
  );
}

function About({phone}: {phone: boolean}) {
  const [privacy] = usePrivacy();
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState(updateState);
  const [armed, setArmed] = useState(false);
  useEffect(() => {
    if (insideShell())
      shell.appVersion().then(
        (v) => setVersion(String(v)),
        () => undefined,
      );
    return onUpdate(setUpdate);
  }, []);
  const install = async () => {
    if (!armed && (await workingSessions()) > 0) {
      setArmed(true);
      return;
    }
    setArmed(false);
    await installUpdate();
  };
  return (
    <>
      <Card title="Tallowreach">
        <div className="about-head">
          <strong>Tallowreach</strong>
          {version && <span className="badge">{version}</span>}
        </div>
        <p>A coding agent that remembers what worked on your project, and spends fewer tokens doing it.</p>
        <p className="setting-hint">
          It runs Claude Code and Kiro in tabs on your computer, records what worked, what failed and why on each project, and gives that
          back to the next session. Every tab starts with settings that cut tokens. Everything stays on your computer.
        </p>
      </Card>
      <Card title="Software update">
        {phone ? (
          <p role="status">This phone app updates itself. Update Tallowreach on your computer from its own Settings → About.</p>
        ) : privacy && !privacy.updates ? (
          <p role="status">{kPackageUpdates}</p>
        ) : (
          <UpdateCard update={update} version={version} armed={armed} install={install} />
        )}
      </Card>
      <Card title="What we count">
        <p className="setting-hint">Exactly what Tallowreach counts about how it is used, so you can decide.</p>
        <ul className="events">
          {kEvents.map(([name, text]) => (
            <li key={name}>
              <code>{name}</code> {text}
            </li>
          ))}
        </ul>
        <p className="setting-hint">
          Every count carries the app version, your platform and a random install ID. Counts are grouped into ranges and sent every five
          minutes to the collection service that config.toml names, only while Anonymous usage counts is on and DO_NOT_TRACK is not
          set. With no service set, nothing is counted or sent.
        </p>
      </Card>
      <Card title="What we never count">
        <ul>
          <li>What you type or ask: prompts, replies, and the text of learnings.</li>
          <li>Code, file contents, and the names of files, folders, projects, sessions or teams.</li>
          <li>Paths, web addresses you visit, keys and tokens.</li>
          <li>
            Who you are: your name, email, accounts, teams, or anything about your computer. The install ID is random and made from none of
            these.
          </li>
        </ul>
      </Card>
    </>
  );
}
