// An agent's reply as markdown: GitHub tables, no raw HTML, only web and mail
// links (opened through the page's link rule), only inline raster images, code
// blocks highlighted with a copy button, tables with copy, full screen and
// draggable column widths.
import {createContext, memo, useCallback, useContext, useEffect, useRef, useState} from "react";
import type {ReactNode} from "react";
import Markdown from "react-markdown";
import type {Components} from "react-markdown";
import remarkGfm from "remark-gfm";
import type {Element, ElementContent} from "hast";
import {openLink} from "../../host/links";
import {followPointer} from "../../shell/followPointer";
import {fenceLanguage, highlight, highlighted} from "./highlight";
import {safeImage, safeLink} from "./text";

function textOf(nodes: ElementContent[]): string {
  let out = "";
  for (const n of nodes) {
    if (n.type === "text") out += n.value;
    else if (n.type === "element") out += textOf(n.children);
  }
  return out;
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function CopyButton({label, text}: {label: string; text: () => string}) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <button type="button" className="md-tool" aria-label={label} onClick={() => void copyText(text()).then(setCopied)}>
      {copied ? "Copied" : "Copy"}
    </button>
  );
}

export function CodeBlock({code, fence}: {code: string; fence: string | null}) {
  const lang = fenceLanguage(fence);
  const [html, setHtml] = useState<string | null>(() => (lang ? highlighted(code, lang) : null));
  useEffect(() => {
    if (!lang) {
      setHtml(null);
      return;
    }
    const ready = highlighted(code, lang);
    setHtml(ready);
    if (ready !== null) return;
    let live = true;
    highlight(code, lang).then(
      (h) => live && setHtml(h),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [code, lang]);
  return (
    <div className="md-code" data-lang={fence ?? undefined}>
      <div className="md-code-bar">
        <span className="md-code-lang">{fence ?? ""}</span>
        <CopyButton label="Copy code" text={() => code} />
      </div>
      {html !== null ? (
        // Shiki's own markup: the code's text is escaped by it.
        <div className="md-code-body" dangerouslySetInnerHTML={{__html: html}} />
      ) : (
        <pre className="md-code-body plain">
          <code>{code}</code>
        </pre>
      )}
    </div>
  );
}

const kMinColumn = 48;

interface Columns {
  drag(th: HTMLTableCellElement, x: number): void;
  reset(): void;
}
const ColumnsContext = createContext<Columns | null>(null);

function tableText(table: HTMLTableElement | null): string {
  if (!table) return "";
  return [...table.rows]
    .map((r) => [...r.cells].map((c) => c.innerText.replace(/\s+/g, " ").trim()).join("\t"))
    .join("\n");
}

function Table({children}: {children: ReactNode}) {
  const table = useRef<HTMLTableElement>(null);
  const [full, setFull] = useState(false);
  const [fixed, setFixed] = useState(false);

  const drag = useCallback((th: HTMLTableCellElement, x: number) => {
    const t = th.closest("table");
    if (!t) return;
    const heads = [...t.querySelectorAll<HTMLTableCellElement>("thead th")];
    // Fixed layout keeps the columns as they were drawn, then only the dragged one
    // moves; the table is as wide as its columns.
    const widths = heads.map((h) => h.getBoundingClientRect().width);
    heads.forEach((h, i) => (h.style.width = `${widths[i]}px`));
    const others = widths.reduce((a, b) => a + b, 0) - th.getBoundingClientRect().width;
    t.style.tableLayout = "fixed";
    t.style.width = `${others + th.getBoundingClientRect().width}px`;
    setFixed(true);
    const start = th.getBoundingClientRect().width;
    const move = (e: PointerEvent) => {
      const w = Math.max(kMinColumn, start + e.clientX - x);
      th.style.width = `${w}px`;
      t.style.width = `${others + w}px`;
    };
    followPointer(window, move);
  }, []);
  const reset = useCallback(() => {
    const t = table.current;
    if (!t) return;
    for (const h of t.querySelectorAll<HTMLTableCellElement>("thead th")) h.style.width = "";
    t.style.tableLayout = "";
    t.style.width = "";
    setFixed(false);
  }, []);

  useEffect(() => {
    if (!full) return;
    const key = (e: KeyboardEvent) => e.key === "Escape" && setFull(false);
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [full]);

  const tools = (
    <div className="md-table-bar">
      <CopyButton label="Copy table" text={() => tableText(table.current)} />
      <button type="button" className="md-tool" aria-label={full ? "Leave full screen" : "Show the table full screen"} onClick={() => setFull((f) => !f)}>
        {full ? "Close" : "Full screen"}
      </button>
    </div>
  );
  const body = (
    <ColumnsContext.Provider value={{drag, reset}}>
      <div className="md-table-frame">
        <table ref={table} data-fixed={fixed || undefined}>
          {children}
        </table>
      </div>
    </ColumnsContext.Provider>
  );
  if (full)
    return (
      <div className="md-table-full" role="dialog" aria-modal="true" aria-label="Table">
        {tools}
        {body}
      </div>
    );
  return (
    <div className="md-table">
      {tools}
      {body}
    </div>
  );
}

function HeadCell({children, style}: {children?: ReactNode; style?: React.CSSProperties}) {
  const columns = useContext(ColumnsContext);
  const cell = useRef<HTMLTableCellElement>(null);
  return (
    <th ref={cell} style={style}>
      {children}
      {columns && (
        <span
          className="md-col-handle"
          aria-hidden="true"
          title="Drag to widen; double-click to restore"
          onPointerDown={(e) => {
            if (e.button !== 0 || !cell.current) return;
            e.preventDefault();
            columns.drag(cell.current, e.clientX);
          }}
          onDoubleClick={() => columns.reset()}
        />
      )}
    </th>
  );
}

function Link({href, children}: {href?: string; children?: ReactNode}) {
  const url = href ? safeLink(href) : null;
  if (!url) return <span className="md-link-off">{children}</span>;
  return (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        e.stopPropagation();
        openLink(url);
      }}
    >
      {children}
    </a>
  );
}

function Image({src, alt}: {src?: string | Blob; alt?: string}) {
  const url = typeof src === "string" ? safeImage(src) : null;
  if (url) return <img src={url} alt={alt ?? ""} />;
  const away = typeof src === "string" ? safeLink(src) : null;
  const label = `[image${alt ? `: ${alt}` : ""}]`;
  return away ? <Link href={away}>{label}</Link> : <span className="md-link-off">{label}</span>;
}

const components: Components = {
  a: ({href, children}) => <Link href={href}>{children}</Link>,
  img: ({src, alt}) => <Image src={src} alt={alt} />,
  pre: ({node}) => {
    const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
    const classes: unknown = code?.properties?.className;
    const list = Array.isArray(classes) ? classes.map(String) : typeof classes === "string" ? classes.split(" ") : [];
    const fence = list.find((c) => c.startsWith("language-"))?.slice("language-".length) ?? null;
    let text = code ? textOf(code.children) : "";
    if (text.endsWith("\n")) text = text.slice(0, -1);
    return <CodeBlock code={text} fence={fence} />;
  },
  table: ({children}) => <Table>{children}</Table>,
  th: ({children, style}) => <HeadCell style={style}>{children}</HeadCell>,
};

// Keep every URL for the components above to judge; they drop what is not safe.
const keepUrl = (url: string) => url;

const remarkPlugins = [remarkGfm];

export const Reply = memo(function Reply({text}: {text: string}) {
  return (
    <div className="md">
      <Markdown remarkPlugins={remarkPlugins} components={components} skipHtml urlTransform={keepUrl}>
        {text}
      </Markdown>
    </div>
  );
});
