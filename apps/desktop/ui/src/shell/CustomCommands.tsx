import {useState} from "react";
import type {CustomCommand} from "../host/types";
import {customCommandId} from "./model";
import {useEscape} from "./useEscape";

// Adding, editing and deleting the custom commands of the New menu; every
// change is saved at once as the whole list.
export function CustomCommandsDialog({
  commands,
  onSave,
  onClose,
}: {
  commands: CustomCommand[];
  onSave: (commands: CustomCommand[], removed?: string) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const [folder, setFolder] = useState("");
  const [editing, setEditing] = useState<string | null>(null);
  useEscape(onClose);
  const reset = () => {
    setName("");
    setCommand("");
    setFolder("");
    setEditing(null);
  };
  const ready = name.trim() !== "" && command.trim() !== "";
  const submit = () => {
    if (!ready) return;
    const entry = (id: string): CustomCommand => ({
      id,
      label: name.trim(),
      command: command.trim(),
      ...(folder.trim() ? {cwd: folder.trim()} : {}),
    });
    if (editing) onSave(commands.map((c) => (c.id === editing ? entry(editing) : c)));
    else onSave([...commands, entry(customCommandId(name.trim(), commands.map((c) => c.id)))]);
    reset();
  };
  return (
    <div className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="custom-commands-title">
        <h2 id="custom-commands-title">Custom commands</h2>
        <p className="muted">Add your own agents and CLI tools to launch directly from the New menu.</p>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submit();
          }}
        >
          <label>
            Name
            <input placeholder="Antigravity" value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <label>
            Shell command
            <input
              placeholder="agy --agent tallowreach --dangerously-skip-permissions"
              value={command}
              onChange={(e) => setCommand(e.target.value)}
            />
          </label>
          <label>
            Folder <span className="muted">(optional)</span>
            <input placeholder="~/code/app" value={folder} onChange={(e) => setFolder(e.target.value)} />
          </label>
          <div className="dialog-actions">
            {editing && (
              <button type="button" onClick={reset}>
                Cancel
              </button>
            )}
            <button type="submit" className="primary" disabled={!ready}>
              {editing ? "Save changes" : "Add command"}
            </button>
          </div>
        </form>
        <h3>Configured commands</h3>
        {commands.length === 0 && <p className="muted">No custom commands yet.</p>}
        <ul className="commands">
          {commands.map((c) => (
            <li key={c.id}>
              <span>
                {c.label} <code>{c.command}</code> {c.cwd && <span className="muted">{c.cwd}</span>}
              </span>
              <button
                type="button"
                aria-label={`Edit ${c.label}`}
                onClick={() => {
                  setEditing(c.id);
                  setName(c.label);
                  setCommand(c.command);
                  setFolder(c.cwd ?? "");
                }}
              >
                Edit
              </button>
              <button
                type="button"
                aria-label={`Delete ${c.label}`}
                onClick={() => {
                  if (editing === c.id) reset();
                  onSave(
                    commands.filter((x) => x.id !== c.id),
                    c.id,
                  );
                }}
              >
                Delete
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
