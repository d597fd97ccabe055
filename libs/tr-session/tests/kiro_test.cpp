/*
 * Checks the functions behind Kiro's tabs one by one, without a manager. profile() builds the
 * agent profile as JSON, install_in() merges it into the file a user may have edited, and
 * migrate_in() renames former names in that same file. The command line helpers add options unless
 * the caller's arguments already settle the matter. For sessions, saved_sessions() runs the
 * program and yields the entries parse_sessions() understands, new_session() picks one of them,
 * and conversation_in() summarises a session's folder. Tests that touch the disk work in their own
 * temporary folder, so they share no state and can run in any order.
 */
#include "tr_session/agents/kiro.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace tr_session::kiro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tr_core::time::Time;

// The name "tallowreach" is what makes profile() treat a server as the workbench's own and add
// hooks and permissions. kOther is a server without that effect.
const acp::McpServer kOwn{"tallowreach", "/opt/x/tallowreach", {"tr", "mcp"}};
const acp::McpServer kOther{"docs", "/usr/bin/docs-server", {"--stdio"}};

std::vector<std::string> hook_commands(const json& p) {
  std::vector<std::string> out;
  for (const auto& h : p["hooks"]) out.push_back(h["action"]["command"].get<std::string>());
  return out;
}

// Only objects whose "text" is a string give a piece. In the long case 7, the image, the bare
// string and null are passed over, while the empty text stays, leaving "a", "", "b". A value that
// isn't an array gives no pieces and no error.
TEST(KiroSteps, TextPiecesAreTheStringTextsInOrder) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"[]", {}},
      {"{}", {}},
      {R"("text")", {}},
      {R"([{"text":"a"},{"text":7},{"image":"x"},"text",null,{"text":""},{"type":"x","text":"b"}])", {"a", "", "b"}},
  };
  for (const auto& [elements, pieces] : cases) {
    // The value needs a name of its own: the views point into it, so a temporary would be gone
    // before they are read.
    const json value = json::parse(elements);
    auto views = text_pieces(value);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), pieces) << elements;
  }
  // The pieces are views into the caller's value.
  const json value = json::parse(R"([{"text":"here"}])");
  auto views = text_pieces(value);
  ASSERT_EQ(views.size(), 1U);
  // Equal addresses, not just equal text, show that nothing was copied.
  EXPECT_EQ(views[0].data(), value[0]["text"].get_ref<const std::string&>().data());
}

TEST(KiroSteps, LegacyEnvKeysAreTheFormerNamesInKeyOrder) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"({"PATH":"/bin","TR_X":"1","EG":"x","EG_":"z","EMBERGLADEX":"y"})", {}},
      {R"({"PATH":"/bin","EMBERGLADE_HOME":"/h","EG_\u00e9":"3","EG_B":"2","EG_A":"1","TR_A":"0"})",
       {"EG_A", "EG_B", "EG_\u00e9", "EMBERGLADE_HOME"}},
  };
  for (const auto& [object, keys] : cases) EXPECT_EQ(legacy_env_keys(json::parse(object)), keys) << object;
}

// ---- Profile ------------------------------------------------------------------------------

