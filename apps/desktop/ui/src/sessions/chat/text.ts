// Small texts of the chat: links in plain text, the footer of a finished turn
// and the agent's name.

export type Piece = {text: string; href?: string};

const kUrlStart = /\bhttps?:\/\//gi;
const kStop = /[\s<>"'`]/;
const kTrailing = ".,;:!?";
const kPairs: Record<string, string> = {")": "(", "]": "[", "}": "{"};

function count(s: string, c: string): number {
  let n = 0;
  for (const ch of s) if (ch === c) n++;
  return n;
}

// Drops trailing punctuation, and a trailing closing bracket while the run has
// more closing than opening ones of its kind.
function trimUrl(url: string): string {
  for (;;) {
    const last = url.charAt(url.length - 1);
    if (url.length > 0 && kTrailing.includes(last)) {
      url = url.slice(0, -1);
      continue;
    }
    const open = kPairs[last];
    if (open !== undefined && count(url, last) > count(url, open)) {
      url = url.slice(0, -1);
      continue;
    }
    return url;
  }
}

// The text cut into plain pieces and links.
export function linkify(text: string): Piece[] {
  const out: Piece[] = [];
  let plainFrom = 0;
  kUrlStart.lastIndex = 0;
  for (let m = kUrlStart.exec(text); m !== null; m = kUrlStart.exec(text)) {
    const start = m.index;
    let end = start + m[0].length;
    while (end < text.length && !kStop.test(text.charAt(end))) end++;
    const url = trimUrl(text.slice(start, end));
    if (url.length <= m[0].length) {
      kUrlStart.lastIndex = end;
      continue;
    }
    if (start > plainFrom) out.push({text: text.slice(plainFrom, start)});
    out.push({text: url, href: url});
    plainFrom = start + url.length;
    kUrlStart.lastIndex = plainFrom;
  }
  if (plainFrom < text.length || out.length === 0) out.push({text: text.slice(plainFrom)});
  return out;
}

// 999, 1.2k, 12k, 1.5M.
export function tokenCount(n: number): string {
  if (n < 1000) return String(n);
  if (n < 10_000) return `${(n / 1000).toFixed(1)}k`;
  if (n < 1_000_000) return `${Math.round(n / 1000)}k`;
  return `${(n / 1_000_000).toFixed(1)}M`;
}

const present = (n: number | null | undefined): n is number => typeof n === "number";

// The line under a finished turn; null when it draws nothing.
export function doneFooter(d: {
  is_error: boolean;
  duration_ms?: number | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
}): string | null {
  if (d.is_error) return null;
  const parts: string[] = [];
  if (present(d.duration_ms)) parts.push(`${(d.duration_ms / 1000).toFixed(1)}s`);
  if (present(d.input_tokens) || present(d.output_tokens))
    parts.push(`${tokenCount(d.input_tokens ?? 0)} in · ${tokenCount(d.output_tokens ?? 0)} out tokens`);
  return parts.length > 0 ? parts.join(" · ") : null;
}

const agentNames: Record<string, string> = {
  claude: "Claude",
  kiro: "Kiro",
  codex: "Codex",
  opencode: "OpenCode",
  antigravity: "Antigravity",
  grok: "Grok",
};

// The agent's name in a session: the engine of the agent found in a shell, else the session's engine.
export function agentName(s: {engine?: string | null; cli_agent?: {engine?: string | null} | null}): string {
  const id = s.cli_agent?.engine || s.engine || "claude";
  if (Object.hasOwn(agentNames, id)) return agentNames[id];
  return id.charAt(0).toUpperCase() + id.slice(1);
}

const kLinkable = /^(https?:|mailto:)/i;
const kImage = /^data:image\/(png|jpeg|gif|webp|avif);base64,[a-z0-9+/=\s]*$/i;

// The links a reply may carry: web and mail addresses only.
export function safeLink(url: string): string | null {
  const u = url.trim();
  return kLinkable.test(u) ? u : null;
}

// The images a reply may show: inline raster data only, so that a reply can
// neither reach the network nor load a script-bearing image.
export function safeImage(url: string): string | null {
  const u = url.trim();
  return kImage.test(u) ? u : null;
}
