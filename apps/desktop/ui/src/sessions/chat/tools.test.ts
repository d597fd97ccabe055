import {describe, expect, test} from "vitest";
import {allowLongerLabel, describeAction, groupSummary, inputText, permissionDetails, resultText, toolClass, toolSummary} from "./tools";
import type {Suggestion} from "./items";

describe("tool classes", () => {
  test.each([
    ["Bash", {}, "command"],
    ["KillShell", {}, "command"],
    ["NotebookRead", {}, "read"],
    ["MultiEdit", {}, "edit"],
    ["Write", {}, "edit"],
    ["LS", {}, "search"],
    ["WebSearch", {}, "web"],
    ["Task", {}, "other"],
    ["toString", {}, "other"],
    ["anything", {_kind: "delete"}, "edit"],
    ["anything", {_kind: "move"}, "edit"],
    ["Read", {_kind: "execute"}, "command"],
    ["Read", {_kind: "think"}, "read"],
    ["fetcher", {_kind: "fetch"}, "web"],
  ])("%s %j is %s", (name, input, cls) => expect(toolClass(name, input)).toBe(cls));

  test.each([
    [["Bash"], "Ran 1 command"],
    [["Read", "Bash", "Read", "Grep", "Glob"], "Read 2 files, ran 1 command, searched 2 times"],
    [["WebFetch", "Edit", "Task", "Task"], "Fetched 1 page, edited 1 file, used 2 tools"],
  ])("summary of %j", (names, sentence) =>
    expect(groupSummary(names.map((name) => ({name, input: {}})))).toBe(sentence),
  );
});

describe("describing a requested action", () => {
  const cwd = "/home/ada/app";
  const home = "/home/ada";
  test.each([
    ["Write", {file_path: "/home/ada/app/src/a.ts"}, null, "write src/a.ts"],
    ["Edit", {file_path: "/home/ada/notes.md"}, null, "edit ~/notes.md"],
    ["NotebookEdit", {notebook_path: "/tmp/n.ipynb"}, null, "edit /tmp/n.ipynb"],
    ["MultiEdit", {}, "the config", "edit the config"],
    ["Edit", {}, null, "edit a file"],
    ["Bash", {command: "ls"}, null, "run a command"],
    ["WebFetch", {url: "https://example.com"}, null, "fetch https://example.com"],
    ["WebFetch", {}, null, "fetch a web page"],
    ["WebSearch", {query: "q"}, null, "search the web"],
    ["Task", {}, null, "use Task"],
    ["x", {_kind: "edit", _locations: [{path: "/home/ada/app/b.rs"}]}, null, "edit b.rs"],
    ["x", {_kind: "delete", path: "/home/ada/app/old"}, null, "delete old"],
    ["x", {_kind: "move", _locations: []}, "a rename", "move a rename"],
    ["x", {_kind: "read", file_path: "/etc/hosts"}, null, "read /etc/hosts"],
    ["x", {_kind: "search"}, null, "search the project"],
    ["Write", {_kind: "execute"}, null, "run a command"],
    ["x", {_kind: "fetch", url: "https://a.b/c"}, null, "fetch https://a.b/c"],
    ["x", {_kind: "other"}, null, "use x"],
  ])("%s %j", (tool_name, input, description, action) =>
    expect(describeAction({tool_name, input, description}, cwd, home)).toBe(action),
  );
});

describe("the allow-for-longer label", () => {
  test.each<[string, Suggestion[] | null, string | null]>([
    ["no suggestions", null, null],
    ["an empty list", [], null],
    ["a protocol option", [{kind: "allow_once", name: "Once"}, {kind: "allow_always", name: "Always, here"}], "Always, here"],
    ["a protocol option without a name", [{kind: "allow_always"}], "Always allow"],
    ["protocol options without allow_always", [{kind: "allow_once", name: "Once"}, {kind: "reject_once"}], null],
    ["accept edits in the session", [{type: "setMode", mode: "acceptEdits", destination: "session"}], "Allow all edits in this session"],
    ["accept edits without a destination", [{type: "setMode", mode: "acceptEdits"}], "Allow all edits in this session"],
    [
      "a rule with content",
      [{type: "addRules", destination: "localSettings", rules: [{toolName: "Bash", ruleContent: "npm test"}]}],
      "Always allow “npm test” in this project",
    ],
    ["a rule's tool", [{type: "addRules", destination: "projectSettings", rules: [{toolName: "Read"}]}], "Always allow Read in this project"],
    ["a later rule's content", [{type: "addRules", rules: [{toolName: "A"}, {toolName: "B", ruleContent: "x"}]}], "Always allow “x” in this session"],
    ["nothing to name", [{type: "addDirectories", destination: "session"}], "Allow for this session"],
    ["only the first suggestion counts", [{type: "x", destination: "userSettings"}, {type: "setMode", mode: "acceptEdits"}], "Allow for this project"],
  ])("%s", (_, suggestions, label) => expect(allowLongerLabel(suggestions)).toBe(label));
});

describe("tool rows", () => {
  test.each([
    [{command: "npm test\nmore"}, "npm test"],
    [{file_path: "/w/app/src/x.ts", command: 3}, "src/x.ts"],
    [{pattern: "TODO", path: "/w/app"}, "/w/app"],
    [{description: "sub task", prompt: "go"}, "sub task"],
    [{other: "x"}, ""],
  ])("summary of %j", (input, summary) => expect(toolSummary(input, "/w/app")).toBe(summary));

  test.each([
    ["Bash", {command: "ls -la", description: "list"}, "$ ls -la"],
    ["BashOutput", {command: "x"}, "$ x"],
    ["Read", {file_path: "/a", description: "d"}, null],
    ["Read", {}, null],
    ["Grep", {pattern: "x", glob: "*.ts"}, '{\n  "pattern": "x",\n  "glob": "*.ts"\n}'],
  ])("%s input %j", (name, input, shown) => expect(inputText(name, input)).toBe(shown));

  test("results are cut after 6,000 characters", () => {
    expect(resultText("")).toBe("(no output)");
    expect(resultText("x".repeat(6000))).toBe("x".repeat(6000));
    expect(resultText("x".repeat(6001))).toBe("x".repeat(6000) + "\n…");
  });
});

describe("permission details", () => {
  const lines = (n: number, p = "l") => Array.from({length: n}, (_, i) => `${p}${i + 1}`).join("\n");
  test.each([
    [{command: "rm -rf build", description: "clean"}, {type: "text", text: "$ rm -rf build"}],
    [{file_path: "/a", content: lines(14)}, {type: "text", text: lines(14)}],
    [{file_path: "/a", content: lines(16)}, {type: "text", text: lines(14) + "\n… 2 more lines"}],
    [
      {file_path: "/a", old_string: lines(9, "o"), new_string: "n1"},
      {type: "diff", removed: lines(8, "o").split("\n"), removedMore: 1, added: ["n1"], addedMore: 0},
    ],
    [{url: "https://x.y", prompt: "p"}, {type: "text", text: "https://x.y"}],
    [{query: "docs"}, {type: "text", text: "docs"}],
    [{file_path: "/a"}, {type: "none"}],
    [{_locations: [{path: "/a"}], _kind: "read"}, {type: "none"}],
    [{skill: "x", _kind: "other"}, {type: "text", text: '{\n  "skill": "x"\n}'}],
  ])("%j", (input, details) => expect(permissionDetails(input)).toEqual(details));
});
