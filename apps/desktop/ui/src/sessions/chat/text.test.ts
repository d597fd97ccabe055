import {describe, expect, test} from "vitest";
import {agentName, doneFooter, linkify, safeImage, safeLink, tokenCount} from "./text";

describe("linking plain text", () => {
  const links = (t: string) => linkify(t).filter((p) => p.href).map((p) => p.href);
  test.each([
    ["see https://example.com.", ["https://example.com"]],
    ["HTTP://A.B/c?d=1, then", ["HTTP://A.B/c?d=1"]],
    ["(https://en.wikipedia.org/wiki/Foo_(bar))", ["https://en.wikipedia.org/wiki/Foo_(bar)"]],
    ["(see https://a.b/c)", ["https://a.b/c"]],
    ["[https://a.b/x]!?", ["https://a.b/x"]],
    ["{https://a.b/{k}}", ["https://a.b/{k}"]],
    ['<a href="https://a.b/q">', ["https://a.b/q"]],
    ["`https://a.b/code`", ["https://a.b/code"]],
    ["x https://a.b/1 y http://c.d/2;", ["https://a.b/1", "http://c.d/2"]],
    ["nohttps://a.b", []],
    ["ftp://a.b and https://", []],
    ["plain text", []],
  ])("%s", (t, expected) => expect(links(t)).toEqual(expected));

  test("the pieces put the text back together", () => {
    const t = "a https://x.y/z). b\nhttps://q.r";
    expect(linkify(t).map((p) => p.text).join("")).toBe(t);
    expect(linkify("")).toEqual([{text: ""}]);
  });
});

describe("the footer of a finished turn", () => {
  test.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [1234, "1.2k"],
    [9949, "9.9k"],
    [12_345, "12k"],
    [999_000, "999k"],
    [1_000_000, "1.0M"],
    [15_250_000, "15.3M"],
  ])("%d tokens read %s", (n, s) => expect(tokenCount(n)).toBe(s));

  test.each([
    [{is_error: false, duration_ms: 12345, input_tokens: 1200, output_tokens: 80}, "12.3s · 1.2k in · 80 out tokens"],
    [{is_error: false, duration_ms: 800}, "0.8s"],
    [{is_error: false, duration_ms: null, input_tokens: null, output_tokens: 5}, "0 in · 5 out tokens"],
    [{is_error: false}, null],
    [{is_error: true, duration_ms: 5000, input_tokens: 1, output_tokens: 1}, null],
  ])("%j", (done, footer) => expect(doneFooter(done)).toBe(footer));
});

describe("the agent's name", () => {
  test.each([
    [{}, "Claude"],
    [{engine: null}, "Claude"],
    [{engine: "claude"}, "Claude"],
    [{engine: "opencode"}, "OpenCode"],
    [{engine: "kiro"}, "Kiro"],
    [{engine: "codex"}, "Codex"],
    [{engine: "antigravity"}, "Antigravity"],
    [{engine: "grok"}, "Grok"],
    [{engine: "gemini"}, "Gemini"],
    [{engine: "claude", cli_agent: {engine: "codex"}}, "Codex"],
    [{engine: "kiro", cli_agent: {engine: null}}, "Kiro"],
  ])("%j", (s, name) => expect(agentName(s)).toBe(name));
});

describe("links and images in replies", () => {
  test.each([
    ["https://example.com/a", "https://example.com/a"],
    [" HTTP://x.y ", "HTTP://x.y"],
    ["mailto:ada@example.com", "mailto:ada@example.com"],
    ["javascript:alert(1)", null],
    ["JAVASCRIPT:alert(1)", null],
    ["data:text/html,<script>", null],
    ["tel:123", null],
    ["file:///etc/passwd", null],
    ["/relative", null],
    ["#anchor", null],
  ])("link %j", (url, safe) => expect(safeLink(url)).toBe(safe));

  test.each([
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    ["data:image/JPEG;base64,/9j/4AAQ", "data:image/JPEG;base64,/9j/4AAQ"],
    ["data:image/svg+xml;base64,PHN2Zz4=", null],
    ["data:image/png,<svg>", null],
    ["https://example.com/a.png", null],
    ["/page/logo.png", null],
  ])("image %j", (url, safe) => expect(safeImage(url)).toBe(safe));
});
