import {describe, expect, test} from "vitest";
import {BoundedCache, fenceLanguage, highlight, highlighted} from "./highlight";

describe("fence languages", () => {
  test.each([
    ["sh", "shellscript"],
    [" Bash ", "shellscript"],
    ["zsh", "shellscript"],
    ["console", "shellsession"],
    ["ps1", "powershell"],
    ["CJS", "javascript"],
    ["mts", "typescript"],
    ["tsx", "tsx"],
    ["c++", "cpp"],
    ["C#", "csharp"],
    ["cs", "csharp"],
    ["yml", "yaml"],
    ["patch", "diff"],
    ["Dockerfile", "docker"],
    ["makefile", "make"],
    ["svg", "xml"],
    ["json5", "jsonc"],
    ["lua", "lua"],
    ["mermaid", null],
    ["brainfuck", null],
    ["constructor", null],
    ["", null],
    [null, null],
  ])("%j is %j", (fence, lang) => expect(fenceLanguage(fence)).toBe(lang));
});

describe("the bounded cache", () => {
  test("keeps the latest entries and drops the oldest", () => {
    const c = new BoundedCache<number>(500);
    for (let i = 0; i < 501; i++) c.set(`k${i}`, i);
    expect(c.size).toBe(500);
    expect(c.get("k0")).toBeUndefined();
    expect(c.get("k1")).toBe(1);
    expect(c.get("k500")).toBe(500);
  });

  test("setting a key again makes it the newest", () => {
    const c = new BoundedCache<string>(2);
    c.set("a", "1");
    c.set("b", "2");
    c.set("a", "3");
    c.set("c", "4");
    expect([c.get("a"), c.get("b"), c.get("c")]).toEqual(["3", undefined, "4"]);
  });
});

describe("highlighting", () => {
  test("gives both themes' colours with the text escaped, and keeps the result", async () => {
    const code = 'const a = "<b>";';
    expect(highlighted(code, "typescript")).toBeNull();
    const html = await highlight(code, "typescript");
    expect(html).toContain("--shiki-dark:");
    expect(html).toContain("&#x3C;b>");
    expect(html).not.toContain("<b>");
    expect(highlighted(code, "typescript")).toBe(html);
  });

  // The colours of the light theme, one per span that has them.
  const coloured = (html: string) => (html.match(/<span style="color:/g) ?? []).length;

  test("a line cut short by the time limit is made again with more time, and kept only when it had enough", async () => {
    const code = "const answer: number = 42;";
    const full = coloured(await highlight(code, "typescript"));
    expect(full).toBeGreaterThan(2);

    // Out of time twice: what Shiki gave is shown, plain after the cut, and not kept.
    const other = "let total: number = 7;";
    const cut = await highlight(other, "typescript", [0.0001, 0.0001]);
    expect(coloured(cut)).toBeLessThan(full);
    expect(highlighted(other, "typescript")).toBeNull();
    // Out of time once: the second try has time enough, and its result is kept.
    const again = await highlight(other, "typescript", [0.0001, 5000]);
    expect(coloured(again)).toBeGreaterThan(2);
    expect(highlighted(other, "typescript")).toBe(again);
  });
});
