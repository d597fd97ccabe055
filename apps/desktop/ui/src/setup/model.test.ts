import {describe, expect, test} from "vitest";
import {installFailure, installMessage, linkMessage, noAgent, rows} from "./model";

const labels = (r: ReturnType<typeof rows>) => r.map((x) => `${x.label}: ${x.mark} ${x.text}${x.action ? ` [${x.action}]` : ""}`);

describe("set-up rows", () => {
  test("a Debian machine with Claude Code and Chromium but without Docker", () => {
    expect(
      labels(
        rows({
          macos: {name: "Debian GNU/Linux", version: "12", minimum: 13, supported: true},
          claude: {found: true, path: "/usr/bin/claude", version: "2.1.328 (Claude Code)"},
          chrome: {found: true},
          docker: {found: false, running: false},
          memory_graph: {up: false},
          tr: {bundled: true, on_path: false},
        }),
      ),
    ).toEqual([
      "Debian GNU/Linux: ok Debian GNU/Linux 12",
      "Claude Code: ok 2.1.328 (Claude Code)",
      "Kiro CLI: optional Not installed",
      "Google Chrome: ok Installed",
      "Learning memory: optional Local only [docker]",
      "tr command: optional Not linked [link]",
    ]);
  });

  test("macOS, missing programs, and the memory row's first matching state", () => {
    const r = rows({
      macos: {version: "12.7.6", minimum: 13, supported: false},
      claude: {found: false},
      kiro: {found: true, signed_in: false},
      docker: {found: true, running: false},
      memory_graph: {up: false},
      tr: {bundled: false},
    });
    expect(labels(r)).toEqual([
      "macOS: missing macOS 12.7.6: please update",
      "Claude Code: missing Not installed [install]",
      "Kiro CLI: missing Not signed in",
      "Google Chrome: optional Not installed [chrome]",
      "Learning memory: optional Docker isn't running",
    ]);
    const memory = rows({memory_graph: {up: false, off: true}}).find((x) => x.label === "Learning memory");
    expect(memory?.text).toBe("Turned off");
    expect(memory?.action).toBeUndefined();
  });

  // The rows name what the host found: the browser, and the names the tool is linked under.
  test.each([
    [{found: true, name: "Chromium"}, {bundled: true, on_path: true, names: ["tallowreach"]}, "Chromium: ok Installed", 'tr command: ok On your PATH as tallowreach'],
    [{found: true, name: "Google Chrome"}, {bundled: true, on_path: true, names: ["tr"]}, "Google Chrome: ok Installed", "tr command: ok On your PATH as tr"],
    [{found: false}, {bundled: true, on_path: true, names: ["tr", "tallowreach"]}, "Google Chrome: optional Not installed [chrome]", "tr command: ok On your PATH as tr and tallowreach"],
  ])("browser %j and tool %j", (chrome, tr, browserRow, trRow) => {
    const r = labels(rows({chrome, tr}));
    expect(r[3]).toBe(browserRow);
    expect(r[r.length - 1]).toBe(trRow);
  });

  test("a tool linked only as tallowreach is called through it", () => {
    const row = rows({tr: {bundled: true, on_path: true, names: ["tallowreach"]}}).at(-1);
    expect(row?.hint).toBe('Use Tallowreach from a terminal as "tallowreach tr …".');
    expect(rows({tr: {bundled: true, on_path: true, names: ["tr"]}}).at(-1)?.hint).toBe("Use Tallowreach from a terminal.");
  });

  test("the link message and the no-agent bar", () => {
    expect(linkMessage({link: "/h/.local/bin/tallowreach", dir_on_path: true})).toBe(
      'Linked /h/.local/bin/tallowreach. In a new terminal, call the tool as "tallowreach tr …".',
    );
    expect(linkMessage({link: "/h/.local/bin/tallowreach", dir_on_path: false})).toBe(
      'Linked /h/.local/bin/tallowreach. Add ~/.local/bin to your PATH to call the tool as "tallowreach tr …" in a terminal.',
    );
    expect(noAgent({claude: {found: false}})).toBe(true);
    expect(noAgent({claude: {found: false}, kiro: {found: true}})).toBe(false);
  });

  test("the install's one line: the version read afterwards, or the failure's first line with the log after it", () => {
    const cases: [string | null | undefined, string][] = [
      ["2.1.328 (Claude Code)", "Claude Code 2.1.328 installed. Open a new session to sign in."],
      ["claude 10.0", "Claude Code 10.0 installed. Open a new session to sign in."],
      [null, "Claude Code installed. Open a new session to sign in."],
      ["Installed", "Claude Code installed. Open a new session to sign in."],
    ];
    for (const [version, want] of cases) expect(installMessage(version)).toBe(want);
    expect(installFailure("the installer failed (1): 404 Not Found\nnpm ERR! code E404\nnpm ERR! 404 Not Found")).toEqual({
      line: "the installer failed (1): 404 Not Found",
      log: "npm ERR! code E404\nnpm ERR! 404 Not Found",
    });
    expect(installFailure("the installer did not finish within 10 minutes")).toEqual({
      line: "the installer did not finish within 10 minutes",
      log: "",
    });
  });
});