TEST(KiroProfile, IsWrittenInItsOwnLayout) {
  tr_test::TempDir dir;
  // The agents folder doesn't exist yet; install_in() makes it and returns the path of the file it
  // wrote.
  const fs::path file = install_in(dir / "agents", profile("Recall first.", {kOwn}));
  EXPECT_EQ(file, dir / "agents" / "tallowreach.json");
  // The three "{}" stand for event, name and trigger, in the order the sorted keys put them.
  // hook_text() replaces the first one left each time, which works as long as no inserted value
  // contains "{}" itself.
  const std::string hook = R"(    {
      "action": {
        "command": "'/opt/x/tallowreach' tr memory hook {} --plain",
        "type": "command"
      },
      "name": "{}",
      "trigger": "{}"
    })";
  auto hook_text = [&](const char* event, const char* name, const char* trigger) {
    std::string h = hook;
    for (const char* v : {event, name, trigger}) h.replace(h.find("{}"), 2, v);
    return h;
  };
  // The comparison is byte for byte: object keys are sorted, the indent is two spaces, and the
  // file ends at the closing brace with no newline. Arrays keep the order profile() gave them, so
  // the hooks are not sorted.
  const std::string expected =
      "{\n"
      "  \"description\": \"Kiro with Tallowreach's learning memory: what worked and failed on this project, "
      "recalled each session.\",\n"
      "  \"hooks\": [\n" +
      hook_text("session-start", "tallowreach-recall", "SessionStart") + ",\n" +
      hook_text("prompt", "tallowreach-task-recall", "UserPromptSubmit") + ",\n" +
      hook_text("session-start", "tallowreach-recall-after-compact", "PostCompact") +
      "\n  ],\n"
      "  \"includeMcpJson\": true,\n"
      "  \"mcpServers\": {\n"
      "    \"tallowreach\": {\n"
      "      \"args\": [\n        \"tr\",\n        \"mcp\"\n      ],\n"
      "      \"command\": \"/opt/x/tallowreach\",\n"
      "      \"env\": {\n        \"TR_AGENT_ENGINE\": \"kiro\"\n      }\n"
      "    }\n"
      "  },\n"
      "  \"name\": \"tallowreach\",\n"
      "  \"permissions\": {\n"
      "    \"rules\": [\n"
      "      {\n"
      "        \"capability\": \"mcp\",\n"
      "        \"effect\": \"allow\",\n"
      "        \"match\": [\n"
      "          \"tallowreach/memory_record\",\n"
      "          \"tallowreach/memory_search\",\n"
      "          \"tallowreach/library_search\",\n"
      "          \"tallowreach/library_read\",\n"
      "          \"tallowreach/library_list\"\n"
      "        ]\n"
      "      }\n"
      "    ]\n"
      "  },\n"
      "  \"prompt\": \"Recall first.\",\n"
      "  \"tools\": [\n    \"*\"\n  ]\n"
      "}";
  EXPECT_EQ(tr_test::read_file(file), expected);
}

TEST(KiroProfile, WithoutTheWorkbenchServerHasNoHooksAndNoPermissions) {
  // The hooks and servers stay in the profile as empty containers, while "permissions" is left out
  // altogether.
  const json none = profile("Brief.", {});
  EXPECT_EQ(none["hooks"], json::array());
  EXPECT_EQ(none["mcpServers"], json::object());
  EXPECT_FALSE(none.contains("permissions"));
  EXPECT_EQ(none["prompt"], "Brief.");

  // Two servers share the name "docs", and the object holds one entry per name, so the later
  // command remains. The engine variable is set for other people's servers too, and empty
  // arguments are still written as an array.
  const acp::McpServer later{"docs", "/usr/bin/docs-v2", {}};
  const json others = profile("", {kOther, later});
  EXPECT_EQ(others["hooks"], json::array());
  EXPECT_FALSE(others.contains("permissions"));
  EXPECT_EQ(others["mcpServers"], json::parse(R"({"docs": {"args": [], "command": "/usr/bin/docs-v2",
                                                    "env": {"TR_AGENT_ENGINE": "kiro"}}})"));
}

