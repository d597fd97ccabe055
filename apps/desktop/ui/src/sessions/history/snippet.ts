// A search hit's snippet split around its match. The host counts start and len
// in characters (Unicode code points); JavaScript strings index UTF-16 units,
// so the counts are walked over the text rather than used as indices.

export interface Marked {
  before: string;
  match: string;
  after: string;
}

// The UTF-16 index of the code point `count` code points into `text` (its
// length when the text is shorter).
export function codePointIndex(text: string, count: number): number {
  let i = 0;
  for (let n = 0; n < count && i < text.length; n++) {
    const c = text.charCodeAt(i);
    const pair = c >= 0xd800 && c <= 0xdbff && i + 1 < text.length;
    const next = pair ? text.charCodeAt(i + 1) : 0;
    i += pair && next >= 0xdc00 && next <= 0xdfff ? 2 : 1;
  }
  return i;
}

export function markSnippet(text: string, start: number, len: number): Marked {
  const s = Math.max(0, Math.floor(Number.isFinite(start) ? start : 0));
  const l = Math.max(0, Math.floor(Number.isFinite(len) ? len : 0));
  const a = codePointIndex(text, s);
  const b = a + codePointIndex(text.slice(a), l);
  return {before: text.slice(0, a), match: text.slice(a, b), after: text.slice(b)};
}

const kLeads: Record<string, string> = {title: "Title: ", prompt: "You: ", reply: "Agent: "};

// What leads a snippet: where in the session the match was found.
export function sourceLead(source: string): string {
  return kLeads[source] ?? "";
}
