// Settings → General on the phone: the phone's own theme and text size, the
// computer's scheduler settings, and the computer the phone is paired with.
import {useEffect, useState} from "react";
import {commands} from "../host/calls";
import {errorText} from "../host/core";
import {read, write} from "../host/storage";
import {idleChoices, overnight} from "../schedule/model";
import type {ScheduleSettings} from "../schedule/model";
import type {Theme} from "../host/types";
import {applyTheme, readTheme} from "../shell/theme";
import {useSave} from "../shell/useSave";
import {Appearance, Card, Choice, Row, Switch} from "./Card";

export function PhoneSettings({computer}: {computer: string}) {
  const [theme, setTheme] = useState<Theme>(() => readTheme(read("tr.phone.theme")));
  return (
    <>
      <Appearance
        hint="Applies to this phone only. System follows the phone's own setting."
        order={["system", "light", "dark"]}
        theme={theme}
        onTheme={(t) => {
          setTheme(t);
          write("tr.phone.theme", t);
          applyTheme(t);
        }}
        scaleKey="tr.phone.textScale"
      >
        <p className="setting-hint">Keep the agent on track: this is how sessions, schedules and memory will read on this phone.</p>
      </Appearance>
      <ScheduleSettingsCard />
      <Card title="This phone">
        <Row label="Your computer">
          <span className="muted">{computer}</span>
        </Row>
      </Card>
    </>
  );
}

const kHours = Array.from({length: 24}, (_, h) => h);
const hourText = (h: number) => `${String(h).padStart(2, "0")}:00`;

function ScheduleSettingsCard() {
  const [saved, setSaved] = useState<ScheduleSettings | null>(null);
  const [edit, setEdit] = useState<ScheduleSettings | null>(null);
  const {saving, error, setError, save} = useSave();
  useEffect(() => {
    commands.scheduleSettings().then(
      (s) => {
        setSaved(s as ScheduleSettings);
        setEdit(s as ScheduleSettings);
      },
      (e) => setError(errorText(e)),
    );
  }, []);
  if (!saved || !edit)
    return (
      <Card title="Scheduled sessions">
        <p className={error ? "error-text" : "setting-hint"}>{error ?? "Reading the settings from your computer…"}</p>
      </Card>
    );
  const set = (p: Partial<ScheduleSettings>) => setEdit({...edit, ...p});
  const limited = edit.window_from !== null && edit.window_to !== null;
  const changed = JSON.stringify(edit) !== JSON.stringify(saved);
  const hour = (label: string, value: number | null, key: "window_from" | "window_to") => (
    <select aria-label={label} value={value ?? 0} onChange={(e) => set({[key]: Number(e.target.value)})}>
      {kHours.map((h) => (
        <option key={h} value={h}>
          {hourText(h)}
        </option>
      ))}
    </select>
  );
  return (
    <Card title="Scheduled sessions">
      <Row label="Run scheduled sessions" hint="Off pauses every start. Running sessions still close when idle.">
        <Switch label="Run scheduled sessions" on={edit.enabled} onChange={(v) => set({enabled: v})} />
      </Row>
      <Row label="Close after idle" hint="New schedules start with this time.">
        <Choice<string>
          label="Close after idle"
          options={idleChoices.map((n) => [String(n), `${n}m`])}
          value={String(edit.default_idle_minutes)}
          onChange={(v) => set({default_idle_minutes: Number(v)})}
        />
      </Row>
      <Row label="Default folder" hint="New schedules run here unless you choose another.">
        <input aria-label="Default folder" placeholder="~/code/app" value={edit.default_folder} onChange={(e) => set({default_folder: e.target.value})} />
      </Row>
      <Row label="Sessions at once" hint="Others wait their turn.">
        <div className="stepper">
          <button type="button" aria-label="Fewer" disabled={edit.max_running <= 1} onClick={() => set({max_running: edit.max_running - 1})}>
            −
          </button>
          <span aria-label="Sessions at once">{edit.max_running}</span>
          <button type="button" aria-label="More" disabled={edit.max_running >= 10} onClick={() => set({max_running: edit.max_running + 1})}>
            +
          </button>
        </div>
      </Row>
      <Row label="Only start at certain hours" hint="For example working hours, or overnight.">
        <Switch
          label="Only start at certain hours"
          on={limited}
          onChange={(v) => set(v ? {window_from: 9, window_to: 18} : {window_from: null, window_to: null})}
        />
      </Row>
      {limited && (
        <Row label="Hours" hint={overnight(edit) ? "overnight" : undefined}>
          <span className="stepper">
            From {hour("From", edit.window_from, "window_from")} To {hour("To", edit.window_to, "window_to")}
          </span>
        </Row>
      )}
      {(changed || error) && (
        <div className="dialog-actions">
          {error && <span className="error-text">{error}</span>}
          <button
            type="button"
            className="primary"
            disabled={saving}
            onClick={() =>
              save(
                () => commands.scheduleSettingsSave(edit),
                (s) => {
                  setSaved(s as ScheduleSettings);
                  setEdit(s as ScheduleSettings);
                },
              )
            }
          >
            {saving ? "Saving…" : "Save changes"}
          </button>
        </div>
      )}
    </Card>
  );
}
