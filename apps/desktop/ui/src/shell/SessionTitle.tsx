import {useEffect, useRef, useState} from "react";

// A session's title; a double click turns it into a field that renames the
// session on Enter or when it loses focus, and reverts on Escape.
export function SessionTitle({title, onRename}: {title: string; onRename: (title: string) => void}) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(title);
  const field = useRef<HTMLInputElement>(null);
  const finished = useRef(false);

  useEffect(() => {
    if (editing) {
      field.current?.focus();
      field.current?.select();
    }
  }, [editing]);

  if (!editing) {
    return (
      <span
        className="session-title"
        onDoubleClick={(e) => {
          e.stopPropagation();
          finished.current = false;
          setText(title);
          setEditing(true);
        }}
      >
        {title}
      </span>
    );
  }
  const commit = () => {
    if (finished.current) return;
    finished.current = true;
    setEditing(false);
    const t = text.trim();
    if (t && t !== title) onRename(t);
  };
  return (
    <input
      ref={field}
      className="session-title-field"
      aria-label="Session title"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        else if (e.key === "Escape") {
          finished.current = true;
          setEditing(false);
        }
      }}
      onBlur={commit}
    />
  );
}