// A hook's command is the server's program in single quotes, followed by its arguments without
// "mcp": {"tr", "mcp"} leaves " tr" and {"mcp"} leaves nothing. A quote inside the path closes the
// quoting, adds an escaped quote and opens it again, so a'b becomes 'a'\''b'.
TEST(KiroProfile, HooksStartTheToolTheWayItsServerDoes) {
  struct Case {
    acp::McpServer server;
    std::string start;
  };
  const std::vector<Case> cases = {
      {{"tallowreach", "/opt/x/tr", {"mcp"}}, "'/opt/x/tr'"},
      {{"tallowreach", "/opt/a'b/tallowreach", {"tr", "mcp"}}, "'/opt/a'\\''b/tallowreach' tr"},
      // A command given as it is (TR_EXE) runs without the switch.
      {{"tallowreach", "/opt/bin/my-tr-wrapper", {"mcp"}}, "'/opt/bin/my-tr-wrapper'"},
  };
  for (const auto& c : cases) {
    // Three servers are given on purpose. The workbench's is found by name, not by being first,
    // and of the two with that name the first supplies the hooks while the last supplies the
    // server entry.
    const json p = profile("", {kOther, c.server, {"tallowreach", "/other/tr", {"mcp"}}});
    EXPECT_EQ(hook_commands(p), (std::vector<std::string>{c.start + " memory hook session-start --plain",
                                                          c.start + " memory hook prompt --plain",
                                                          c.start + " memory hook session-start --plain"}))
        << c.server.command;
    // The later of two servers with one name is the one under "mcpServers".
    EXPECT_EQ(p["mcpServers"]["tallowreach"]["command"], "/other/tr");
  }
}

TEST(KiroProfile, InstallingTheSameProfileAgainWritesNothing) {
  tr_test::TempDir dir;
  const json p = profile("Recall first.", {kOwn, kOther});
  const fs::path file = install_in(dir.path(), p);
  const auto before = fs::last_write_time(file);
  // A file replaced by renaming another over it would get a new inode, and one written in place
  // would get a new time. Checking both rules out either kind of write.
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  install_in(dir.path(), p);
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_FALSE(fs::exists(dir / ".tallowreach.json.tmp"));
}

TEST(KiroProfile, KeepsWhatTheUserAddedToTheFile) {
  tr_test::TempDir dir;
  install_in(dir.path(), profile("Old brief.", {kOwn}));
  // The edits add one thing of the user's at each level install_in() merges: a top-level key, a
  // server, a hook and a permission rule. Each has to survive the next install.
  json edited = tr_core::json::parse(tr_test::read_file(dir / "tallowreach.json"));
  edited["model"] = "claude-sonnet";
  edited["mcpServers"]["mine"] = {{"command", "/bin/mine"}};
  edited["hooks"].push_back({{"name", "lint"}, {"trigger", "Stop"}, {"action", {{"command", "make lint"}}}});
  edited["permissions"]["rules"].push_back({{"capability", "fs"}, {"effect", "allow"}, {"match", {"/tmp"}}});
  tr_test::write_file(dir / "tallowreach.json", edited.dump());

  // The new profile has another brief and another command under the same server name, so what the
  // workbench wrote can be told from what the user added.
  install_in(dir.path(), profile("New brief.", {{"tallowreach", "/new/tr", {"mcp"}}}));
  const json now = tr_core::json::parse(tr_test::read_file(dir / "tallowreach.json"));
  EXPECT_EQ(now["prompt"], "New brief.");
  EXPECT_EQ(now["model"], "claude-sonnet");
  EXPECT_EQ(now["mcpServers"]["mine"], edited["mcpServers"]["mine"]);
  EXPECT_EQ(now["mcpServers"]["tallowreach"]["command"], "/new/tr");
  // The workbench's hooks are replaced, not repeated; the user's stays after them.
  ASSERT_EQ(now["hooks"].size(), 4u);
  EXPECT_EQ(now["hooks"][1]["action"]["command"], "'/new/tr' memory hook prompt --plain");
  EXPECT_EQ(now["hooks"][3]["name"], "lint");
  ASSERT_EQ(now["permissions"]["rules"].size(), 2u);
  EXPECT_EQ(now["permissions"]["rules"][1]["capability"], "fs");

  // Without the workbench's server its hooks and rule go; the user's stay.
  install_in(dir.path(), profile("New brief.", {}));
  const json plain = tr_core::json::parse(tr_test::read_file(dir / "tallowreach.json"));
  ASSERT_EQ(plain["hooks"].size(), 1u);
  EXPECT_EQ(plain["hooks"][0]["name"], "lint");
  ASSERT_EQ(plain["permissions"]["rules"].size(), 1u);
  EXPECT_EQ(plain["permissions"]["rules"][0]["capability"], "fs");
}

