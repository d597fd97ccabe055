// The phone's Apps tab: its home with the usage strip and the apps, and each
// app's screen, isolated so that a failing one shows its error in place.
import {useEffect, useState} from "react";
import {session as calls} from "../host/calls";
import {errorText} from "../host/core";
import type {Session, Settings} from "../host/types";
import {FilesPanel} from "../files/FilesPanel";
import {MemoryView} from "../memory/MemoryView";
import {UsageStrip} from "../memory/widgets";
import {SettingsPanel} from "../settings/SettingsPanel";
import {ErrorBoundary} from "../shell/ErrorBoundary";
import {TeamsPage} from "../team/TeamsPage";
import {kApps} from "./model";
import {PhoneSchedule} from "./PhoneSchedule";
import type {AppId} from "./model";

export function AppsHome({onOpen}: {onOpen: (id: AppId) => void}) {
  return (
    <section className="phone-apps" aria-label="Apps">
      <header>
        <h1>Apps</h1>
        <p className="muted">Everything else on your computer's Tallowreach</p>
      </header>
      <UsageStrip />
      <div className="phone-app-grid">
        {kApps.map(([id, label]) => (
          <button key={id} type="button" onClick={() => onOpen(id)}>
            {label}
          </button>
        ))}
      </div>
    </section>
  );
}

export function AppScreen({
  app,
  computer,
  current,
  onOpen,
  onBack,
}: {
  app: AppId;
  computer: string;
  current: Session | null;
  onOpen: (id: AppId) => void;
  onBack: () => void;
}) {
  const label = kApps.find(([id]) => id === app)?.[1] ?? app;
  let body: React.ReactNode;
  if (app === "schedule") body = <PhoneSchedule onSettings={() => onOpen("settings")} />;
  else if (app === "memory") body = <MemoryView onTeam={undefined} />;
  else if (app === "usage") body = <MemoryView usage />;
  else if (app === "team") body = <TeamsPage phone />;
  else if (app === "files")
    body = current ? (
      <FilesPanel session={current} layout="phone" maximized onClose={onBack} />
    ) : (
      <p className="phone-center muted">Open a session to see its folder's files.</p>
    );
  else body = <SettingsApp computer={computer} />;
  return (
    <section className="phone-app" aria-label={label}>
      <button type="button" className="phone-back" onClick={onBack}>
        ‹ Apps
      </button>
      {app === "settings" && (
        <header>
          <h1>Settings</h1>
          <p className="muted">How Tallowreach and Claude run</p>
        </header>
      )}
      <ErrorBoundary label={label}>{body}</ErrorBoundary>
    </section>
  );
}

// The computer's settings, edited from the phone: read with `list`, saved whole; a change made at once goes as the
// whole record with the change, and its failure is not shown.
function SettingsApp({computer}: {computer: string}) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    calls.list().then(
      (r) => setSettings(r.settings),
      (e) => setError(errorText(e)),
    );
  }, []);
  if (!settings) return error ? <p className="error-text">{error}</p> : <p className="muted">Loading settings…</p>;
  return (
    <SettingsPanel
      settings={settings}
      phone={computer}
      onSave={async (next) => setSettings((await calls.setSettings(next)).settings)}
      onPatch={(p) =>
        calls.setSettings({...settings, ...p}).then(
          (r) => {
            setSettings(r.settings);
            return true;
          },
          () => false,
        )
      }
      onClose={() => undefined}
    />
  );
}
