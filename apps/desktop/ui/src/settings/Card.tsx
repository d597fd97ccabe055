// The cards of the settings sections: a titled card, and its rows of a label,
// an optional hint and a control on the right, and the switch they hold.
import type {ReactNode} from "react";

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