// Covers text that isn't JSON and JSON that isn't an object. In both cases install_in() throws
// before it writes even the temporary file, because overwriting would lose whatever the user had
// in there.
TEST(KiroProfile, AFileThatDoesNotReadIsLeftAlone) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"name\": \"tallowreach\",", "parse {}"},
      {"[1, 2]", "{} isn't in the expected format"},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    const fs::path file = dir / "tallowreach.json";
    tr_test::write_file(file, c.text);
    std::string expected = c.error;
    expected.replace(expected.find("{}"), 2, file.string());
    const std::string error = tr_test::error_of([&] { install_in(dir.path(), profile("x", {kOwn})); });
    // Only the beginning is compared, since the parser adds its own words after the path.
    EXPECT_TRUE(error.starts_with(expected)) << error;
    EXPECT_EQ(tr_test::read_file(file), c.text);
    EXPECT_FALSE(fs::exists(dir / ".tallowreach.json.tmp"));
  }
}

TEST(KiroProfile, FailuresNameTheFolderOrTheSystemsError) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "file", "");
  // "file" is a plain file, so no folder can be made below it. The message names the folder that
  // was wanted, followed by the system's reason.
  EXPECT_TRUE(tr_test::error_of([&] {
                install_in(dir / "file" / "agents", profile("x", {}));
              }).starts_with("create " + (dir / "file" / "agents").string() + ": "));

  // A write that fails keeps the profile as it was.
  const fs::path agents = dir / "agents";
  install_in(agents, profile("old", {}));
  const std::string before = tr_test::read_file(agents / "tallowreach.json");
  // A folder in the place of the temporary file makes opening it for writing fail. The profile is
  // written there first and only then put in place, so the old text is still whole after the
  // error.
  fs::create_directories(agents / ".tallowreach.json.tmp");
  EXPECT_EQ(tr_test::error_of([&] { install_in(agents, profile("new", {})); }), "Is a directory");
  EXPECT_EQ(tr_test::read_file(agents / "tallowreach.json"), before);
}

// ---- Migration ----------------------------------------------------------------------------

// The file after one upgrade; a second run, when `again`, finds nothing left to do and
// leaves the file as it is.
json migrated(const std::string& text, bool& rewritten, bool again) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "tallowreach.json", text);
  rewritten = migrate_in(dir.path());
  const std::string after = tr_test::read_file(dir / "tallowreach.json");
  // An upgrade writes the whole file in the pretty layout, whatever spacing it had before.
  EXPECT_EQ(after, tr_core::json::write_pretty(tr_core::json::parse(after)));
  if (again) {
    EXPECT_FALSE(migrate_in(dir.path()));
    EXPECT_EQ(tr_test::read_file(dir / "tallowreach.json"), after);
  }
  return tr_core::json::parse(after);
}

