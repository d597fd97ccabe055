// The dialogs of the file list: a name for a new file or a rename, and deleting.
import {useEffect, useRef, useState} from "react";
import {errorText} from "../host/core";
import {baseName, nameProblem} from "./model";

export const kTrash = "Trash";

export function NameDialog({
  title,
  hint,
  action,
  initial,
  same,
  onCancel,
  onDone,
}: {
  title: string;
  hint: string;
  action: string;
  initial: string;
  same?: string;
  onCancel: () => void;
  onDone: (name: string) => Promise<void>;
}) {
  const [name, setName] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    el.focus();
    const dot = initial.lastIndexOf(".");
    el.setSelectionRange(0, dot > 0 ? dot : initial.length);
  }, [initial]);
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-label={title}>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const p = nameProblem(name) ?? (same !== undefined && name === same ? "That's its name already." : null);
            if (p) {
              setProblem(p);
              return;
            }
            setBusy(true);
            onDone(name).catch((err) => {
              setBusy(false);
              setProblem(errorText(err));
            });
          }}
        >
          <h2>{title}</h2>
          <label>
            <span className="muted small">{hint}</span>
            <input ref={input} aria-label="Name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Escape" && onCancel()} />
          </label>
          {problem && (
            <p className="error-text" role="alert">
              {problem}
            </p>
          )}
          <div className="dialog-actions">
            <button type="button" onClick={onCancel}>
              Cancel
            </button>
            <button type="submit" className="primary" disabled={busy}>
              {action}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

export function DeleteDialog({
  paths,
  failed,
  withDrafts,
  onCancel,
  onDelete,
}: {
  paths: string[];
  failed: string | null;
  withDrafts: boolean;
  onCancel: () => void;
  onDelete: (permanent: boolean) => void;
}) {
  const title = failed ? `Couldn't move it to the ${kTrash}` : paths.length === 1 ? `Delete ${baseName(paths[0])}?` : `Delete ${paths.length} items?`;
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {failed ? (
          <>
            <p className="error-text">{failed}</p>
            <p>Delete it for good instead? That can't be undone.</p>
          </>
        ) : (
          <p>
            {`It goes to the ${kTrash}, so you can put it back from there.`}
            {withDrafts ? " Its unsaved edits are thrown away." : ""}
          </p>
        )}
        <div className="dialog-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="primary danger" onClick={() => onDelete(!!failed)}>
            {failed ? "Delete for good" : `Move to ${kTrash}`}
          </button>
        </div>
      </div>
    </div>
  );
}
