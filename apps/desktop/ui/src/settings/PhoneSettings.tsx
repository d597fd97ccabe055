// Settings → General on the phone: the phone's own theme and text size, and
// the computer it is paired with.
import {useState} from "react";
import {read, write} from "../host/storage";
import type {Theme} from "../host/types";
import {applyTheme, readTheme} from "../shell/theme";
import {Card, Choice, Row, TextSize} from "./Card";

export function PhoneSettings({computer}: {computer: string}) {
  const [theme, setTheme] = useState<Theme>(() => readTheme(read("tr.phone.theme")));
  return (
    <>
      <Card title="Appearance">
        <Row label="Theme" hint="Applies to this phone only. System follows the phone's own setting.">
          <Choice<Theme>
            label="Theme"
            options={[
              ["system", "System"],
              ["light", "Light"],
              ["dark", "Dark"],
            ]}
            value={theme}
            onChange={(t) => {
              setTheme(t);
              write("tr.phone.theme", t);
              applyTheme(t);
            }}
          />
        </Row>
        <Row label="Text size" hint="Changes the text only. The layout stays the same.">
          <TextSize storageKey="tr.phone.textScale" />
        </Row>
        <p className="setting-hint">Keep the agent on track: this is how sessions, schedules and memory will read on this phone.</p>
      </Card>
      <Card title="This phone">
        <Row label="Your computer">
          <span className="muted">{computer}</span>
        </Row>
      </Card>
    </>
  );
}
