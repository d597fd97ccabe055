// One tool call: icon, name, summary and state; opened, its input and result.
import {memo, useState} from "react";
import type {ToolResult, ToolUse} from "./items";
import {LinkedText} from "./LinkedText";
import {CheckIcon, Chevron, CrossIcon, ToolIcon} from "./icons";
import {inputText, resultText, toolClass, toolSummary} from "./tools";

export function ToolState({result, working}: {result: ToolResult | undefined; working: boolean}) {
  if (result?.is_error)
    return (
      <span className="tool-state failed">
        <CrossIcon /> Failed
      </span>
    );
  if (result)
    return (
      <span className="tool-state done" aria-label="Done">
        <CheckIcon />
      </span>
    );
  if (working) return <span className="tool-state running pulse-dot" aria-label="Running" />;
  return null;
}

export const ToolRow = memo(function ToolRow({
  use,
  result,
  cwd,
  working,
  step,
}: {
  use: ToolUse;
  result: ToolResult | undefined;
  cwd: string;
  working: boolean;
  step?: number;
}) {
  const [open, setOpen] = useState(false);
  const summary = toolSummary(use.input, cwd);
  const input = open ? inputText(use.name, use.input) : null;
  return (
    <div className={`tool-row${open ? " open" : ""}`}>
      <button type="button" className="tool-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Chevron open={open} />
        {step !== undefined && <span className="tool-step">{step}</span>}
        <ToolIcon cls={toolClass(use.name, use.input)} />
        <span className="tool-name">{use.name}</span>
        <span className="tool-summary">{summary}</span>
        <ToolState result={result} working={working} />
      </button>
      {open && (
        <div className="tool-body">
          {input !== null && <pre className="tool-input">{input}</pre>}
          {result && (
            <pre className={`tool-result${result.is_error ? " error" : ""}`}>
              <LinkedText text={resultText(result.content)} />
            </pre>
          )}
        </div>
      )}
    </div>
  );
});