TEST(KiroMigration, UpgradesEachFormerName) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    // False where one run leaves something for the next, so that migrated() skips its check that a
    // second run changes nothing.
    bool again = true;
  };
  // The edges of each renaming: a program is renamed only when its file name is exactly "eg", so
  // "/opt/egg" stays. Where the current name exists too, its value wins and the former entry is
  // dropped. A rule changes only if it is a string in a "match" list starting with "emberglade/".
  // A hook changes only with the quoted program before "memory hook", and one occurrence per run,
  // which is why that case isn't repeated.
  const std::vector<Case> cases = {
      {"server, command and variables",
       R"({"mcpServers": {"emberglade": {"command": "/opt/e/eg", "args": ["mcp"],
            "env": {"EG_AGENT_ENGINE": "kiro", "EMBERGLADE_HOME": "/h", "EG_": "x", "PATH": "/bin"}}}})",
       R"({"mcpServers": {"tallowreach": {"command": "/opt/e/tr", "args": ["mcp"],
            "env": {"TR_AGENT_ENGINE": "kiro", "TALLOWREACH_HOME": "/h", "EG_": "x", "PATH": "/bin"}}}})"},
      {"a current variable keeps its value",
       R"({"mcpServers": {"emberglade": {"command": "/opt/egg", "env": {"EG_X": "old", "TR_X": "new"}}}})",
       R"({"mcpServers": {"tallowreach": {"command": "/opt/egg", "env": {"TR_X": "new"}}}})"},
      {"a current server stays as it is",
       R"({"mcpServers": {"emberglade": {"command": "/e/eg"}, "tallowreach": {"command": "/t/tr"}}})",
       R"({"mcpServers": {"tallowreach": {"command": "/t/tr"}}})"},
      {"rule prefixes",
       R"({"permissions": {"rules": [{"match": ["emberglade/memory_search", "emberglade", "x/emberglade/y", 3]},
            "loose", {"match": "emberglade/a"}]}})",
       R"({"permissions": {"rules": [{"match": ["tallowreach/memory_search", "emberglade", "x/emberglade/y", 3]},
            "loose", {"match": "emberglade/a"}]}})"},
      {"hook commands, the first occurrence",
       R"({"hooks": [{"action": {"command": "'/o/eg' memory hook prompt --plain '/o/eg' memory hook x"}},
            {"action": {"command": "/o/eg memory hook prompt"}}, {"action": 5}]})",
       R"({"hooks": [{"action": {"command": "'/o/tr' memory hook prompt --plain '/o/eg' memory hook x"}},
            {"action": {"command": "/o/eg memory hook prompt"}}, {"action": 5}]})",
       false},
  };
  for (const auto& c : cases) {
    bool rewritten = false;
    // Values are compared, not text, so the layout of the expected JSON doesn't matter.
    EXPECT_EQ(migrated(c.before, rewritten, c.again), json::parse(c.after)) << c.name;
    EXPECT_TRUE(rewritten) << c.name;
  }
}

TEST(KiroMigration, LeavesACurrentProfileByteForByte) {
  // The first text has uneven spacing that a rewrite would even out, so equal text afterwards
  // shows the file wasn't written. The second is what profile() makes today and must hold no
  // former name.
  for (const std::string& text : {std::string(R"({"name":"tallowreach",  "mcpServers": {"tallowreach": {}}})"),
                                  tr_core::json::write_pretty(profile("brief", {kOwn}))}) {
    tr_test::TempDir dir;
    tr_test::write_file(dir / "tallowreach.json", text);
    EXPECT_FALSE(migrate_in(dir.path()));
    EXPECT_EQ(tr_test::read_file(dir / "tallowreach.json"), text);
  }
}

TEST(KiroMigration, AMissingFileIsNothingToDoAndABrokenOneAnError) {
  tr_test::TempDir dir;
  // Looking for a profile must not create its folder as a side effect.
  EXPECT_FALSE(migrate_in(dir / "agents"));
  EXPECT_FALSE(fs::exists(dir / "agents"));

  tr_test::write_file(dir / "tallowreach.json", "{\"mcpServers\": {\"emberglade\":");
  const std::string error = tr_test::error_of([&] { migrate_in(dir.path()); });
  EXPECT_TRUE(error.starts_with("parse " + (dir / "tallowreach.json").string() + ": ")) << error;
  EXPECT_EQ(tr_test::read_file(dir / "tallowreach.json"), "{\"mcpServers\": {\"emberglade\":");
}

// ---- Command line -------------------------------------------------------------------------

using Args = std::vector<std::string>;

