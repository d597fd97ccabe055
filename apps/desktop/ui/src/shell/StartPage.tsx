import {useEffect, useState} from "react";
import {session} from "../host/calls";
import type {HistoryEntry} from "../host/types";
import {readJson} from "../host/storage";
import {Mark} from "./icons";
import {shortcutText, tildePath} from "./model";
import type {ShellApi} from "./shared";
import {Unavailable} from "./Unavailable";

export function StartPage({api}: {api: ShellApi}) {
  const [folder, setFolder] = useState("");
  const [history, setHistory] = useState<HistoryEntry[]>(() => {
    const last = readJson<unknown>("tr.history.last", []);
    return Array.isArray(last) ? (last as HistoryEntry[]) : [];
  });
  useEffect(() => {
    let live = true;
    session.history().then(
      (r) => live && setHistory(r.entries ?? []),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const sc = (s: string) => shortcutText(s, api.apple);
  const recent = history.filter((h) => !h.open).slice(0, 5);
  return (
    <section className="start" aria-label="Start page">
      <Mark />
      <h1>Start a Claude session</h1>
      <p className="muted">Each tab runs Claude Code in a folder. Switch tabs any time with {sc("⌘1–9")}.</p>
      <div className="start-actions">
        <button type="button" className="primary" title={sc("⌘T")} onClick={() => api.newSession()}>
          New session <kbd>{sc("⌘T")}</kbd>
        </button>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const cwd = folder.trim();
            if (cwd) api.newSession({cwd});
          }}
        >
          <input
            aria-label="Start in folder"
            placeholder="or a folder: ~/code/app"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
          />
        </form>
      </div>
      <Unavailable name="The dashboard" />
      <h2>Recent sessions</h2>
      <ul className="recent">
        {recent.map((h) => (
          <li key={h.id}>
            <button type="button" className="recent-row" aria-label={`Reopen ${h.title}`} onClick={() => api.reopen(h.id)}>
              <span>{h.title}</span>
              <span className="muted small">{tildePath(h.cwd)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
