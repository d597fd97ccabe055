import {useState} from "react";
import {EntryContent} from "../sessions/history/EntryRow";
import {useNow} from "../sessions/history/hooks";
import {useHistory} from "../sessions/history/useHistory";
import {Mark} from "./icons";
import {shortcutText} from "./model";
import type {ShellApi} from "./shared";
import {UsageStrip} from "../memory/widgets";

export function StartPage({api}: {api: ShellApi}) {
  const [folder, setFolder] = useState("");
  const history = useHistory(api.sessions.length);
  const now = useNow();
  const sc = (s: string) => shortcutText(s, api.apple);
  const recent = history.entries.filter((h) => !h.open).slice(0, 5);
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
      <UsageStrip />
      {recent.length > 0 && (
        <>
          <h2>Recent sessions</h2>
          <ul className="start-recent" aria-label="Recent sessions">
            {recent.map((h) => (
              <li key={h.id}>
                <button
                  type="button"
                  className="start-recent-row"
                  aria-label={`Reopen ${h.title}`}
                  onClick={() => api.reopen(h.id)}
                >
                  <EntryContent entry={h} done={api.done} now={now} />
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}