// Tools and workspace are settled apart from each other. "-a" or "--trust-tools=..." already
// decides about tools, so only "--trust-workspace" is added; "--trust-workspace=yes" leaves only
// the tools option to add. New options go to the end, and without the yolo mode the arguments come
// back unchanged.
TEST(KiroArgs, TrustOptionsOnlyInTheYoloMode) {
  struct Case {
    Args args;
    Args yolo;
  };
  const std::vector<Case> cases = {
      {{"chat"}, {"chat", "--trust-all-tools", "--trust-workspace"}},
      {{"chat", "-a"}, {"chat", "-a", "--trust-workspace"}},
      {{"chat", "--trust-tools=fs_read,fs_write"}, {"chat", "--trust-tools=fs_read,fs_write", "--trust-workspace"}},
      {{"chat", "--trust-workspace=yes"}, {"chat", "--trust-workspace=yes", "--trust-all-tools"}},
      // Only the option itself or the option and "=" count.
      {{"chat", "--trust-toolsx"}, {"chat", "--trust-toolsx", "--trust-all-tools", "--trust-workspace"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_yolo(c.args, true), c.yolo);
    EXPECT_EQ(with_yolo(c.args, false), c.args);
  }
}

// An agent the user chose wins over the workbench's, whether written with "=" or as a separate
// argument. Likewise any form of resuming, short, long, picker or with an id, keeps with_resume()
// from adding a second one.
TEST(KiroArgs, AgentAndResumeOptionsAreAddedOnce) {
  EXPECT_EQ(with_agent({"chat"}), (Args{"chat", "--agent", "tallowreach"}));
  EXPECT_EQ(with_agent({"chat", "--agent=mine"}), (Args{"chat", "--agent=mine"}));
  EXPECT_EQ(with_agent({"chat", "--agent", "mine"}), (Args{"chat", "--agent", "mine"}));

  EXPECT_EQ(with_resume({"chat"}, "abc"), (Args{"chat", "--resume-id", "abc"}));
  EXPECT_EQ(with_resume({"chat"}, std::nullopt), (Args{"chat"}));
  for (const Args& resuming : {Args{"chat", "-r"}, Args{"chat", "--resume"}, Args{"chat", "--resume-picker"},
                               Args{"chat", "--resume-id=old"}}) {
    EXPECT_EQ(with_resume(resuming, "abc"), resuming);
  }
}

// ---- Saved sessions -----------------------------------------------------------------------

Time at(const char* text) { return *tr_core::time::parse_memory(text); }

// Entries that don't fit are dropped one at a time: the numeric id, the time "yesterday" and the
// one without a time go, yet "d" after them is read. Sessions outside a group aren't found. Times
// are compared as moments, down to the nanosecond: 01:00:00.5+01:00 equals 00:00:00.5Z.
TEST(KiroSessions, TheListingIsReadGroupByGroup) {
  const std::vector<std::pair<std::string, std::vector<Saved>>> cases = {
      {"", {}},
      {"{}", {}},
      {"[1, \"a\", null]", {}},
      {R"([{"sessionId": "a", "updatedAt": "2026-01-01T00:00:00Z"}])", {}},
      {R"([{"sessions": [{"sessionId": "a", "updatedAt": "2026-01-01T00:00:00Z"},
                         {"sessionId": "b", "updatedAt": "2026-01-01T01:00:00.5+01:00"}]},
           {"sessions": "none"},
           {"sessions": [{"sessionId": "c", "updatedAt": "2026-01-02T00:00:00.000000001Z", "title": "x"},
                         {"sessionId": 4, "updatedAt": "2026-01-01T00:00:00Z"},
                         {"sessionId": "e", "updatedAt": "yesterday"},
                         {"sessionId": "f"},
                         {"sessionId": "d", "updatedAt": "2026-01-03T00:00:00Z"}]}])",
       {{"a", at("2026-01-01T00:00:00Z")},
        {"b", at("2026-01-01T00:00:00.5Z")},
        {"c", at("2026-01-02T00:00:00.000000001Z")},
        {"d", at("2026-01-03T00:00:00Z")}}},
  };
  for (const auto& [text, saved] : cases) EXPECT_EQ(parse_sessions(text), saved) << text;
}

