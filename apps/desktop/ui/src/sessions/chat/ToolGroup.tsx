// A run of tool calls under one summary line; opened, the numbered rows.
import {memo, useState} from "react";
import type {ToolResult, ToolUse} from "./items";
import {CheckIcon, Chevron, ToolIcon} from "./icons";
import {ToolRow} from "./ToolRow";
import {groupSummary, toolClass, toolSummary} from "./tools";

type Props = {
  uses: ToolUse[];
  results: (ToolResult | undefined)[];
  cwd: string;
  working: boolean;
};

const same = <T,>(a: T[], b: T[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export const ToolGroup = memo(function ToolGroup({
  uses,
  results,
  cwd,
  working,
}: Props) {
  const [open, setOpen] = useState(false);
  const failed = results.filter((r) => r?.is_error).length;
  const waiting = uses.map((u, i) => ({u, i})).filter(({i}) => !results[i]);
  const current = working && waiting.length > 0 ? waiting[waiting.length - 1] : null;
  return (
    <div className={`tool-group${open ? " open" : ""}`}>
      <button type="button" className="tool-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Chevron open={open} />
        <span className="tool-name">{groupSummary(uses)}</span>
        {current ? (
          <span className="tool-summary">
            <ToolIcon cls={toolClass(current.u.name, current.u.input)} /> {toolSummary(current.u.input, cwd) || current.u.name}{" "}
            <span className="muted">
              step {current.i + 1} of {uses.length}
            </span>
          </span>
        ) : (
          <span className="tool-summary muted">{uses.length} steps</span>
        )}
        {failed > 0 ? (
          <span className="tool-state failed">{failed} failed</span>
        ) : working && waiting.length > 0 ? (
          <span className="tool-state running pulse-dot" aria-label="Running" />
        ) : waiting.length === 0 ? (
          <span className="tool-state done" aria-label="Done">
            <CheckIcon />
          </span>
        ) : null}
      </button>
      {open && (
        <div className="tool-group-rows">
          {uses.map((u, i) => (
            <ToolRow key={u.id || i} use={u} result={results[i]} cwd={cwd} working={working} step={i + 1} />
          ))}
        </div>
      )}
    </div>
  );
},
(a: Props, b: Props) => a.cwd === b.cwd && a.working === b.working && same(a.uses, b.uses) && same(a.results, b.results));
