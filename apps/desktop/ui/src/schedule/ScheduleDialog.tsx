import {useCallback, useEffect, useRef, useState} from "react";
import {commands} from "../host/calls";
import {useEscape} from "../shell/useEscape";
import {
  badge,
  canSchedule,
  defaultStartTime,
  detailLine,
  idleChoices,
  maxItems,
  overnight,
  request,
  timeText,
  whenText,
  type Form,
  type Schedule,
  type ScheduleSettings,
  type Start,
} from "./model";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const hours = Array.from({length: 24}, (_, h) => h);
const hourLabel = (h: number) => `${String(h).padStart(2, "0")}:00`;

// A labelled choice of the hours of the day.
function HourChoice({label, hour, onHour}: {label: string; hour: number; onHour: (h: number) => void}) {
  return (
    <label>
      {label}
      <select value={hour} onChange={(e) => onHour(Number(e.target.value))}>
        {hours.map((h) => (
          <option key={h} value={h}>
            {hourLabel(h)}
          </option>
        ))}
      </select>
    </label>
  );
}

// "Scheduled sessions": start an agent with a prompt now or on a schedule, see what is
// scheduled, and the scheduler's rules.
export function ScheduleDialog({activeFolder, onClose}: {activeFolder: string | null; onClose: () => void}) {
  const [tab, setTab] = useState<"schedule" | "settings">("schedule");
  const [items, setItems] = useState<Schedule[] | null>(null);
  const [saved, setSaved] = useState<ScheduleSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The folder starts as the one the schedule would run in: the settings' default folder once they
  // are read, else the current tab's; typing in it keeps what was typed.
  const [form, setForm] = useState<Form>(() => ({
    prompt: "",
    folder: activeFolder ?? "",
    start: "now",
    when: whenText(defaultStartTime(new Date())),
    time: timeText(9, 0),
    idle: null,
  }));
  const folderTyped = useRef(false);
  const [busy, setBusy] = useState(false);

  const load = useCallback(() => {
    commands
      .scheduleList()
      .then((l) => setItems(l as Schedule[]))
      .catch((e) => setError(errorText(e)));
  }, []);
  useEffect(() => {
    load();
    const timer = window.setInterval(load, 5000);
    commands
      .scheduleSettings()
      .then((s) => {
        const settings = s as ScheduleSettings;
        setSaved(settings);
        if (!folderTyped.current && settings.default_folder.trim()) setForm((f) => ({...f, folder: settings.default_folder}));
      })
      .catch((e) => setError(errorText(e)));
    return () => window.clearInterval(timer);
  }, [load]);
  useEscape(onClose);

  const submit = () => {
    const r = request(form, saved, activeFolder);
    setError(null);
    if ("error" in r) {
      setError(r.error);
      return;
    }
    setBusy(true);
    commands
      .scheduleAdd(r)
      .then(() => {
        setForm((f) => ({...f, prompt: ""}));
        load();
      })
      .catch((e) => setError(errorText(e)))
      .finally(() => setBusy(false));
  };
  const cancel = (id: string) =>
    commands
      .scheduleCancel(id)
      .then(load)
      .catch((e) => setError(errorText(e)));

  const idle = form.idle ?? saved?.default_idle_minutes ?? 15;
  const starts: [Start, string][] = [
    ["now", "Now"],
    ["once", "Once at"],
    ["daily", "Every day"],
    ["weekdays", "Weekdays"],
  ];
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog schedule-dialog" role="dialog" aria-modal="true" aria-label="Scheduled sessions">
        <header className="schedule-head">
          <div>
            <h2>Scheduled sessions</h2>
            <p className="muted">
              Start an agent with a prompt, now or on a schedule. It closes by itself once it has been idle.
            </p>
          </div>
          <button type="button" onClick={onClose}>
            Close
          </button>
        </header>
        <div role="tablist" className="schedule-tabs">
          {(["schedule", "settings"] as const).map((t) => (
            <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
              {t === "schedule" ? "Schedule" : "Settings"}
            </button>
          ))}
        </div>
        {error && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
        {tab === "schedule" ? (
          <div className="schedule-form">
            {saved && !saved.enabled && (
              <p className="note">
                Scheduling is paused in Settings. Schedules you add will wait until it is turned back on.
              </p>
            )}
            <label>
              What should the agent do?
              <textarea
                rows={3}
                maxLength={4000}
                placeholder="Run the test suite and fix anything that fails."
                value={form.prompt}
                onChange={(e) => setForm({...form, prompt: e.target.value})}
              />
            </label>
            <label>
              Folder
              <input
                placeholder="~/code/app"
                value={form.folder}
                onChange={(e) => {
                  folderTyped.current = true;
                  setForm({...form, folder: e.target.value});
                }}
              />
            </label>
            <fieldset>
              <legend>Start</legend>
              {starts.map(([value, label]) => (
                <label key={value} className="choice">
                  <input
                    type="radio"
                    name="start"
                    checked={form.start === value}
                    onChange={() => setForm({...form, start: value})}
                  />
                  {label}
                </label>
              ))}
              {form.start === "once" && (
                <input
                  className="schedule-when"
                  aria-label="Start time"
                  placeholder={whenText(defaultStartTime(new Date()))}
                  value={form.when}
                  onChange={(e) => setForm({...form, when: e.target.value})}
                />
              )}
              {(form.start === "daily" || form.start === "weekdays") && (
                <input
                  className="schedule-time"
                  aria-label="Time of day"
                  placeholder={timeText(9, 0)}
                  value={form.time}
                  onChange={(e) => setForm({...form, time: e.target.value})}
                />
              )}
            </fieldset>
            <fieldset>
              <legend>Close after idle</legend>
              {idleChoices.map((n) => (
                <label key={n} className="choice">
                  <input type="radio" name="idle" checked={idle === n} onChange={() => setForm({...form, idle: n})} />
                  {n} min
                </label>
              ))}
            </fieldset>
            <p className="muted">A session that is working, or waiting for your answer, is never closed.</p>
            <div className="dialog-actions">
              <button
                type="button"
                className="primary"
                disabled={!canSchedule(form, saved, activeFolder, busy)}
                onClick={submit}
              >
                {busy ? "Scheduling…" : form.start === "now" ? "Start now" : "Schedule"}
              </button>
            </div>
            <h3>Scheduled</h3>
            {items === null ? (
              <p className="muted">Loading…</p>
            ) : items.length === 0 ? (
              <p className="muted">Nothing scheduled yet.</p>
            ) : (
              <ul className="schedule-list">
                {items.slice(0, maxItems).map((s) => (
                  <li key={s.id}>
                    <div className="schedule-item">
                      <strong>{s.prompt}</strong>
                      <span className="muted">{s.cwd}</span>
                      <span className="muted">{detailLine(s)}</span>
                    </div>
                    <span className={`badge badge-${s.state}`}>{badge[s.state]}</span>
                    {(s.state === "pending" || s.state === "running") && (
                      <button type="button" onClick={() => cancel(s.id)}>
                        {s.state === "pending" ? "Cancel" : "Stop"}
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </div>
        ) : saved === null ? (
          <p className="muted">Loading…</p>
        ) : (
          <ScheduleSettingsTab
            saved={saved}
            onSaved={(s) => {
              setSaved(s);
              setError(null);
            }}
            onError={setError}
          />
        )}
      </div>
    </div>
  );
}

function ScheduleSettingsTab({
  saved,
  onSaved,
  onError,
}: {
  saved: ScheduleSettings;
  onSaved: (s: ScheduleSettings) => void;
  onError: (e: string | null) => void;
}) {
  const [edit, setEdit] = useState(saved);
  const [saving, setSaving] = useState(false);
  // The settings last saved from here: "Saved" shows until the next change.
  const [stored, setStored] = useState<string | null>(null);
  const changed = JSON.stringify(edit) !== JSON.stringify(saved);
  const limited = edit.window_from !== null && edit.window_to !== null;
  const save = () => {
    setSaving(true);
    onError(null);
    commands
      .scheduleSettingsSave(edit)
      .then((s) => {
        onSaved(s as ScheduleSettings);
        setEdit(s as ScheduleSettings);
        setStored(JSON.stringify(s));
      })
      .catch((e) => onError(errorText(e)))
      .finally(() => setSaving(false));
  };
  const row = (title: string, hint: string, control: React.ReactNode) => (
    <div className="setting-row">
      <div>
        <div>{title}</div>
        <div className="muted">{hint}</div>
      </div>
      <div>{control}</div>
    </div>
  );
  return (
    <div className="schedule-settings">
      {row(
        "Run scheduled sessions",
        "Off pauses every start. Sessions already running still close when they are idle.",
        <input
          type="checkbox"
          role="switch"
          aria-label="Run scheduled sessions"
          checked={edit.enabled}
          onChange={(e) => setEdit({...edit, enabled: e.target.checked})}
        />,
      )}
      {row(
        "Close after idle",
        "New schedules start with this, and can change it.",
        <select
          aria-label="Close after idle"
          value={edit.default_idle_minutes}
          onChange={(e) => setEdit({...edit, default_idle_minutes: Number(e.target.value)})}
        >
          {idleChoices.map((n) => (
            <option key={n} value={n}>
              {n} min
            </option>
          ))}
        </select>,
      )}
      {row(
        "Default folder",
        "Where new schedules run, unless you pick another. Empty uses the folder you are in.",
        <input
          aria-label="Default folder"
          placeholder="~/code/app"
          value={edit.default_folder}
          onChange={(e) => setEdit({...edit, default_folder: e.target.value})}
        />,
      )}
      {row(
        "Sessions at once",
        "How many scheduled sessions may run together. More than this waits its turn.",
        <input
          type="number"
          aria-label="Sessions at once"
          min={1}
          max={10}
          value={edit.max_running}
          onChange={(e) => setEdit({...edit, max_running: Number(e.target.value)})}
        />,
      )}
      {row(
        "Only start between",
        "Limit when sessions may start, for example during working hours or overnight.",
        <div className="window">
          <label className="choice">
            <input
              type="checkbox"
              role="switch"
              checked={limited}
              onChange={(e) =>
                setEdit(
                  e.target.checked
                    ? {...edit, window_from: 9, window_to: 18}
                    : {...edit, window_from: null, window_to: null},
                )
              }
            />
            Limit the hours sessions start
          </label>
          {limited && (
            <>
              <HourChoice
                label="From"
                hour={edit.window_from ?? 9}
                onHour={(h) => setEdit({...edit, window_from: h})}
              />
              <HourChoice label="To" hour={edit.window_to ?? 18} onHour={(h) => setEdit({...edit, window_to: h})} />
              {overnight(edit) && <span className="muted">Runs overnight</span>}
            </>
          )}
        </div>,
      )}
      <div className="dialog-actions">
        {stored === JSON.stringify(edit) && <span className="muted">Saved</span>}
        <button type="button" className="primary" disabled={!changed || saving} onClick={save}>
          {saving ? "Saving…" : "Save settings"}
        </button>
      </div>
    </div>
  );
}
