// Code highlighting of replies: the fence's language mapped to one of the
// languages the page carries, each loaded once on first use, and the results
// kept for the latest 500 blocks.
import type {HighlighterCore, LanguageRegistration, ThemeRegistration} from "shiki/core";

type Module = {default: LanguageRegistration[]};

// One loader per language, so the build puts each in its own chunk.
const loaders: Record<string, () => Promise<Module>> = {
  shellscript: () => import("shiki/langs/shellscript.mjs"),
  shellsession: () => import("shiki/langs/shellsession.mjs"),
  powershell: () => import("shiki/langs/powershell.mjs"),
  javascript: () => import("shiki/langs/javascript.mjs"),
  typescript: () => import("shiki/langs/typescript.mjs"),
  jsx: () => import("shiki/langs/jsx.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  jsonc: () => import("shiki/langs/jsonc.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  java: () => import("shiki/langs/java.mjs"),
  kotlin: () => import("shiki/langs/kotlin.mjs"),
  swift: () => import("shiki/langs/swift.mjs"),
  c: () => import("shiki/langs/c.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
  csharp: () => import("shiki/langs/csharp.mjs"),
  ruby: () => import("shiki/langs/ruby.mjs"),
  php: () => import("shiki/langs/php.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  scss: () => import("shiki/langs/scss.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
  toml: () => import("shiki/langs/toml.mjs"),
  ini: () => import("shiki/langs/ini.mjs"),
  xml: () => import("shiki/langs/xml.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  diff: () => import("shiki/langs/diff.mjs"),
  docker: () => import("shiki/langs/docker.mjs"),
  make: () => import("shiki/langs/make.mjs"),
  graphql: () => import("shiki/langs/graphql.mjs"),
  lua: () => import("shiki/langs/lua.mjs"),
};

const aliases: Record<string, string> = {
  sh: "shellscript",
  bash: "shellscript",
  zsh: "shellscript",
  shell: "shellscript",
  console: "shellsession",
  ps1: "powershell",
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  ts: "typescript",
  mts: "typescript",
  py: "python",
  rs: "rust",
  golang: "go",
  kt: "kotlin",
  "c++": "cpp",
  "c#": "csharp",
  cs: "csharp",
  rb: "ruby",
  yml: "yaml",
  md: "markdown",
  patch: "diff",
  dockerfile: "docker",
  makefile: "make",
  gql: "graphql",
  svg: "xml",
  htm: "html",
  json5: "jsonc",
};

// The language a fence names, or null when it is not highlighted.
export function fenceLanguage(fence: string | null | undefined): string | null {
  const name = (fence ?? "").trim().toLowerCase();
  if (name === "") return null;
  const mapped = Object.hasOwn(aliases, name) ? aliases[name] : name;
  return Object.hasOwn(loaders, mapped) ? mapped : null;
}

// A map that keeps its latest `limit` entries; reading does not refresh one.
export class BoundedCache<V> {
  private readonly entries = new Map<string, V>();
  constructor(private readonly limit: number) {}
  get(key: string): V | undefined {
    return this.entries.get(key);
  }
  set(key: string, value: V): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value as string);
  }
  get size(): number {
    return this.entries.size;
  }
}

let highlighter: Promise<HighlighterCore> | null = null;
const languages = new Map<string, Promise<void>>();
const results = new BoundedCache<string>(500);

function core(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{createHighlighterCore}, {createJavaScriptRegexEngine}, light, dark] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
      import("shiki/themes/github-light.mjs"),
      import("shiki/themes/github-dark.mjs"),
    ]);
    return createHighlighterCore({
      themes: [light.default as ThemeRegistration, dark.default as ThemeRegistration],
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  // A failed start may be tried again later.
  highlighter.catch(() => (highlighter = null));
  return highlighter;
}

function loaded(h: HighlighterCore, lang: string): Promise<void> {
  let p = languages.get(lang);
  if (!p) {
    p = loaders[lang]().then((m) => h.loadLanguage(...m.default));
    p.catch(() => languages.delete(lang));
    languages.set(lang, p);
  }
  return p;
}

// Shiki's time limit for one line, and the longer one of a second try.
const kLineLimitsMs: readonly [number, number] = [500, 5000];

const key = (lang: string, code: string) => `${lang}\u0000${code}`;

// The highlighted HTML when it is ready, else null.
export function highlighted(code: string, lang: string): string | null {
  return results.get(key(lang, code)) ?? null;
}

// Highlights the code in both themes: light colours inline, dark ones as the
// variable --shiki-dark that the dark theme's style rule applies. Shiki escapes
// the text; the HTML holds only its own elements.
//
// Shiki leaves the rest of a line plain once tokenizing it took longer than its time
// limit. A language's first lines take longest (its patterns are compiled as they are
// first used), and a busy computer can pass the limit there: a result made in more
// time than the limit is made again once with a longer one, and a result that ran out
// of time again is shown but not kept.
export async function highlight(
  code: string,
  lang: string,
  lineLimitsMs: readonly [number, number] = kLineLimitsMs,
): Promise<string> {
  const k = key(lang, code);
  const done = results.get(k);
  if (done !== undefined) return done;
  const h = await core();
  await loaded(h, lang);
  const render = (limit: number) => {
    const started = performance.now();
    const html = h.codeToHtml(code, {
      lang,
      themes: {light: "github-light", dark: "github-dark"},
      defaultColor: "light",
      tokenizeTimeLimit: limit,
    });
    return {html, inTime: performance.now() - started < limit};
  };
  let made = render(lineLimitsMs[0]);
  if (!made.inTime) made = render(lineLimitsMs[1]);
  if (made.inTime) results.set(k, made.html);
  return made.html;
}
