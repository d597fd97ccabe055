// What a search of the session's files found: files by name, or the matching lines by file.
import {baseName, parentOf, searchSummary} from "./model";
import type {Jump} from "./Editor";

interface Hit {
  path: string;
  display: string;
  line?: number;
  column?: number;
  len?: number;
  text?: string;
  start?: number;
}

// A search's answer, with the kind of search it answers.
export interface Results {
  hits: Hit[];
  files: number;
  truncated: boolean;
  contents: boolean;
}

export function SearchResults({results, onOpen}: {results: Results; onOpen: (path: string, jump?: Jump | null) => void}) {
  const contents = results.contents;
  const groups: {path: string; display: string; hits: Hit[]}[] = [];
  for (const h of results.hits) {
    const last = groups[groups.length - 1];
    if (last && last.path === h.path) last.hits.push(h);
    else groups.push({path: h.path, display: h.display, hits: [h]});
  }
  const content = contents && results.hits.some((h) => h.line !== undefined && h.line !== null);
  return (
    <div className="search-results">
      <p className="muted small">{searchSummary(results.hits.length, results.files, contents, results.truncated)}</p>
      {content
        ? groups.map((g) => (
            <div key={g.path} className="hit-group">
              <div className="hit-file">{g.display}</div>
              {g.hits.map((h, i) => {
                const text = h.text ?? "";
                const start = h.start ?? 0;
                const trimmed = text.slice(0, start).replace(/^\s+/, "");
                const cut = start - trimmed.length;
                const len = h.len ?? 0;
                return (
                  <button
                    key={i}
                    type="button"
                    className="hit"
                    onClick={() => onOpen(h.path, {line: h.line ?? 1, column: h.column ?? 0, len})}
                  >
                    <span className="hit-line">{h.line}</span>
                    <span className="hit-text">
                      {text.slice(cut, start)}
                      <mark>{text.slice(start, start + len)}</mark>
                      {text.slice(start + len)}
                    </span>
                  </button>
                );
              })}
            </div>
          ))
        : results.hits.map((h) => (
            <button key={h.path} type="button" className="hit" onClick={() => onOpen(h.path)}>
              <span className="hit-name">{baseName(h.display)}</span>
              <span className="muted small">{parentOf(h.display) === "/" ? "" : parentOf(h.display)}</span>
            </button>
          ))}
    </div>
  );
}