// The start moment itself counts and one nanosecond earlier doesn't. "later" and "later-too" have
// the same time, and the one further down the list wins. With both claimed the choice falls back
// to "at-start", and with that claimed as well there is none.
TEST(KiroSessions, TheNewSessionIsTheLatestUnclaimedOneSinceTheStart) {
  const Time start = at("2026-01-01T00:00:00Z");
  const std::vector<Saved> saved = {
      {"before", start - std::chrono::nanoseconds(1)}, {"at-start", start},
      {"claimed", start + std::chrono::hours(5)},      {"later", start + std::chrono::hours(1)},
      {"later-too", start + std::chrono::hours(1)},
  };
  EXPECT_EQ(new_session(saved, start, {"claimed"}), "later-too");
  EXPECT_EQ(new_session(saved, start, {"claimed", "later-too", "later"}), "at-start");
  EXPECT_EQ(new_session(saved, start, {"claimed", "later-too", "later", "at-start"}), std::nullopt);
  EXPECT_EQ(new_session({}, start, {}), std::nullopt);
}

TEST(KiroSessions, AreListedByRunningTheProgramInTheFolder) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  // The script uses only what the shell has built in, so it runs although its PATH names a folder
  // that doesn't exist. Each check has its own exit code, which tells which one failed when the
  // script is tried by hand.
  const fs::path program = dir / "bin" / "kiro-cli";
  // The fake answers only the listing, for the folder it runs in, on the PATH it is given.
  tr_test::write_file(program,
                      "#!/bin/sh\n"
                      "[ \"$*\" = 'chat --list-sessions -f json' ] || exit 2\n"
                      "[ \"$(pwd)\" = '" +
                          (dir / "work").string() +
                          "' ] || exit 3\n"
                          "[ \"$PATH\" = /kiro/path ] || exit 4\n"
                          "printf '[{\"sessions\": [{\"sessionId\": \"s\\377x\", \"updatedAt\": "
                          "\"2026-01-01T00:00:00Z\"}]}]'\n");
  ::chmod(program.c_str(), 0755);
  // The id holds the byte 0xFF, which is never valid UTF-8. It comes back as U+FFFD, the
  // replacement character, instead of making the JSON unreadable.
  const std::vector<Saved> saved = saved_sessions(program.string(), dir / "work", "/kiro/path");
  EXPECT_EQ(saved, (std::vector<Saved>{{"s\xEF\xBF\xBDx", at("2026-01-01T00:00:00Z")}}));
  // A program that can't be started and one that exits with an error both give an empty list, not
  // an exception. The second call fails the script's folder check.
  EXPECT_TRUE(saved_sessions((dir / "bin" / "missing").string(), dir / "work", "/kiro/path").empty());
  EXPECT_TRUE(saved_sessions(program.string(), dir.path(), "/kiro/path").empty());
}

// ---- Conversations ------------------------------------------------------------------------

// A session folder as Kiro keeps it: <sessions>/<group>/<id>/{session.json,messages.jsonl}.
void write_session(const fs::path& sessions, const std::string& group, const std::string& id,
                   const std::string& session, const std::optional<std::string>& messages) {
  const fs::path folder = sessions / group / id;
  fs::create_directories(folder);
  tr_test::write_file(folder / "session.json", session);
  // Without messages no file is made, which is a different case from an empty one.
  if (messages) tr_test::write_file(folder / "messages.jsonl", *messages);
}

// The content is put in as raw JSON, so a plain text has to bring its own quotes and a list of
// parts its brackets.
std::string user_line(const std::string& content) {
  return R"({"payload": {"type": "user", "content": )" + content + "}}\n";
}

