// The phone's Schedule screen: the computer's scheduled sessions by group,
// read again every 8 s while shown, and the sheet that schedules a new one.
import {useCallback, useEffect, useState} from "react";
import {commands} from "../host/calls";
import {errorText} from "../host/core";
import {badge, canSchedule, defaultStartTime, idleChoices, phoneDetailLine, phoneGroups, request} from "../schedule/model";
import type {Form, Schedule, ScheduleSettings, Start} from "../schedule/model";
import {runBusy} from "./runBusy";

const kListEveryMs = 8000;
const kPlaceholder = "Run the test suite and fix anything that fails.";

export function PhoneSchedule({onSettings}: {onSettings: () => void}) {
  const [items, setItems] = useState<Schedule[] | null>(null);
  const [settings, setSettings] = useState<ScheduleSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  const load = useCallback(
    () =>
      commands.scheduleList().then(
        (l) => setItems(l as Schedule[]),
        (e) => setError(errorText(e)),
      ),
    [],
  );
  useEffect(() => {
    void load();
    const timer = window.setInterval(() => void load(), kListEveryMs);
    commands.scheduleSettings().then(
      (s) => setSettings(s as ScheduleSettings),
      () => undefined,
    );
    return () => window.clearInterval(timer);
  }, [load]);

  const cancel = (id: string) =>
    commands.scheduleCancel(id).then(
      () => load(),
      (e) => setError(errorText(e)),
    );
  const groups = phoneGroups(items ?? []);
  const group = (title: string, list: Schedule[]) =>
    list.length > 0 && (
      <section className="phone-group" aria-label={title}>
        <h2>{title}</h2>
        <ul className="phone-schedule-items">
          {list.map((s) => (
            <li key={s.id}>
              <span className="phone-row-text">
                <strong className="phone-two-lines">{s.prompt}</strong>
                <span className="muted">{s.cwd}</span>
                <span className="muted">{phoneDetailLine(s)}</span>
              </span>
              <span className="badge">{badge[s.state]}</span>
              {(s.state === "pending" || s.state === "running") && (
                <button type="button" onClick={() => void cancel(s.id)}>
                  {s.state === "pending" ? "Cancel" : "Stop"}
                </button>
              )}
            </li>
          ))}
        </ul>
      </section>
    );
  return (
    <section className="phone-app phone-schedule" aria-label="Schedule">
      <header className="phone-app-head">
        <div>
          <h1>Schedule</h1>
          <p className="muted">Start an agent with a prompt, now or later. It closes by itself once it has been idle.</p>
        </div>
        <button type="button" onClick={onSettings}>
          Settings
        </button>
      </header>
      {settings && !settings.enabled && (
        <p className="phone-notice">Scheduling is paused on your computer. New schedules wait until it is turned back on in Settings.</p>
      )}
      <button type="button" className="primary" onClick={() => setAdding(true)}>
        New scheduled session
      </button>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {items === null ? (
        <p className="muted">Loading…</p>
      ) : items.length === 0 ? (
        <div className="phone-center">
          <strong>Nothing scheduled</strong>
          <p className="muted">Give the agent a task and a time. It will work on it while you're away.</p>
        </div>
      ) : (
        <>
          {group("Running", groups.running)}
          {group("Upcoming", groups.upcoming)}
          {group("Recent", groups.recent)}
        </>
      )}
      {adding && (
        <ScheduleSheet
          settings={settings}
          onDone={() => {
            setAdding(false);
            void load();
          }}
          onClose={() => setAdding(false)}
        />
      )}
    </section>
  );
}

function ScheduleSheet({settings, onDone, onClose}: {settings: ScheduleSettings | null; onDone: () => void; onClose: () => void}) {
  const [form, setForm] = useState<Form>(() => ({prompt: "", folder: "", start: "now", when: defaultStartTime(new Date()), time: "09:00", idle: null}));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const idle = form.idle ?? settings?.default_idle_minutes ?? 15;
  const starts: [Start, string][] = [
    ["now", "Now"],
    ["once", "Once"],
    ["daily", "Daily"],
    ["weekdays", "Weekdays"],
  ];
  const submit = () => {
    const r = request(form, settings, null);
    setError(null);
    if ("error" in r) {
      setError(r.error);
      return;
    }
    runBusy(setBusy, setError, () => commands.scheduleAdd(r), onDone);
  };
  return (
    <div className="phone-sheet" role="dialog" aria-label="New scheduled session">
      <header>
        <h2>New scheduled session</h2>
        <button type="button" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </header>
      <label className="phone-field">
        <span>What should the agent do?</span>
        <textarea rows={4} maxLength={4000} placeholder={kPlaceholder} value={form.prompt} onChange={(e) => setForm({...form, prompt: e.target.value})} />
      </label>
      <label className="phone-field">
        <span>Folder on your computer</span>
        <input value={form.folder} placeholder={settings?.default_folder || undefined} onChange={(e) => setForm({...form, folder: e.target.value})} />
        {!settings?.default_folder.trim() && <span className="muted">For example ~/code/app</span>}
      </label>
      <div className="phone-field">
        <span>Start</span>
        <div className="choice" role="radiogroup" aria-label="Start">
          {starts.map(([v, label]) => (
            <button key={v} type="button" role="radio" aria-checked={form.start === v} className={form.start === v ? "on" : ""} onClick={() => setForm({...form, start: v})}>
              {label}
            </button>
          ))}
        </div>
        {form.start === "once" && (
          <input type="datetime-local" aria-label="Start at" value={form.when} onChange={(e) => setForm({...form, when: e.target.value})} />
        )}
        {(form.start === "daily" || form.start === "weekdays") && (
          <input type="time" aria-label="Time of day" value={form.time} onChange={(e) => setForm({...form, time: e.target.value})} />
        )}
      </div>
      <div className="phone-field">
        <span>Close after idle</span>
        <div className="choice" role="radiogroup" aria-label="Close after idle">
          {idleChoices.map((n) => (
            <button key={n} type="button" role="radio" aria-checked={idle === n} className={idle === n ? "on" : ""} onClick={() => setForm({...form, idle: n})}>
              {n}m
            </button>
          ))}
        </div>
        <span className="muted">A session that is working, or waiting for your answer, is never closed.</span>
      </div>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <button type="button" className="primary" disabled={!canSchedule(form, settings, null, busy)} onClick={submit}>
        {busy ? "Scheduling…" : form.start === "now" ? "Start now" : "Schedule"}
      </button>
    </div>
  );
}
