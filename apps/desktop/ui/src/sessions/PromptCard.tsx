// A question the agent shows on its screen, answered with one of its options.
import {useState} from "react";
import {session} from "../host/calls";
import {errorText} from "../host/core";
import {kHomeQuestion, type Prompt} from "./prompt";
import "./PromptCard.css";

export type {Prompt} from "./prompt";

export function PromptCard({sessionId, prompt}: {sessionId: string; prompt: Prompt}) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  const [folder, setFolder] = useState("");
  const home = prompt.question === kHomeQuestion;
  const detail = Array.isArray(prompt.detail) ? prompt.detail : prompt.detail ? [prompt.detail] : [];

  const choose = (key: string) => {
    if (home && key === "folder") {
      setAsking(true);
      return;
    }
    setPending(true);
    setError(null);
    session.answer(sessionId, key).then(
      () => {
        setPending(false);
        if (home && key === "always") window.dispatchEvent(new Event("tr:settings-changed"));
      },
      (e) => {
        setPending(false);
        setError(errorText(e));
      },
    );
  };

  return (
    <section className="card prompt-card" aria-label={prompt.question}>
      <h3>{prompt.question}</h3>
      {detail.length > 0 && <pre className="prompt-detail">{detail.join("\n")}</pre>}
      <div className="card-actions">
        {(prompt.options ?? []).map((o, i) => (
          <button key={o.key} type="button" className={i === 0 ? "primary" : undefined} disabled={pending} onClick={() => choose(o.key)}>
            {o.label}
          </button>
        ))}
      </div>
      {asking && (
        <form
          className="prompt-folder"
          onSubmit={(e) => {
            e.preventDefault();
            const f = folder.trim();
            // The tab that asked follows the folder: the new tab takes its place.
            if (f) window.dispatchEvent(new CustomEvent("tr:new-tab", {detail: {cwd: f, replaces: sessionId}}));
          }}
        >
          <label>
            Project folder
            <input autoFocus placeholder="~/code/app" value={folder} onChange={(e) => setFolder(e.target.value)} />
          </label>
          <button type="submit" disabled={folder.trim() === ""}>
            Open in a new tab
          </button>
        </form>
      )}
      {error && (
        <p className="card-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
