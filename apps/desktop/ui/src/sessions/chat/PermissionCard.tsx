// A permission request: what the agent wants to do, with the answers.
import {memo, useState} from "react";
import {session} from "../../host/calls";
import {errorText} from "../../host/core";
import type {Permission} from "./items";
import {allowLongerLabel, describeAction, homeOf, permissionDetails} from "./tools";

type Decision = "allow" | "allow_session" | "deny";

const answered: Record<Decision, string> = {
  allow: "Allowed",
  allow_session: "Allowed for the rest of the session",
  deny: "Denied",
};

function Details({input}: {input: unknown}) {
  const d = permissionDetails(input);
  if (d.type === "none") return null;
  if (d.type === "text") return <pre className="permission-details">{d.text}</pre>;
  return (
    <pre className="permission-details diff">
      {d.removed.map((l, i) => (
        <div key={`r${i}`} className="removed">
          {"− " + l}
        </div>
      ))}
      {d.removedMore > 0 && <div className="muted">{`… ${d.removedMore} more lines`}</div>}
      {d.added.map((l, i) => (
        <div key={`a${i}`} className="added">
          {"+ " + l}
        </div>
      ))}
      {d.addedMore > 0 && <div className="muted">{`… ${d.addedMore} more lines`}</div>}
    </pre>
  );
}

export const PermissionCard = memo(function PermissionCard({
  sessionId,
  folder,
  item,
  agent,
}: {
  sessionId: string;
  folder: string;
  item: Permission;
  agent: string;
}) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const action = describeAction(item, folder, homeOf(folder));
  if (item.decision) {
    return (
      <div className={`permission-answered ${item.decision}`}>
        {answered[item.decision]}: {action}
      </div>
    );
  }
  const longer = allowLongerLabel(item.suggestions);
  const answer = (decision: Decision) => {
    setPending(true);
    setError(null);
    session.respond(sessionId, item.request_id, decision).then(
      () => setPending(false),
      (e) => {
        setPending(false);
        setError(errorText(e));
      },
    );
  };
  return (
    <section className="card permission-card" aria-label="Permission request">
      <h3>
        {agent} wants to {action}
      </h3>
      <Details input={item.input} />
      <div className="card-actions">
        <button type="button" className="primary" autoFocus disabled={pending} onClick={() => answer("allow")}>
          Allow
        </button>
        {longer && (
          <button type="button" disabled={pending} onClick={() => answer("allow_session")}>
            {longer}
          </button>
        )}
        <button type="button" disabled={pending} onClick={() => answer("deny")}>
          Deny
        </button>
      </div>
      {error && (
        <p className="card-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
});
