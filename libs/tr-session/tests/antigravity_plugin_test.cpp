// Antigravity's plugin, hooks and MCP entry written into a configuration folder of the
// test's own, its command line, and the conversations found in its brain folders.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "manager_fixture.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_test.hpp"

namespace tr_session::antigravity {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The name is what the plugin code looks for in a list of servers. The program and its arguments
// vary between tests, because the hook commands and the MCP entry are built from them.
acp::McpServer workbench(std::string command = "/opt/x/tallowreach", std::vector<std::string> args = {"tr", "mcp"}) {
  return {"tallowreach", std::move(command), std::move(args)};
}

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

// Every file under the folder with its content.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Comparing two such maps also shows files that were added or lost, not just changed content.
  // Empty folders do not appear in it.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = tr_test::read_file(entry.path());
  return out;
}

TEST(AntigravityConfig, FolderFromTheVariableElseHome) {
  // Answers the two variables from the arguments and leaves every other one unset, so the real
  // environment of the test run has no influence.
  const auto user = [](std::optional<std::string> agy, std::optional<std::string> home) {
    return tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home;
          return name == "AGY_CONFIG_DIR" ? agy : std::nullopt;
        },
        "");
  };
  EXPECT_EQ(config_dir(user("/tmp/agy", "/home/me")), fs::path("/tmp/agy"));
  EXPECT_EQ(plugin_dir(user("/tmp/agy", "/home/me")), fs::path("/tmp/agy/plugins/tallowreach"));
  EXPECT_EQ(config_dir(user(std::nullopt, "/home/me")), fs::path("/home/me/.gemini/config"));
  // An empty variable counts as unset and falls back to the home folder, where taking it literally
  // would give a relative path.
  EXPECT_EQ(config_dir(user("", "/home/me")), fs::path("/home/me/.gemini/config"));
  // With neither variable there is no place to write to, and both functions say so with nullopt
  // instead of making up a path.
  EXPECT_EQ(config_dir(user(std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(plugin_dir(user(std::nullopt, std::nullopt)), std::nullopt);
}

TEST(AntigravityPlugin, InstallWritesTheThreeFilesAndASecondRunChangesNothing) {
  tr_test::TempDir dir;
  const fs::path plugin = dir / "config" / "plugins" / "tallowreach";
  // The note has blanks before and line feeds after it. The agent file below shows that the outer
  // whitespace is trimmed, the inner line break stays and one line feed ends the file.
  EXPECT_EQ(install_in(plugin, "  Remember the team's rules.\nRun the tests.\n\n", {workbench()}), plugin);
  const auto files = tree(plugin);
  ASSERT_EQ(files.size(), 3u);
  // Compared as text and not as parsed JSON, so the two-space indent, the key order and the
  // missing final line feed are all part of what is checked.
  EXPECT_EQ(files.at("plugin.json"),
            "{\n"
            "  \"description\": \"Antigravity as a Tallowreach agent: learning memory, browser testing, and team "
            "library.\",\n"
            "  \"displayName\": \"Tallowreach\",\n"
            "  \"name\": \"tallowreach\",\n"
            "  \"suggestedPrompts\": [\n"
            "    \"Recall what we learned on this project and check the repo status\",\n"
            "    \"Search the team library for relevant design specs\",\n"
            "    \"Run the project's tests and fix any failures\"\n"
            "  ],\n"
            "  \"version\": \"1.0.0\"\n"
            "}");
  EXPECT_EQ(files.at("agents/tallowreach.md"),
            "---\n"
            "name: tallowreach\n"
            "description: \"Antigravity with Tallowreach's learning memory, browser testing, and team library.\"\n"
            "mainAgent: true\n"
            "subagent: false\n"
            "inheritCustomizations: true\n"
            "tools: [read_file, edit_file, write_file, run_command, manage_task, search_web, invoke_subagent, "
            "define_subagent, manage_subagents, send_message, ask_question, schedule, update_focus, update_steps]\n"
            "---\n"
            "\n"
            "Remember the team's rules.\nRun the tests.\n");
  const Json hooks = Json::parse(files.at("hooks.json"));
  // One hook command as it stands in the file: the program in single quotes, then the event word
  // of the command line tool. The timeout differs by event, from 10 for the tool hooks to 20 for
  // session start and stop.
  auto entry = [](const char* event, int secs) {
    return Json{{"command", fmt::format("'/opt/x/tallowreach' tr memory hook {} --antigravity", event)},
                {"timeout", secs},
                {"type", "command"}};
  };
  // The two tool events wrap their hooks in a group with a matcher, here one for all tools. The
  // other three events list their hooks directly, so code that reads the file has to expect both
  // shapes.
  auto matched = [&](const char* event, int secs) {
    Json group = Json::object();
    group["hooks"] = Json::array({entry(event, secs)});
    group["matcher"] = "*";
    return Json::array({group});
  };
  Json expected = Json::object();
  expected["PostToolUse"] = matched("tool-failure", 10);
  expected["PreInvocation"] = Json::array({entry("prompt", 15)});
  expected["PreToolUse"] = matched("research", 10);
  expected["SessionStart"] = Json::array({entry("session-start", 20)});
  expected["Stop"] = Json::array({entry("stop", 20)});
  // Everything hangs under the one key tallowreach, so the hooks of this plugin stay in a group of
  // their own.
  EXPECT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks["tallowreach"], expected);

  const auto before = mtime(plugin / "plugin.json");
  const auto md_before = mtime(plugin / "agents" / "tallowreach.md");
  const auto hooks_before = mtime(plugin / "hooks.json");
  // Moving the times back an hour makes a rewrite visible even where file times are coarse.
  // Without it, a second write within the same tick could leave an equal time and go unnoticed.
  fs::last_write_time(plugin / "plugin.json", before - std::chrono::hours(1));
  fs::last_write_time(plugin / "agents" / "tallowreach.md", md_before - std::chrono::hours(1));
  fs::last_write_time(plugin / "hooks.json", hooks_before - std::chrono::hours(1));
  install_in(plugin, "  Remember the team's rules.\nRun the tests.\n\n", {workbench()});
  EXPECT_EQ(mtime(plugin / "plugin.json"), before - std::chrono::hours(1));
  EXPECT_EQ(mtime(plugin / "agents" / "tallowreach.md"), md_before - std::chrono::hours(1));
  EXPECT_EQ(mtime(plugin / "hooks.json"), hooks_before - std::chrono::hours(1));
  EXPECT_EQ(tree(plugin), files);  // no temporary file left either
}

TEST(AntigravityPlugin, WithoutTheWorkbenchServerAnOlderHooksFileStays) {
  tr_test::TempDir dir;
  // The old content is not even JSON, so its survival shows that without a server named
  // tallowreach the hooks file is neither parsed nor replaced.
  tr_test::write_file(dir / "hooks.json", "old");
  // A note of nothing but whitespace counts as no note, and the agent file gets the built-in text
  // checked below.
  install_in(dir.path(), " \n\t", {{"other", "/bin/x", {}}});
  EXPECT_EQ(tr_test::read_file(dir / "hooks.json"), "old");
  const std::string md = tr_test::read_file(dir / "agents" / "tallowreach.md");
  EXPECT_TRUE(
      md.ends_with("---\n\nYou are Tallowreach agent running on Antigravity. Use learning memory "
                   "(`memory_search`, `memory_record`) and the team library (`library_search`, "
                   "`library_read`).\n"))
      << md;
}

TEST(AntigravityPlugin, HookCommandsStartTheCommandLineTool) {
  struct Case {
    acp::McpServer server;
    std::string command;
  };
  // The program's file name decides whether the tr switch comes first, not the arguments of the
  // server: tallowreach gets it with an empty list too, and a program named tr never does. An
  // apostrophe closes the quoted text, is added escaped and opens it again, so a'b becomes
  // 'a'\''b'.
  const std::vector<Case> cases = {
      {workbench("/opt/x/tr", {"mcp"}), "'/opt/x/tr' memory hook stop --antigravity"},
      {workbench("/opt/x/tallowreach", {"tr", "mcp"}), "'/opt/x/tallowreach' tr memory hook stop --antigravity"},
      // A program given as it is (TR_EXE) keeps its name without the switch.
      {workbench("/opt/x/my-tool", {"mcp"}), "'/opt/x/my-tool' memory hook stop --antigravity"},
      {workbench("/opt/a'b/tr", {}), "'/opt/a'\\''b/tr' memory hook stop --antigravity"},
      {workbench("/opt/x/tallowreach", {}), "'/opt/x/tallowreach' tr memory hook stop --antigravity"},
  };
  for (const auto& c : cases) {
    // A server of another name stands before the one under test and a second match after it, so
    // the first entry with the right name has to win.
    const auto hooks = hooks_json({{"other", "/bin/false", {}}, c.server, workbench("/second")});
    ASSERT_TRUE(hooks);
    EXPECT_EQ((*hooks)["tallowreach"]["Stop"][0]["command"], c.command);
  }
  // Names are compared with their case, so a capital T is a different server and there are no
  // hooks to write.
  EXPECT_EQ(hooks_json({{"Tallowreach", "/x", {}}}), std::nullopt);
}

TEST(AntigravityPlugin, WrittenHookCommandsRunTheProgramWithTheirArguments) {
  tr_test::TempDir dir;
  // The space and the apostrophe would each break an unquoted path in the shell, so the commands
  // work here only if their quoting holds.
  const fs::path folder = dir / "it's here";
  fs::create_directories(folder);
  const fs::path program = folder / "tallowreach";
  // The script writes what it received beside itself, named after its own path. It ends each
  // argument with a bar so that the borders between arguments stay visible.
  session_test::write_script(program, "printf '%s|' \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\n");
  install_in(dir / "plugin", "", {workbench(program.string())});
  // The indexed part is copied into hooks before the parsed temporary goes away at the end of the
  // statement, so it must not become a reference.
  const Json hooks = Json::parse(tr_test::read_file(dir / "plugin" / "hooks.json"))["tallowreach"];
  struct Case {
    Json entry;
    std::string event;
  };
  // The tool events reach their command through the matcher group, the others directly. The const
  // lookups need these keys to exist; a missing one would not be created.
  const std::vector<Case> cases = {
      {hooks["SessionStart"][0], "session-start"},
      {hooks["PreInvocation"][0], "prompt"},
      {hooks["PreToolUse"][0]["hooks"][0], "research"},
      {hooks["PostToolUse"][0]["hooks"][0], "tool-failure"},
      {hooks["Stop"][0], "stop"},
  };
  for (const auto& c : cases) {
    tr_test::RunOptions opts;
    opts.stdin_data = "{\"conversationId\":\"c1\"}";
    // The whole command goes to the shell as one string, so the shell itself has to take the
    // quoting apart.
    const auto run = tr_test::run({"/bin/sh", "-c", c.entry["command"].get<std::string>()}, opts);
    EXPECT_EQ(run.status, 0) << run.err;
    // Each run overwrites both files, so what is read here belongs to this event. Five bars mean
    // five separate arguments, with the program path not among them.
    EXPECT_EQ(tr_test::read_file(folder / "tallowreach.args"), "tr|memory|hook|" + c.event + "|--antigravity|");
    EXPECT_EQ(tr_test::read_file(folder / "tallowreach.stdin"), "{\"conversationId\":\"c1\"}");
  }
}

class AntigravityMcp : public ::testing::Test {
 protected:
  fs::path file() const { return dir / "config" / "mcp_config.json"; }
  // Hands over the folder, not the file: ensure_mcp_in adds the file name itself. Nothing makes
  // the folder beforehand, so the first test also covers a missing folder.
  void ensure(std::vector<acp::McpServer> servers = {workbench()}) const { ensure_mcp_in(dir / "config", servers); }
  tr_test::TempDir dir;
};

TEST_F(AntigravityMcp, AMissingFileIsCreatedWithTheEntryOnly) {
  ensure();
  // The keys come out sorted because nlohmann::json keeps objects in key order, whatever order
  // they were added in.
  EXPECT_EQ(tr_test::read_file(file()),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tallowreach\": {\n"
            "      \"args\": [\n"
            "        \"tr\",\n"
            "        \"mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/x/tallowreach\",\n"
            "      \"disabled\": false\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(AntigravityMcp, TheUsersEntriesStayAndAnEqualEntryWritesNothing) {
  // The file holds a setting and a server of the user's beside an outdated tallowreach entry. The
  // first two must stay, while the old entry is replaced as a whole: the new command, the
  // arguments added, and disabled back to false.
  const std::string user = R"({"zeta": 1, "mcpServers": {"tallowreach": {"disabled": true, "command": "/old"},
    "mine": {"command": "/bin/mine", "args": []}}})";
  tr_test::write_file(file(), user);
  ::chmod(file().c_str(), 0600);
  ensure();
  const Json written = Json::parse(tr_test::read_file(file()));
  EXPECT_EQ(
      written,
      (Json{{"mcpServers",
             {{"mine", {{"args", Json::array()}, {"command", "/bin/mine"}}},
              {"tallowreach", {{"args", {"tr", "mcp"}}, {"command", "/opt/x/tallowreach"}, {"disabled", false}}}}},
            {"zeta", 1}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The file was limited to its owner before the call. A newly created file would take its mode
  // from the umask, often 0644, so the rewrite has to keep the old mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same entry in another layout and order is left byte for byte.
  const std::string equal =
      R"({"mcpServers":{"tallowreach":{"disabled":false,"command":"/opt/x/tallowreach","args":["tr","mcp"]}}})";
  tr_test::write_file(file(), equal);
  ensure();
  EXPECT_EQ(tr_test::read_file(file()), equal);

  // A null list of servers becomes one holding the entry.
  tr_test::write_file(file(), R"({"mcpServers": null})");
  ensure();
  EXPECT_EQ(Json::parse(tr_test::read_file(file()))["mcpServers"].size(), 1u);
  // Without the workbench's server the file is not read at all.
  tr_test::write_file(file(), "not json");
  // Text like this makes a read fail, so a call that returns without an error has not tried to
  // parse it.
  ensure({{"other", "/x", {}}});
  EXPECT_EQ(tr_test::read_file(file()), "not json");
}

TEST_F(AntigravityMcp, AFileItCannotUseIsLeftAsItIsWithAClearError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string path = file().string();
  // The first three texts are valid JSON of the wrong shape and get the format error. The last one
  // breaks off, so parsing fails and the error starts with the read step instead.
  const std::vector<Case> cases = {
      {"[1, 2]", path + " isn't in the expected format"},
      {R"({"mcpServers": []})", path + " isn't in the expected format"},
      {R"({"mcpServers": "x"})", path + " isn't in the expected format"},
      {"{\"mcpServers\": {", "read " + path},
  };
  for (const auto& c : cases) {
    tr_test::write_file(file(), c.text);
    const std::string error = tr_test::error_of([&] { ensure(); });
    // Compared by its start, because what follows may carry the parser's or the system's own
    // wording.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The text has to be unchanged after the error, so a user's file with a typing mistake is
    // never replaced by a fresh one.
    EXPECT_EQ(tr_test::read_file(file()), c.text);
  }
  // Blank text counts as an empty file.
  tr_test::write_file(file(), " \n");
  ensure();
  EXPECT_EQ(Json::parse(tr_test::read_file(file()))["mcpServers"]["tallowreach"]["command"], "/opt/x/tallowreach");
  // A file that cannot be read fails the same way.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_TRUE(tr_test::error_of([&] { ensure(); }).starts_with("read " + path));
}

TEST(AntigravityWrite, AFolderInTheWayGivesTheCreateError) {
  tr_test::TempDir dir;
  // A regular file cannot hold folders, whoever runs the test, so this fails for root too, where
  // taking away write permission would not.
  tr_test::write_file(dir / "blocker", "file");
  const std::string error = tr_test::error_of([&] { write_if_changed(dir / "blocker" / "sub" / "f.json", "x"); });
  // The error names the folder that could not be made, not the file that was to go into it.
  EXPECT_TRUE(error.starts_with("create " + (dir / "blocker" / "sub").string())) << error;
  EXPECT_EQ(tr_test::read_file(dir / "blocker"), "file");
}

TEST(AntigravityArgs, AgentResumeAndYoloOptions) {
  using Args = std::vector<std::string>;
  // An agent the user chose, in either spelling, is kept and nothing is added. The option has to
  // match as a whole name or up to the equals sign, so --agents does not count as one.
  EXPECT_EQ(with_agent({"--agent=x"}), Args{"--agent=x"});
  EXPECT_EQ(with_agent({"--agent", "y"}), (Args{"--agent", "y"}));
  EXPECT_EQ(with_agent({"--agents"}), (Args{"--agents", "--agent", "tallowreach"}));

  EXPECT_EQ(with_resume({}, "abc"), (Args{"--conversation", "abc"}));
  // Each of these already says what to resume, so the learned id is not added on top of the user's
  // choice.
  for (const char* resumes : {"-r", "-c", "--continue", "--resume", "--conversation", "--resume=x", "--conversation=y"})
    EXPECT_EQ(with_resume({resumes}, "abc"), Args{resumes});
  EXPECT_EQ(with_resume({}, std::nullopt), Args{});

  // The option is not added a second time when it is already there.
  EXPECT_EQ(with_yolo({"--dangerously-skip-permissions"}, true), Args{"--dangerously-skip-permissions"});
  EXPECT_EQ(with_yolo({"a"}, true), (Args{"a", "--dangerously-skip-permissions"}));
  EXPECT_EQ(with_yolo({"a"}, false), Args{"a"});
}

TEST(AntigravityConversations, NewSessionPicksTheLatestUnclaimedSinceTheStart) {
  const std::vector<Conversation> list = {{"old", 90}, {"a", 100}, {"b", 120}, {"c", 120}, {"taken", 200}};
  // The newest, taken, belongs to another tab, which leaves b and c equal at 120. The tie goes to
  // c, the later in the list; once c is claimed too, b is next.
  EXPECT_EQ(new_session(list, 100, {"taken"}), "c");
  EXPECT_EQ(new_session(list, 100, {"taken", "c"}), "b");
  // The latest change is at 200, so a start at 201 leaves nothing, even with no conversation
  // claimed.
  EXPECT_EQ(new_session(list, 201, {}), std::nullopt);
  EXPECT_EQ(new_session({{"a", 5}}, 5, {"a"}), std::nullopt);
}

class AntigravityBrain : public ::testing::Test {
 protected:
  fs::path transcript(const char* data_folder, const char* id) const {
    return brain_transcript(dir / ".gemini", data_folder, id);
  }
  // The time is given in seconds since the Unix epoch and set after the text, as the write itself
  // would change it.
  void write(const char* data_folder, const char* id, const std::string& text, std::int64_t mtime) const {
    tr_test::write_file(transcript(data_folder, id), text);
    set_time(transcript(data_folder, id), mtime);
  }
  static void set_time(const fs::path& p, std::int64_t secs) {
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
    // The file clock may count from another epoch than the system clock, so the time is converted
    // instead of having its number reused.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
  }
  tr_test::TempDir dir;
};

TEST_F(AntigravityBrain, ConversationsOfEveryDataFolderTimedWhereTheTranscriptIs) {
  // Only the transcript gets the time 1000; the folders above it keep the time of their creation.
  // Finding 1000 below therefore shows that the transcript's time is the one used.
  write("antigravity", "in-ide-folder", "{}", 1000);
  write("antigravity-ide", "both", "{}", 3000);
  // The same id in a second data folder, without a transcript and older. It must melt into one
  // entry with the time 3000, not appear twice or with 2000.
  fs::create_directories(dir / ".gemini" / "antigravity-cli" / "brain" / "both");
  set_time(dir / ".gemini" / "antigravity-cli" / "brain" / "both", 2000);
  // A conversation folder with no transcript is still listed and falls back on the folder's own
  // time, 500.
  fs::create_directories(dir / ".gemini" / "antigravity-cli" / "brain" / "bare");
  set_time(dir / ".gemini" / "antigravity-cli" / "brain" / "bare", 500);
  tr_test::write_file(dir / ".gemini" / "antigravity-cli" / "brain" / "stray.txt", "");

  std::map<std::string, std::uint64_t> found;
  // emplace refuses an id it already holds, so a conversation listed twice fails here instead of
  // vanishing in the map.
  for (const auto& c : conversations_in(dir.path())) EXPECT_TRUE(found.emplace(c.id, c.modified).second) << c.id;
  EXPECT_EQ(found, (std::map<std::string, std::uint64_t>{{"bare", 500}, {"both", 3000}, {"in-ide-folder", 1000}}));
  EXPECT_TRUE(conversations_in(dir / "nowhere").empty());
}

TEST_F(AntigravityBrain, SummaryTakesTheFirstUsablePrompt) {
  const std::string request =
      "<USER_REQUEST>\n  fix   the   build \n</USER_REQUEST><ADDITIONAL_METADATA>more\n</ADDITIONAL_METADATA>";
  // The first line is no JSON, the second has an empty request and the third names USER_INPUT only
  // in its content, so all three are passed over. The fourth gives the prompt with its runs of
  // blanks reduced to one, and the fifth comes too late.
  const std::string text = "not json\n" +
                           Json{{"type", "USER_INPUT"}, {"content", "<USER_REQUEST> </USER_REQUEST>"}}.dump() + "\n" +
                           Json{{"type", "PLANNER_RESPONSE"}, {"content", "\"USER_INPUT\""}}.dump() + "\n" +
                           Json{{"type", "USER_INPUT"}, {"content", request}}.dump() + "\n" +
                           Json{{"type", "USER_INPUT"}, {"content", "later"}}.dump() + "\n";
  write("antigravity-ide", "c1", text, 1234);
  // conversation_in takes the .gemini folder, while conversations_in above takes the home folder
  // that holds it.
  EXPECT_EQ(conversation_in(dir / ".gemini", "c1"), (ConversationSummary{1234, "fix the build"}));

  const std::string long_prompt(200, 'x');
  write("antigravity-cli", "c2", Json{{"type", "USER_INPUT"}, {"content", long_prompt}}.dump(), 1);
  // 200 characters are cut to 160 and an ellipsis is added, so the result is one character longer
  // than the limit. Exactly 160, as in c3, stays whole and gets none.
  EXPECT_EQ(conversation_in(dir / ".gemini", "c2")->first_prompt, std::string(160, 'x') + "\u2026");
  write("antigravity-cli", "c3", Json{{"type", "USER_INPUT"}, {"content", std::string(160, 'y')}}.dump(), 1);
  EXPECT_EQ(conversation_in(dir / ".gemini", "c3")->first_prompt, std::string(160, 'y'));
  // The byte ff is not valid UTF-8. Unlike the plain non-JSON line above, it ends the search: the
  // good prompt after it is not used, and the summary keeps its time but has no prompt.
  write("antigravity-cli", "c4", "\xff\"USER_INPUT\"\n" + Json{{"type", "USER_INPUT"}, {"content", "x"}}.dump(), 7);
  EXPECT_EQ(conversation_in(dir / ".gemini", "c4"), (ConversationSummary{7, std::nullopt}));

  EXPECT_EQ(conversation_in(dir / ".gemini", "missing"), std::nullopt);
  // The id becomes part of a path, so an empty one, one with a slash or one with two dots in a row
  // is refused, even x..y, which could not leave the folder.
  for (const char* unsafe : {"", "a/b", "x..y"}) EXPECT_EQ(conversation_in(dir / ".gemini", unsafe), std::nullopt);
  // The no-break space counts as a blank like the others, so the whole run between the letters
  // becomes one space.
  EXPECT_EQ(clean_prompt_line(" a \u00a0\t b\n"), "a b");
}

}  // namespace
}  // namespace tr_session::antigravity