TEST(KiroConversations, SummaryOfASavedSession) {
  tr_test::TempDir dir;
  const fs::path sessions = dir / "sessions";
  const std::string long_text(161, 'x');
  struct Case {
    const char* name;
    std::string session;
    std::optional<std::string> messages;
    Conversation summary;
  };
  const std::vector<Case> cases = {
      {"title and first prompt",
       R"({"title": "Fix the build", "lastModifiedAt": "2026-01-01T00:00:01.9Z"})",
       R"({"payload": {"type": "assistant", "content": "user said"}})"
       "\n" +
           user_line(R"(" fix\u2003the\n\n build ")") + user_line(R"("second")"),
       {1767225601, "Fix the build", "fix the build"}},
      {"New Session is no title, no user message no prompt",
       R"({"title": "New Session", "lastModifiedAt": "2026-01-01T00:00:00+01:00"})",
       R"({"payload": {"type": "assistant", "content": "hello"}})"
       "\n",
       {1767222000, std::nullopt, std::nullopt}},
      {"parts without text are passed over",
       R"({"title": "", "lastModifiedAt": "1969-12-31T23:59:00Z"})",
       user_line(R"([{"image": "x"}, {"text": 5}])") + "not json \"user\"\n" +
           user_line(R"([{"text": "look"}, {"image": "y"}, {"text": "here"}])"),
       {0, std::nullopt, "look here"}},
      {"161 characters are cut, 160 kept whole",
       R"({"lastModifiedAt": 5})",
       user_line("\"" + long_text + "\""),
       {std::nullopt, std::nullopt, std::string(160, 'x') + "\u2026"}},
      {"exactly 160",
       R"({})",
       user_line("\"" + std::string(159, 'y') + "\u00e9\""),
       {std::nullopt, std::nullopt, std::string(159, 'y') + "\u00e9"}},
      {"no messages file", R"({"title": "Only a title"})", std::nullopt, {std::nullopt, "Only a title", std::nullopt}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "id-" + std::to_string(n++);
    // The sessions alternate between two group folders and stay there, so conversation_in(), which
    // is given only the id, has to search the groups and pick the right one among those of earlier
    // cases.
    write_session(sessions, "group-" + std::to_string(n % 2), id, c.session, c.messages);
    EXPECT_EQ(conversation_in(sessions, id), c.summary) << c.name;
  }
}

TEST(KiroConversations, NoneForUnsafeIdsMissingFilesAndBrokenSessionFiles) {
  tr_test::TempDir dir;
  const fs::path sessions = dir / "sessions";
  // The messages alone are not enough: with session.json unreadable or absent there is no summary,
  // even though a prompt could be read.
  write_session(sessions, "g", "broken", "{not json", user_line("\"hi\""));
  fs::create_directories(sessions / "g" / "no-session-file");
  tr_test::write_file(sessions / "g" / "no-session-file" / "messages.jsonl", user_line("\"hi\""));
  // The first four ids are no plain folder names: as parts of a path, an empty one, a slash or
  // ".." could lead to another folder than a session's.
  for (const char* id : {"", "a/b", "..", "x..y", "broken", "no-session-file", "missing"})
    EXPECT_EQ(conversation_in(sessions, id), std::nullopt) << id;
  EXPECT_EQ(conversation_in(dir / "nowhere", "x"), std::nullopt);
}

// Needs a file system that tells upper from lower case. On one that doesn't, the second write
// would replace the first session's file.
TEST(KiroConversations, IdsDifferingInCaseAreDifferentSessions) {
  tr_test::TempDir dir;
  const fs::path sessions = dir / "sessions";
  write_session(sessions, "g", "Ab", R"({"title": "upper"})", std::nullopt);
  write_session(sessions, "g", "ab", R"({"title": "lower"})", std::nullopt);
  EXPECT_EQ(conversation_in(sessions, "Ab")->title, "upper");
  EXPECT_EQ(conversation_in(sessions, "ab")->title, "lower");
}

TEST(KiroConversations, AreLookedForInTheHomeFolder) {
  tr_test::TempDir dir;
  write_session(dir / "home" / ".kiro" / "sessions", "g", "s1", R"({"title": "t"})", std::nullopt);
  tr_core::UserFolders user;
  user.home = dir / "home";
  EXPECT_EQ(conversation(user, "s1"), (Conversation{std::nullopt, "t", std::nullopt}));
  // Without a home folder there is nowhere to look, so both functions answer with nothing rather
  // than with a path relative to the current folder.
  EXPECT_EQ(conversation(tr_core::UserFolders{}, "s1"), std::nullopt);
  EXPECT_EQ(agents_dir(user), dir / "home" / ".kiro" / "agents");
  EXPECT_EQ(agents_dir(tr_core::UserFolders{}), std::nullopt);
}

}  // namespace
}  // namespace tr_session::kiro
