// The chat log as the view holds it: items, the map from an event's seq to an
// index, applying chat events, and grouping consecutive tool calls.

export interface Suggestion {
  type?: string;
  mode?: string;
  destination?: string;
  rules?: {toolName?: string; ruleContent?: string}[];
  kind?: string;
  name?: string;
}

export type ChatItem =
  | {kind: "user"; text: string}
  | {kind: "text"; text: string}
  | {kind: "tool_use"; id: string; name: string; input: unknown}
  | {kind: "tool_result"; tool_use_id: string; content: string; is_error: boolean}
  | {
      kind: "done";
      is_error: boolean;
      duration_ms?: number | null;
      input_tokens?: number | null;
      output_tokens?: number | null;
    }
  | {
      kind: "permission";
      request_id: string;
      tool_name: string;
      input: unknown;
      description?: string | null;
      suggestions?: Suggestion[] | null;
      decision?: "allow" | "allow_session" | "deny" | null;
    }
  | {kind: "notice"; text: string};

export type ToolUse = Extract<ChatItem, {kind: "tool_use"}>;
export type ToolResult = Extract<ChatItem, {kind: "tool_result"}>;
export type Permission = Extract<ChatItem, {kind: "permission"}>;

// Where seq-numbered items start: index = seq - offset, and items before
// `first` stand for dropped ones and are never updated.
export interface PositionMap {
  offset: number;
  first: number;
}

export function positionMap(trimmed: unknown): PositionMap {
  if (typeof trimmed === "number" && trimmed > 0) return {offset: trimmed - 1, first: 1};
  return {offset: 0, first: 0};
}

export type ChatEvent =
  | {type: "chat"; seq: number; item: ChatItem}
  | {type: "chat_update"; seq: number; item: ChatItem}
  | {type: "chat_reset"};

// The items after one event, and whether the log must be loaded again. The
// items array is replaced, never changed in place.
export function applyChatEvent(
  items: ChatItem[],
  at: PositionMap,
  e: ChatEvent,
): {items: ChatItem[]; reload: boolean} {
  if (e.type === "chat_reset") return {items, reload: true};
  const i = e.seq - at.offset;
  if (e.type === "chat_update") {
    if (i < at.first || i >= items.length) return {items, reload: false};
    const next = items.slice();
    next[i] = e.item;
    return {items: next, reload: false};
  }
  if (i === items.length) return {items: [...items, e.item], reload: false};
  return {items, reload: i > items.length};
}

// Applies events in order; a gap asks for a reload but later events still apply.
export function applyChatEvents(
  items: ChatItem[],
  at: PositionMap,
  events: ChatEvent[],
): {items: ChatItem[]; reload: boolean} {
  let reload = false;
  for (const e of events) {
    const r = applyChatEvent(items, at, e);
    items = r.items;
    reload ||= r.reload;
  }
  return {items, reload};
}

// What the list draws: single items, and runs of tool calls. `index` is the
// item's position in the full log.
export type Row =
  | {type: "item"; index: number; item: ChatItem}
  | {type: "tool"; index: number; use: ToolUse}
  | {type: "group"; index: number; uses: ToolUse[]};

export function rows(items: ChatItem[], from: number): Row[] {
  const out: Row[] = [];
  let run: {index: number; uses: ToolUse[]} | null = null;
  const close = () => {
    if (!run) return;
    if (run.uses.length === 1) out.push({type: "tool", index: run.index, use: run.uses[0]});
    else out.push({type: "group", index: run.index, uses: run.uses});
    run = null;
  };
  for (let i = Math.max(0, from); i < items.length; i++) {
    const item = items[i];
    if (item.kind === "tool_result") continue;
    if (item.kind === "tool_use") {
      if (run) run.uses.push(item);
      else run = {index: i, uses: [item]};
      continue;
    }
    close();
    out.push({type: "item", index: i, item});
  }
  close();
  return out;
}

// Each tool call's result, by the call's id.
export function resultsById(items: ChatItem[]): Map<string, ToolResult> {
  const m = new Map<string, ToolResult>();
  for (const item of items) if (item.kind === "tool_result" && !m.has(item.tool_use_id)) m.set(item.tool_use_id, item);
  return m;
}
