// The texts above the results of a search inside past chats.

// "{n} sessions mention “{q}”", with "+" after the count when the host stopped
// early, and the singular only for exactly one hit that is the whole answer.
export function searchSummary(hits: number, truncated: boolean, query: string): string {
  const count = `${hits}${truncated ? "+" : ""}`;
  const verb = hits === 1 && !truncated ? "session mentions" : "sessions mention";
  return `${count} ${verb} “${query.trim()}”`;
}

export function noHitsText(query: string): string {
  return `No past session mentions “${query.trim()}”.`;
}
