// The cards of the settings sections: a titled card, its rows of a label, an
// optional hint and a control on the right, and the controls they hold.
import {useState} from "react";
import type {ReactNode} from "react";
import {read, write} from "../host/storage";
import type {Theme} from "../host/types";
import {applyTextScale, readTextScale} from "../shell/theme";

export function Card({title, children, className}: {title: string; children: ReactNode; className?: string}) {
  return (
    <section className={`card${className ? " " + className : ""}`} aria-label={title}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

export function Row({label, hint, children, danger}: {label: string; hint?: ReactNode; children?: ReactNode; danger?: boolean}) {
  return (
    <div className={`setting-row${danger ? " danger" : ""}`}>
      <div className="setting-text">
        <span className="setting-label">{label}</span>
        {hint && <span className="setting-hint">{hint}</span>}
      </div>
      <div className="setting-control">{children}</div>
    </div>
  );
}

export function Switch({label, on, onChange}: {label: string; on: boolean; onChange: (v: boolean) => void}) {
  return (
    <button type="button" role="switch" aria-label={label} aria-checked={on} className={`switch${on ? " on" : ""}`} onClick={() => onChange(!on)}>
      <span />
    </button>
  );
}

export function Choice<T extends string>({label, options, value, onChange}: {label: string; options: [T, string][]; value: T; onChange: (v: T) => void}) {
  return (
    <div className="choice" role="radiogroup" aria-label={label}>
      {options.map(([v, text]) => (
        <button key={v} type="button" role="radio" aria-checked={value === v} className={value === v ? "on" : ""} onClick={() => value !== v && onChange(v)}>
          {text}
        </button>
      ))}
    </div>
  );
}

// The text size as a stepper, kept under `key` and applied at once.
export function TextSize({storageKey}: {storageKey: string}) {
  const [scale, setScale] = useState(() => readTextScale(read(storageKey)));
  const step = (d: number) => {
    const n = Math.min(150, Math.max(80, scale + d));
    setScale(n);
    write(storageKey, String(n));
    applyTextScale(n);
  };
  return (
    <div className="stepper">
      <button type="button" aria-label="Smaller text" disabled={scale <= 80} onClick={() => step(-5)}>
        A−
      </button>
      <span aria-label="Text size">{scale}%</span>
      <button type="button" aria-label="Larger text" disabled={scale >= 150} onClick={() => step(5)}>
        A+
      </button>
    </div>
  );
}

const kThemeLabels: Record<Theme, string> = {light: "Light", dark: "Dark", system: "System"};

// The card of the colour theme, in the given order, and the text size kept under `scaleKey`.
export function Appearance({
  hint,
  order,
  theme,
  onTheme,
  scaleKey,
  children,
}: {
  hint: string;
  order: Theme[];
  theme: Theme;
  onTheme: (t: Theme) => void;
  scaleKey: string;
  children?: ReactNode;
}) {
  return (
    <Card title="Appearance">
      <Row label="Theme" hint={hint}>
        <Choice<Theme> label="Theme" options={order.map((t) => [t, kThemeLabels[t]])} value={theme} onChange={onTheme} />
      </Row>
      <Row label="Text size" hint="Changes the text only. The layout stays the same.">
        <TextSize storageKey={scaleKey} />
      </Row>
      {children}
    </Card>
  );
}
