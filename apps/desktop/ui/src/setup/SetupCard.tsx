import {useCallback, useEffect, useState} from "react";
import {commands} from "../host/calls";
import {openLink} from "../host/links";
import {
  chromeAddress,
  dockerAddress,
  installFailure,
  installMessage,
  linkMessage,
  noAgent,
  rows,
  type Action,
  type SetupStatus,
} from "./model";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const marks = {ok: "✓", missing: "✕", optional: "–"};

// "Setup": what this computer offers the sessions, with the actions that fix what is missing.
export function SetupCard({claudePath}: {claudePath: string | null}) {
  const [status, setStatus] = useState<SetupStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [running, setRunning] = useState<Action | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The installer's whole output, one click away from the one-line message.
  const [log, setLog] = useState<string | null>(null);
  const [showLog, setShowLog] = useState(false);

  const check = useCallback(() => {
    setChecking(true);
    return commands
      .setupStatus(claudePath)
      .then((s) => {
        setStatus(s as SetupStatus);
        return s as SetupStatus;
      })
      .catch((e) => {
        setError(errorText(e));
        return null;
      })
      .finally(() => setChecking(false));
  }, [claudePath]);
  useEffect(() => {
    void check();
  }, [check]);

  const act = (action: Action) => {
    if (action === "chrome") return openLink(chromeAddress);
    if (action === "docker") return openLink(dockerAddress);
    setRunning(action);
    setMessage(null);
    setError(null);
    setLog(null);
    setShowLog(false);
    // The message, once the status has been read again.
    const work: Promise<(s: SetupStatus | null) => string> =
      action === "install"
        ? commands.setupInstallClaude().then(
            (out) => {
              setLog(String(out));
              return (s: SetupStatus | null) => installMessage(s?.claude?.version);
            },
            (e) => {
              const failed = installFailure(errorText(e));
              setLog(failed.log || null);
              throw new Error(failed.line);
            },
          )
        : commands.setupLinkTr().then((r) => {
            const text = linkMessage(r as {link: string; dir_on_path?: boolean; added?: boolean});
            return () => text;
          });
    work
      .then(async (messageFor) => setMessage(messageFor(await check())))
      .catch((e) => {
        setError(errorText(e));
        return check();
      })
      .finally(() => setRunning(null));
  };
  const label = (a: Action) =>
    a === "install"
      ? running === a
        ? "Installing…"
        : "Install Claude Code"
      : a === "link"
        ? running === a
          ? "Adding…"
          : "Add to PATH"
        : a === "chrome"
          ? "Get Chrome"
          : "Get Docker";

  return (
    <section className="setup-card" aria-label="Setup">
      <h3>Setup</h3>
      {status === null ? (
        <p className="muted">Checking this PC…</p>
      ) : (
        <ul className="setup-rows">
          {rows(status).map((r) => (
            <li key={r.label}>
              <span className={`setup-mark setup-${r.mark}`} aria-hidden="true">
                {marks[r.mark]}
              </span>
              <div className="setup-label">
                <div>{r.label}</div>
                <div className="muted">{r.hint}</div>
              </div>
              <span className={`setup-text setup-${r.mark}`}>{r.text}</span>
              {r.action && (
                <button type="button" disabled={running !== null} onClick={() => act(r.action as Action)}>
                  {label(r.action)}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <footer className="setup-footer">
        <span className={error ? "setup-error" : "muted"} role={error ? "alert" : undefined}>
          {error ?? message ?? ""}
        </span>
        {log && (
          <button type="button" aria-expanded={showLog} onClick={() => setShowLog(!showLog)}>
            {showLog ? "Hide log" : "Show log"}
          </button>
        )}
        <button
          type="button"
          aria-label="Check again"
          className={checking ? "spin" : undefined}
          disabled={checking || running !== null}
          onClick={() => void check()}
        >
          ↻
        </button>
      </footer>
      {log && showLog && (
        <pre className="setup-log" aria-label="Installer log">
          {log}
        </pre>
      )}
    </section>
  );
}

// Under the tab bar: once at start, a warning when no agent program is installed.
export function NoAgentBar({claudePath, onSetUp}: {claudePath: string | null; onSetUp: () => void}) {
  const [show, setShow] = useState(false);
  const [path] = useState(claudePath);
  useEffect(() => {
    commands
      .setupStatus(path)
      .then((s) => setShow(noAgent(s as SetupStatus)))
      .catch(() => undefined);
  }, [path]);
  if (!show) return null;
  return (
    <div className="banner warning" role="status">
      <span>Neither Claude Code nor Kiro CLI is installed. Sessions need one of them to run.</span>
      <button
        type="button"
        onClick={() => {
          setShow(false);
          onSetUp();
        }}
      >
        Set up
      </button>
      <button type="button" aria-label="Dismiss" onClick={() => setShow(false)}>
        ✕
      </button>
    </div>
  );
}
