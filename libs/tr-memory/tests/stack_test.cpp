/*
 * Checks the settings, notes, hook entries and Docker Compose files that tr_memory::stack hands to
 * a coding agent and to the local graph stack. The first tests call the functions directly against
 * temporary folders and compare whole JSON objects, file names or bytes. The tests in "written" go
 * further and run the produced commands through a shell or as a server, so quoting and arguments
 * are proved by execution. The tests in "compose" put a logging shell script in place of Docker
 * and read back where it ran and with which arguments. Fixtures redirect environment variables and
 * folders for the lifetime of one object, so cases that need a clean state build a fresh fixture.
 */
#include "tr_memory/stack.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tr_memory::features::Feature;
using tr_memory::features::Features;
using tr_memory::stack::TrCommand;

// The token variables cleared and the user's Claude settings pointed at a folder of the test.
struct ClaudeEnv {
  tr_test::TempDir dir;
  // A nullopt means the variable is unset, which is not the same as empty: the cases below expect
  // an empty BASH_MAX_OUTPUT_LENGTH to count as the user's own choice.
  tr_test::EnvGuard ttl{"CLAUDE_CODE_PROMPT_CACHE_TTL", std::nullopt};
  tr_test::EnvGuard compact{"CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", std::nullopt};
  tr_test::EnvGuard bash{"BASH_MAX_OUTPUT_LENGTH", std::nullopt};
  tr_test::EnvGuard key{"ANTHROPIC_API_KEY", std::nullopt};
  tr_test::EnvGuard bedrock{"CLAUDE_CODE_USE_BEDROCK", std::nullopt};
  tr_test::EnvGuard vertex{"CLAUDE_CODE_USE_VERTEX", std::nullopt};
  tr_test::EnvGuard foundry{"CLAUDE_CODE_USE_FOUNDRY", std::nullopt};

  // Writes into the folder that user() names. Until it is called there is no settings file at all,
  // which is a case of its own in the tables below.
  void user_settings(const std::string& text) const { tr_test::write_file(dir / "claude" / "settings.json", text); }
  tr_core::UserFolders user() const {
    tr_core::UserFolders u;
    u.claude = dir / "claude";
    return u;
  }
  // The user folders are replaced after from_vars, so the config points at the test's Claude
  // folder. Two configs made from one ClaudeEnv share the same memory folder on disk, which the
  // launch test uses to compare their files.
  tr_memory::config::Config settings(Features features = {}) const {
    auto c = tr_memory::config::Config::from_vars(dir / "memory", dir / ".env", {});
    c.features = features;
    c.app.user = user();
    return c;
  }
};

// The environment of the given variables alone.
tr_core::Environment environment_of(const std::vector<std::pair<const char*, const char*>>& variables) {
  // Each pair becomes "NAME=value". An empty value gives "NAME=", a variable that is set but
  // empty, and several cases depend on that difference.
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(std::string(name) + "=" + value);
  return tr_core::Environment::from(entries);
}

// Starts from the default switches and changes just the ones listed, so with({}) is the default
// set and a case names only what differs from it.
Features with(std::initializer_list<std::pair<Feature, bool>> switches) {
  Features f;
  for (const auto& [feature, on] : switches) f.set(feature, on);
  return f;
}

TEST(AgentSettings, HookCommandsQuoteTheExecutableAndStartTheTool) {
  struct Case {
    TrCommand tr;
    std::string prefix;
  };
  // A program named "tr" in either case is the tool itself, and other names need the extra word
  // "tr" to start it. A path taken with as_given never gets that word, whatever its name. The
  // quote in "/tmp/it's/tr" closes the quoted part, adds an escaped quote and opens it again. The
  // name ending in the byte ff is not "tr", so it gets the word, and the invalid byte becomes the
  // UTF-8 replacement character.
  const std::vector<Case> cases = {
      {TrCommand::of("/usr/local/bin/tr"), "'/usr/local/bin/tr'"},
      {TrCommand::of("/opt/x/TR"), "'/opt/x/TR'"},
      {TrCommand::of("/tmp/it's/tr"), "'/tmp/it'\\''s/tr'"},
      {TrCommand::of("/opt/x/tallowreach"), "'/opt/x/tallowreach' tr"},
      {TrCommand::of("/opt/my app/tallowreach"), "'/opt/my app/tallowreach' tr"},
      {TrCommand::as_given("/opt/x/tallowreach"), "'/opt/x/tallowreach'"},
      {TrCommand::of("/opt/x/tr\xff"), "'/opt/x/tr\xEF\xBF\xBD' tr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_memory::stack::shell_prefix(c.tr), c.prefix) << c.tr.exe;
    // The action follows the prefix after " memory hook ", so for "/opt/x/tallowreach" the line is
    // '/opt/x/tallowreach' tr memory hook prompt.
    EXPECT_EQ(tr_memory::stack::hook_command(c.tr, "prompt"), c.prefix + " memory hook prompt");
  }
}

TEST(AgentSettings, TheSettingsObject) {
  ClaudeEnv env;
  const json s = tr_memory::stack::claude_settings_with(env.user(), {}, TrCommand::as_given("/opt/tr"), false);
  // A json object iterates its keys in sorted order, so the list is alphabetical and the check
  // also fails when an unexpected key appears.
  EXPECT_THAT(
      [&] {
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.items()) keys.push_back(k);
        return keys;
      }(),
      testing::ElementsAre("crossSessionInbound", "env", "hooks", "permissions", "promptCacheTtl",
                           "promptSuggestionEnabled"));
  struct Row {
    const char* event;
    const char* action;
    int timeout;
  };
  const std::vector<Row> rows = {
      {"PermissionRequest", "permission", 5},  {"PostToolUseFailure", "tool-failure", 10},
      {"PreToolUse", "research", 10},          {"SessionEnd", "session-end", 10},
      {"SessionStart", "session-start", 20},   {"Stop", "stop", 20},
      {"SubagentStart", "subagent-start", 15}, {"UserPromptSubmit", "prompt", 15},
  };
  // The equal count together with the check of each row leaves no room for a registered event that
  // has no row here.
  ASSERT_EQ(s["hooks"].size(), rows.size());
  for (const auto& r : rows) {
    const json& groups = s["hooks"][r.event];
    ASSERT_EQ(groups.size(), 1u) << r.event;
    json hook = {
        {"command", fmt::format("'/opt/tr' memory hook {}", r.action)}, {"timeout", r.timeout}, {"type", "command"}};
    json group = {{"hooks", json::array({hook})}};
    // Only this event has a matcher. The whole group is compared, so a matcher on another event,
    // or a missing one here, fails the test.
    if (std::string_view(r.event) == "PreToolUse") group["matcher"] = "WebSearch|WebFetch|Bash|Task|Agent";
    EXPECT_EQ(groups[0], group) << r.event;
  }
  // JSON arrays compare element by element, so the order of the names counts as well as their
  // presence.
  EXPECT_EQ(s["permissions"]["allow"], json({"mcp__tallowreach__memory_record", "mcp__tallowreach__memory_search",
                                             "mcp__tallowreach__library_search", "mcp__tallowreach__library_read",
                                             "mcp__tallowreach__library_list"}));
  EXPECT_EQ(s["permissions"]["deny"], json({"mcp__graphiti__add_memory", "mcp__graphiti__delete_episode",
                                            "mcp__graphiti__delete_entity_edge", "mcp__graphiti__clear_graph"}));
  EXPECT_EQ(s["env"], json({{"CLAUDE_CODE_GOAL_CHECKIN_MINUTES", "0"}, {"CLAUDE_CODE_PROMPT_CACHE_TTL", "1h"}}));
  EXPECT_EQ(s["promptCacheTtl"], "1h");
  EXPECT_EQ(s["promptSuggestionEnabled"], false);
  EXPECT_EQ(s["crossSessionInbound"], "hold");

  // The last argument turns the token savings on. They add four keys to the six above, while
  // promptCacheTtl is there either way, so the size goes from 6 to 10.
  const json saving = tr_memory::stack::claude_settings_with(env.user(), {}, TrCommand::as_given("/opt/tr"), true);
  EXPECT_EQ(saving["autoCompactWindow"], 300000);
  EXPECT_EQ(saving["bashOutputMaxChars"], 12000);
  EXPECT_EQ(saving["skillListingBudgetFraction"], 0.003);
  EXPECT_EQ(saving["skillListingMaxDescChars"], 300);
  EXPECT_EQ(saving.size(), s.size() + 4);
}

TEST(AgentSettings, McpConfigStartsTheToolsServer) {
  // The text is compared and not just the value, which fixes the two-space indentation, the sorted
  // keys and the absence of a final newline. Files are named by a hash of their bytes, so a change
  // of layout would also change their names.
  EXPECT_EQ(tr_core::json::write_pretty(tr_memory::stack::mcp_config(TrCommand::of("/usr/bin/tr"))),
            "{\n  \"mcpServers\": {\n    \"tallowreach\": {\n      \"alwaysLoad\": true,\n      \"args\": [\n"
            "        \"mcp\"\n      ],\n      \"command\": \"/usr/bin/tr\",\n      \"type\": \"stdio\"\n    }\n  }\n}");
  // No shell is involved here, so the extra word "tr" is a separate argument in front of "mcp" and
  // the command stays the bare path.
  EXPECT_EQ(tr_memory::stack::mcp_config(TrCommand::of("/opt/tallowreach"))["mcpServers"]["tallowreach"]["args"],
            json({"tr", "mcp"}));
  try {
    // A JSON string must be valid UTF-8. The hook command replaces a bad byte, but here the path
    // is refused, since a replaced byte would name another program.
    tr_memory::stack::mcp_config(TrCommand::of("/opt/bad\xff/tr"));
    ADD_FAILURE() << "no error";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
}

TEST(AgentSettings, TokenDefaultsTheUserHasNotSet) {
  struct Case {
    std::string name;
    std::optional<std::string> user;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> kept;
  };
  // This is the order in which the defaults are expected back, and the comparison below is
  // ordered. The last entry is bashOutputMaxChars, so all.end() - 1 in the cases means everything
  // except that one.
  const std::vector<std::string> all = {"promptCacheTtl", "autoCompactWindow", "skillListingBudgetFraction",
                                        "skillListingMaxDescChars", "bashOutputMaxChars"};
  // A default is dropped when the user has the key, even with the value null, or has its variable
  // in the process environment or in the "env" object of the settings, even when empty. A
  // setting's name inside "env" is no variable and drops nothing: in the last case
  // skillListingBudgetFraction stays, and only promptCacheTtl goes because of
  // CLAUDE_CODE_PROMPT_CACHE_TTL. Settings that cannot be parsed, or are not an object, count as
  // no settings.
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, {}, all},
      {"invalid settings", "{not json", {}, all},
      {"settings a list", "[1]", {}, all},
      {"own value",
       R"({"bashOutputMaxChars":500,"skillListingMaxDescChars":null})",
       {},
       {"promptCacheTtl", "autoCompactWindow", "skillListingBudgetFraction"}},
      {"own env", R"({"env":{"BASH_MAX_OUTPUT_LENGTH":""}})", {}, {all.begin(), all.end() - 1}},
      {"process env empty", std::nullopt, {{"BASH_MAX_OUTPUT_LENGTH", ""}}, {all.begin(), all.end() - 1}},
      {"env without counterpart",
       R"({"env":{"skillListingBudgetFraction":"1"}})",
       {{"CLAUDE_CODE_PROMPT_CACHE_TTL", "5m"}},
       {"autoCompactWindow", "skillListingBudgetFraction", "skillListingMaxDescChars", "bashOutputMaxChars"}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so the settings file of the case before cannot be found by a
    // case that expects none.
    ClaudeEnv env;
    if (c.user) env.user_settings(*c.user);
    std::vector<std::string> kept;
    for (const auto& [k, v] : tr_memory::stack::wanted_token_defaults(
             tr_memory::stack::claude_user_settings(env.user()), environment_of(c.env)))
      kept.push_back(k);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(AgentSettings, TokenFileAndSettingsFollowTheUsersOwnValues) {
  ClaudeEnv env;
  env.user_settings(R"({"bashOutputMaxChars":500,"promptCacheTtl":"5m"})");
  const auto settings = env.settings();
  const auto tokens = tr_memory::stack::token_settings_file(settings);
  ASSERT_TRUE(tokens);
  // Two of the five defaults are the user's own, bashOutputMaxChars and promptCacheTtl, so the
  // file holds the other three.
  EXPECT_EQ(tr_test::read_file(*tokens),
            "{\n  \"autoCompactWindow\": 300000,\n  \"skillListingBudgetFraction\": 0.003,\n"
            "  \"skillListingMaxDescChars\": 300\n}");
  EXPECT_EQ(tokens->parent_path(), settings.home);
  // Twelve hex digits, the same form that sha_name builds for the other fixed files.
  EXPECT_THAT(tokens->filename().string(), testing::MatchesRegex("claude-tokens-[0-9a-f]{12}\\.json"));
  const json s = tr_memory::stack::claude_settings_with(env.user(), {}, TrCommand::as_given("/opt/tr"), true);
  EXPECT_FALSE(s.contains("bashOutputMaxChars"));
  // The full settings object differs from the token file here: it leaves out the user's
  // bashOutputMaxChars but still carries its own promptCacheTtl of 1h, although the user's file
  // says 5m.
  EXPECT_EQ(s["promptCacheTtl"], "1h");

  // With the switch off there is no file to name, so the result is empty.
  EXPECT_FALSE(tr_memory::stack::token_settings_file(env.settings(with({{Feature::save_tokens, false}}))));
  // Now the user has all five keys, which leaves nothing to write. The same settings object is
  // used again, so the user's file must be read at each call and not kept from the first one.
  env.user_settings(R"({"promptCacheTtl":"1h","autoCompactWindow":1,"skillListingBudgetFraction":1,)"
                    R"("skillListingMaxDescChars":1,"bashOutputMaxChars":1})");
  // The folder was made by the first call. It is removed so that the last check can show that a
  // call with nothing to write does not create it again.
  fs::remove_all(settings.home);
  EXPECT_FALSE(tr_memory::stack::token_settings_file(settings));
  EXPECT_FALSE(fs::exists(settings.home));
}

TEST(AgentSettings, ShortCacheByDefault) {
  struct Case {
    std::string name;
    std::optional<std::string> user;
    std::vector<std::pair<const char*, const char*>> env;
    bool short_cache;
  };
  // In the process environment a variable counts by being there: an empty key and a "0" for Vertex
  // both give true. In the settings file the provider switches are read by value, so "0" and
  // "false" give false and "1" gives true. The API key counts there even as 0 or null, and so does
  // apiKeyHelper as null. In the last case the settings cannot be parsed, and the process
  // environment still decides.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, {}, false},
      {"api key in env, empty", std::nullopt, {{"ANTHROPIC_API_KEY", ""}}, true},
      {"vertex 0 in env", std::nullopt, {{"CLAUDE_CODE_USE_VERTEX", "0"}}, true},
      {"vertex 0 in settings", R"({"env":{"CLAUDE_CODE_USE_VERTEX":"0"}})", {}, false},
      {"bedrock false in settings", R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"false"}})", {}, false},
      {"foundry 1 in settings", R"({"env":{"CLAUDE_CODE_USE_FOUNDRY":"1"}})", {}, true},
      {"key a number in settings", R"({"env":{"ANTHROPIC_API_KEY":0}})", {}, true},
      {"key null in settings", R"({"env":{"ANTHROPIC_API_KEY":null}})", {}, true},
      {"api key helper", R"({"apiKeyHelper":null})", {}, true},
      {"aws refresh", R"({"awsAuthRefresh":"x"})", {}, true},
      {"unrelated", R"({"env":{"OTHER":"1"},"model":"x"})", {}, false},
      {"invalid", "{", {{"CLAUDE_CODE_USE_BEDROCK", "1"}}, true},
  };
  for (const auto& c : cases) {
    ClaudeEnv env;
    if (c.user) env.user_settings(*c.user);
    EXPECT_EQ(tr_memory::stack::short_cache_by_default(env.user(), environment_of(c.env)), c.short_cache) << c.name;
  }
}

TEST(AgentSettings, UserSettingsFromTheConfigFolderElseHome) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "home" / ".claude" / "settings.json", R"({"from":"home"})");
  tr_test::write_file(dir / "config" / "settings.json", R"({"from":"config"})");
  // Looks the folders up through a function in place of the real environment, so a case can leave
  // HOME or CLAUDE_CONFIG_DIR out, or make it empty, without touching the variables of the
  // process.
  const auto settings_with = [&](std::optional<std::string> home, std::optional<std::string> config) {
    const auto user = tr_core::UserFolders::from(
        [&](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return home;
          return name == "CLAUDE_CONFIG_DIR" ? config : std::nullopt;
        },
        "");
    return tr_memory::stack::claude_user_settings(user);
  };
  const std::string home = (dir / "home").string();
  // Both folders hold a settings file with a different "from", so the value tells which one was
  // read. The config folder wins over the home folder when both are given.
  EXPECT_EQ(settings_with(home, (dir / "config").string()), json({{"from", "config"}}));
  EXPECT_EQ(settings_with(home, std::nullopt), json({{"from", "home"}}));
  // With neither variable there is no folder to look in, and the result is a JSON null and not an
  // empty object.
  EXPECT_TRUE(settings_with(std::nullopt, std::nullopt).is_null());
  // Empty variables name no folder: a "settings.json" of the current folder is not the user's.
  tr_test::write_file(dir / "project" / "settings.json", R"({"from":"project"})");
  // The current folder now holds a settings.json, so an empty folder name joined with that file
  // name would find it and show "project". The guard is declared after dir and is therefore
  // destroyed before it.
  tr_test::CwdGuard cwd(dir / "project");
  EXPECT_EQ(settings_with(home, ""), json({{"from", "home"}}));
  EXPECT_TRUE(settings_with("", "").is_null());
}

TEST(AgentNote, BlocksFollowTheSwitches) {
  const std::string working_start = "Working with the user. Act on the most likely reading";
  const std::string library =
      "The team library holds files and codebases your team shared: find them with library_search, open them with "
      "library_read.";
  // These four switches each add something to the note. With all of them off, what remains is the
  // text about working, which the rest of the test uses as the expected ending.
  const Features all_off = with({{Feature::recall, false},
                                 {Feature::prompt_recall, false},
                                 {Feature::memory_tools, false},
                                 {Feature::library, false}});
  const std::string working = tr_memory::stack::agent_note(all_off);
  EXPECT_THAT(working, testing::StartsWith(working_start));
  EXPECT_THAT(working, testing::HasSubstr("together.\n\nWorking on code. Read the code"));
  EXPECT_THAT(working, testing::EndsWith("and what is left."));

  Features only_library = all_off;
  only_library.set(Feature::library, true);
  // The blocks are joined by an empty line, with the library before the working text. The working
  // text is taken from the note itself, so only its start, its middle joint and its end are
  // written out above.
  const std::string library_then_working = library + "\n\n" + working;
  EXPECT_EQ(tr_memory::stack::agent_note(only_library), library_then_working);

  struct Case {
    Features features;
    std::string first_sentence;
  };
  // The first sentence of the recall paragraph depends on two switches, which gives four
  // combinations: at the start and with each task, at the start only, with each prompt only, or
  // neither. With neither, the block is still there because the memory tools are on, and it begins
  // with how to search.
  const std::vector<Case> cases = {
      {with({}), "Learnings arrive as context when the session starts and with each new task."},
      {with({{Feature::prompt_recall, false}}), "Learnings arrive as context when the session starts."},
      {with({{Feature::recall, false}}), "Learnings for your task arrive as context with each prompt."},
      {with({{Feature::recall, false}, {Feature::prompt_recall, false}}), "Search with the memory_search tool"},
  };
  for (const auto& c : cases) {
    const std::string note = tr_memory::stack::agent_note(c.features);
    EXPECT_THAT(note, testing::StartsWith("Learning memory. Use the learnings recalled for this project, and search "
                                          "them for anything the task needs"));
    // The empty line before the sentence pins it to the start of its paragraph, so the same words
    // further down in the note would not satisfy the check.
    EXPECT_THAT(note, testing::HasSubstr("(private).\n\n" + c.first_sentence)) << c.first_sentence;
    EXPECT_THAT(note, testing::EndsWith(library_then_working));
  }
  EXPECT_THAT(tr_memory::stack::agent_note(with({})),
              testing::HasSubstr("kind decision starting \"User guidance: \"."));
  // The graph switch changes the object of the opening sentence: "search them" becomes "search the
  // memory graph".
  EXPECT_THAT(tr_memory::stack::agent_note(with({{Feature::memory_graph, true}})),
              testing::HasSubstr("and search the memory graph for anything the task needs"));
}

// Works out the expected file name separately from the code under test: the stem, a dash, the
// first six bytes of the SHA-256 of the content as hex, and ".json". The padding to two digits
// keeps the hash part at twelve characters, also for bytes below 16.
std::string sha_name(const std::string& stem, const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", d[i]);
  return stem + "-" + hex + ".json";
}

TEST(AgentSettings, FixedFilesAreNamedByTheirContent) {
  tr_test::TempDir dir;
  // Neither "new" nor "home" exists yet, so the call has to create both levels.
  const fs::path a = tr_memory::stack::write_fixed(dir / "new" / "home", "claude-mcp", "{\n  \"a\": 1\n}");
  EXPECT_EQ(a, dir / "new" / "home" / sha_name("claude-mcp", "{\n  \"a\": 1\n}"));
  EXPECT_EQ(tr_test::read_file(a), "{\n  \"a\": 1\n}");
  // The content would be the same after a second write, so it proves nothing. The inode does: a
  // file put in place by a rename would have another one.
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  EXPECT_EQ(tr_memory::stack::write_fixed(dir / "new" / "home", "claude-mcp", "{\n  \"a\": 1\n}"), a);
  struct stat after {};
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // found, not written again

  // A damaged file of that name is written afresh.
  tr_test::write_file(a, "{\n  \"a\"");
  EXPECT_EQ(tr_memory::stack::write_fixed(dir / "new" / "home", "claude-mcp", "{\n  \"a\": 1\n}"), a);
  EXPECT_EQ(tr_test::read_file(a), "{\n  \"a\": 1\n}");

  // Other content gives another name, so the first file stays beside it and a path handed out
  // earlier keeps its meaning.
  const fs::path b = tr_memory::stack::write_fixed(dir / "new" / "home", "claude-mcp", "{}");
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "new" / "home")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u) << "no temporary file is left";

  // A regular file stands where a parent folder is needed, so the folder cannot be created and the
  // call must report an error.
  tr_test::write_file(dir / "blocked", "x");
  EXPECT_THROW(tr_memory::stack::write_fixed(dir / "blocked" / "home", "claude-mcp", "{}"), tr_core::Error);
}

TEST(AgentLaunch, WritesEachFileOnceAndSwitchesChangeTheSettings) {
  ClaudeEnv env;
  const auto settings = env.settings();
  const auto tr = TrCommand::of("/opt/app/tallowreach");
  // The arguments come in two pairs, a flag followed by the path of a file, so the files are at
  // positions 1 and 3.
  const auto first = tr_memory::stack::agent_launch(settings, tr);
  ASSERT_EQ(first.args.size(), 4u);
  EXPECT_EQ(first.args[0], "--mcp-config");
  EXPECT_EQ(first.args[2], "--settings");
  EXPECT_EQ(first.note, tr_memory::stack::agent_note(settings.features));
  const std::string mcp = tr_test::read_file(first.args[1]);
  const std::string claude = tr_test::read_file(first.args[3]);
  // The name is worked out from the bytes read back, which ties the name to what is really on
  // disk.
  EXPECT_EQ(fs::path(first.args[1]).filename(), sha_name("claude-mcp", mcp));
  EXPECT_EQ(fs::path(first.args[3]).filename(), sha_name("claude-settings", claude));
  // The expected object is built with the token savings on, because that is the default of the
  // switch.
  EXPECT_EQ(tr_core::json::parse(claude), tr_memory::stack::claude_settings_with(env.user(), {}, tr, true));
  EXPECT_EQ(tr_core::json::parse(mcp), tr_memory::stack::mcp_config(tr));
  // The same input gives the same content, hence the same names and an equal result, even though
  // the files already exist.
  EXPECT_EQ(tr_memory::stack::agent_launch(settings, tr), first);

  const auto lean = tr_memory::stack::agent_launch(env.settings(with({{Feature::save_tokens, false}})), tr);
  // The switch does not touch the server configuration, so that file is shared by both launches.
  // The settings differ and get a second file, while the first one stays in place for the launch
  // that was given its path.
  EXPECT_EQ(lean.args[1], first.args[1]);
  EXPECT_NE(lean.args[3], first.args[3]);
  EXPECT_TRUE(fs::exists(first.args[3]));
  EXPECT_FALSE(tr_core::json::parse(tr_test::read_file(lean.args[3])).contains("bashOutputMaxChars"));
}

// Stop and PreToolUse are events the tool registers too, so its group must be added next to the
// user's. Notification is not among its events and must come through unchanged.
const json kUserOwn = json::parse(R"({
  "model": "opus",
  "env": {"FOO": "1"},
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done"}]}],
    "PreToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "./lint.sh", "timeout": 3}]}],
    "Notification": [{"hooks": [{"type": "command", "command": "say hi"}]}]
  }
})");

TEST(HookRegistration, KeepsTheUsersEntriesAndRegistersOnce) {
  tr_test::TempDir dir;
  const fs::path file = dir / "claude" / "settings.json";
  tr_test::write_file(file, kUserOwn.dump(4));
  // The mode is narrowed on purpose: a new file put in the place of the old one would get default
  // permissions unless the mode is carried over, which is checked further down.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const auto tr = TrCommand::of("/opt/app/tallowreach");
  tr_memory::stack::register_hooks(file, tr);
  const json after = tr_core::json::parse(tr_test::read_file(file));
  const json ours = tr_memory::stack::claude_settings_with(tr_core::UserFolders{}, {}, tr, false)["hooks"];

  EXPECT_EQ(after["model"], "opus");
  EXPECT_EQ(after["env"], kUserOwn["env"]);
  EXPECT_EQ(after["hooks"]["Notification"], kUserOwn["hooks"]["Notification"]);
  for (const auto& [event, groups] : ours.items()) {
    // The expected list is the user's groups, if there are any, with the tool's group at the end.
    // Stop therefore has two groups with notify-send first, while SessionStart, which the user
    // does not have, has one.
    json want = kUserOwn["hooks"].contains(event) ? kUserOwn["hooks"][event] : json::array();
    want.push_back(groups[0]);
    EXPECT_EQ(after["hooks"][event], want) << event;
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Registering again must find its own entries and leave every byte as it was, otherwise each run
  // would make the hooks fire once more.
  const std::string once = tr_test::read_file(file);
  tr_memory::stack::register_hooks(file, tr);
  EXPECT_EQ(tr_test::read_file(file), once);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(file.parent_path())) left.push_back(e.path());
  // The settings file is the only entry in its folder, so no temporary file or copy was left
  // beside it.
  EXPECT_EQ(left, std::vector<fs::path>{file});

  // Another executable is registered beside the first one.
  tr_memory::stack::register_hooks(file, TrCommand::of("/usr/bin/tr"));
  const json both = tr_core::json::parse(tr_test::read_file(file));
  // An entry belongs to its executable: the command starting with '/usr/bin/tr' differs from the
  // one starting with '/opt/app/tallowreach' tr, so it is added and does not replace the other.
  EXPECT_EQ(both["hooks"]["UserPromptSubmit"].size(), 2u);
}

TEST(HookRegistration, AReaderOfTheOldFileSeesItWhole) {
  tr_test::TempDir dir;
  const fs::path file = dir / "settings.json";
  const std::string before = kUserOwn.dump(2);
  tr_test::write_file(file, before);
  // Opened before the registration and read after it: the file was replaced, not rewritten.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader);
  tr_memory::stack::register_hooks(file, TrCommand::of("/usr/bin/tr"));
  // An open stream keeps the old file after a rename, while a rewrite in place would show it new
  // or half-written text. The extra parentheses around the first iterator keep the line from being
  // parsed as a function declaration.
  const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, before);
  // Guards the check above: if the registration had done nothing, the reader would have seen the
  // old text as well.
  EXPECT_NE(tr_test::read_file(file), before);
}

TEST(HookRegistration, AMissingFileIsCreated) {
  tr_test::TempDir dir;
  const fs::path file = dir / "new" / "settings.json";
  tr_memory::stack::register_hooks(file, TrCommand::of("/usr/bin/tr"));
  const json after = tr_core::json::parse(tr_test::read_file(file));
  // The new file holds "hooks" and nothing else. Permissions, env and the other keys of the launch
  // settings are not put into a user's own file.
  EXPECT_EQ(after, json({{"hooks", tr_memory::stack::claude_settings_with(
                                       tr_core::UserFolders{}, {}, TrCommand::of("/usr/bin/tr"), false)["hooks"]}}));
}

TEST(HookRegistration, ALinkedSettingsFileStaysALink) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "dotfiles" / "claude.json", R"({"model":"opus"})");
  fs::create_directories(dir / "claude");
  fs::create_symlink(dir / "dotfiles" / "claude.json", dir / "claude" / "settings.json");
  tr_memory::stack::register_hooks(dir / "claude" / "settings.json", TrCommand::of("/usr/bin/tr"));
  // A rename onto the path of the link would replace the link with a regular file and leave the
  // linked one out of date. The change must therefore land in the target, which is read back
  // below.
  EXPECT_TRUE(fs::is_symlink(dir / "claude" / "settings.json"));
  const json after = tr_core::json::parse(tr_test::read_file(dir / "dotfiles" / "claude.json"));
  EXPECT_EQ(after["model"], "opus");
  EXPECT_EQ(after["hooks"].size(), 8u);
}

TEST(HookRegistration, AFileItCannotEditIsLeftByteForByte) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Each text is something the editor cannot merge into without losing or guessing at the user's
  // content: a comment, which plain JSON does not have, an empty file, a list, and hooks of the
  // wrong shape at two depths. The message names the depth at which it stopped.
  const std::vector<Case> cases = {
      {"{\n  \"model\": \"opus\",\n  // my note\n}\n", "the file is not a JSON object; it was left as it is"},
      {"", "the file is not a JSON object; it was left as it is"},
      {"[1, 2]", "the file is not a JSON object; it was left as it is"},
      {R"({"hooks": "none"})", "its \"hooks\" is not an object; the file was left as it is"},
      {R"({"hooks": {"Stop": {"hooks": []}}})", "its hooks of Stop are not a list; the file was left as it is"},
  };
  for (const auto& c : cases) {
    tr_test::TempDir dir;
    const fs::path file = dir / "settings.json";
    tr_test::write_file(file, c.text);
    try {
      tr_memory::stack::register_hooks(file, TrCommand::of("/usr/bin/tr"));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const tr_core::Error& e) {
      // The chain is the outer message, a colon and the cause, so both the file and the reason
      // reach the user.
      EXPECT_EQ(e.chain(), fmt::format("cannot register the hooks in {}: {}", file.string(), c.cause));
    }
    EXPECT_EQ(tr_test::read_file(file), c.text);
    // One entry means that a refused edit leaves no temporary file behind either.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

namespace written {

// A home of the test's own for the programs the written commands start.
std::map<std::string, std::optional<std::string>> own_env(const tr_test::TempDir& dir) {
  // A nullopt takes the variable out of the child's environment, so a TR_EXE or a display of the
  // developer's session has no effect on the result. The home and config folders all lie below
  // dir, which keeps the programs away from the real ones.
  return {{"HOME", (dir / "home").string()},
          {"TALLOWREACH_HOME", (dir / "tallowreach").string()},
          {"CLAUDE_CONFIG_DIR", (dir / "claude").string()},
          {"TR_MEMORY_HOOKS_OFF", "1"},
          {"TR_EXE", std::nullopt},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// Runs a hook command the way the agent does: through the shell, the event on standard input.
tr_test::RunResult run_hook(const tr_test::TempDir& dir, const std::string& command) {
  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  // The hook gets a small event as JSON on its standard input, which ends after it.
  opts.stdin_data = R"({"session_id":"s1","cwd":"/"})";
  opts.cwd = dir.path();
  return tr_test::run({"/bin/sh", "-c", command}, opts);
}

// Starts the MCP server as its configuration says and pings it.
tr_test::RunResult ping_mcp(const tr_test::TempDir& dir, const json& server) {
  // The server is started directly from its argument list without a shell, so the path is used as
  // it stands and needs no quotes.
  std::vector<std::string> argv{server["command"].get<std::string>()};
  for (const auto& a : server["args"]) argv.push_back(a.get<std::string>());
  tr_test::RunOptions opts;
  opts.env = own_env(dir);
  // One message on one line: the newline ends the request, and the end of the input after it lets
  // the server finish, so the run returns with a status.
  opts.stdin_data = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
  opts.cwd = dir.path();
  return tr_test::run(argv, opts);
}

// Runs the first command of the first group of each event, so the settings must hold the tool's
// own group in first place. That is true of the launch settings and of a file that register_hooks
// has just created, but not of one with earlier entries of the user.
void expect_commands_run(const tr_test::TempDir& dir, const json& settings, const json& mcp) {
  for (const auto& [event, groups] : settings["hooks"].items()) {
    const std::string command = groups[0]["hooks"][0]["command"];
    const auto r = run_hook(dir, command);
    EXPECT_EQ(r.status, 0) << event << ": " << command << "\n" << r.err;
    // A hook that succeeds here must also be silent on both streams, so a stray message fails the
    // test even with status 0.
    EXPECT_EQ(r.out, "") << event;
    EXPECT_EQ(r.err, "") << event;
  }
  const auto r = ping_mcp(dir, mcp["mcpServers"]["tallowreach"]);
  EXPECT_EQ(r.status, 0) << r.err;
  // The reply is compared as text: compact, with sorted keys, an empty result and one newline at
  // the end.
  EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(WrittenCommands, HooksAndTheMcpServerStartTheCommandLineTool) {
  const fs::path bin = tr_test::bin_dir();
  // The three ways to name the tool: the desktop's executable, which needs the extra word, the
  // tool itself, and the tool as a path taken as given.
  for (const TrCommand& tr :
       {TrCommand::of(bin / "tallowreach"), TrCommand::of(bin / "tr"), TrCommand::as_given(bin / "tr")}) {
    SCOPED_TRACE(tr_memory::stack::shell_prefix(tr));
    tr_test::TempDir dir;
    expect_commands_run(dir, tr_memory::stack::claude_settings_with(tr_core::UserFolders{}, {}, tr, false),
                        tr_memory::stack::mcp_config(tr));
    // What the registration writes into a user's settings file runs the same way.
    const fs::path file = dir / "claude" / "settings.json";
    // The file does not exist yet, so each event has just the tool's group, as expect_commands_run
    // needs.
    tr_memory::stack::register_hooks(file, tr);
    expect_commands_run(dir, tr_core::json::parse(tr_test::read_file(file)), tr_memory::stack::mcp_config(tr));
  }
  // The desktop's executable without the switch is no command-line tool: the check above
  // tells the two apart.
  tr_test::TempDir dir;
  // Taken as given, the path gets no extra "tr", so the same hook arguments reach the desktop's
  // executable directly and the run must fail.
  const auto desktop = run_hook(dir, TrCommand::as_given(bin / "tallowreach").exe.string() + " memory hook stop");
  EXPECT_NE(desktop.status, 0);
}

TEST(WrittenCommands, ClaudeConfigWritesCommandsThatRun) {
  const fs::path bin = tr_test::bin_dir();
  struct Case {
    std::optional<std::string> tr_exe;
    std::string command_start;
    json mcp_args;
  };
  const std::string self = fs::canonical(bin / "tallowreach").string();
  // Without TR_EXE the program names itself, with links in its path resolved, and adds the word
  // "tr". A TR_EXE that exists is used as written, without the word. One that names no file is
  // passed over, and the result is the same as without it.
  const std::vector<Case> cases = {
      {std::nullopt, "'" + self + "' tr memory hook ", json({"tr", "mcp"})},
      {(bin / "tr").string(), "'" + (bin / "tr").string() + "' memory hook ", json({"mcp"})},
      {(bin / "no-such-tr").string(), "'" + self + "' tr memory hook ", json({"tr", "mcp"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tr_exe.value_or("(no TR_EXE)"));
    tr_test::TempDir dir;
    tr_test::RunOptions opts;
    opts.env = own_env(dir);
    // Replaces the entry that own_env cleared; a nullopt in the first case keeps the variable out.
    opts.env["TR_EXE"] = c.tr_exe;
    const auto r = tr_test::run_tr({"memory", "claude-config"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const json reply = tr_core::json::parse(r.out);
    // Parsing the output and writing it again gives the same text, so the command prints exactly
    // one compact JSON object and one newline, and nothing around it.
    EXPECT_EQ(r.out, tr_core::json::write(reply) + "\n");
    ASSERT_EQ(reply["args"].size(), 4u);
    EXPECT_THAT(reply["append_system_prompt"].get<std::string>(), testing::StartsWith("Learning memory."));
    const json mcp = tr_core::json::parse(tr_test::read_file(reply["args"][1].get<std::string>()));
    const json settings = tr_core::json::parse(tr_test::read_file(reply["args"][3].get<std::string>()));
    // The files go into the "memory" folder below TALLOWREACH_HOME, not into the folder of
    // Claude's own settings.
    EXPECT_EQ(fs::path(reply["args"][1].get<std::string>()).parent_path(), dir / "tallowreach" / "memory");
    EXPECT_EQ(mcp["mcpServers"]["tallowreach"]["args"], c.mcp_args);
    EXPECT_THAT(settings["hooks"]["Stop"][0]["hooks"][0]["command"].get<std::string>(),
                testing::StartsWith(c.command_start));
    // The files read back from disk are run as well, so the check covers what an agent would
    // really start.
    expect_commands_run(dir, settings, mcp);
  }
}

}  // namespace written

// ---- the local graph stack ----

namespace compose {

using tr_memory::config::Config;

// A Docker program of the test: a shell script that appends its folder and arguments,
// one line each run, to "calls" beside it, prints `out` and ends with `status`.
void fake_program(const fs::path& file, const std::string& out, int status, int version_status = 0) {
  // The run is logged before the version check can end the script, so a failed check is in the log
  // too. The script uses only builtins of the shell, because PATH holds no folder but the test's.
  // The output is placed between single quotes, so `out` must not contain one.
  tr_test::write_file(file, fmt::format("#!/bin/sh\n"
                                        "log=\"{}\"\n"
                                        "printf '%s' \"$PWD\" >> \"$log\"\n"
                                        "for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$log\"; done\n"
                                        "printf '\\n' >> \"$log\"\n"
                                        "if [ \"$1 $2\" = \"compose version\" ]; then exit {}; fi\n"
                                        "printf '%s' '{}'\n"
                                        "exit {}\n",
                                        (file.parent_path() / "calls").string(), version_status, out, status));
  fs::permissions(file, fs::perms::owner_all);
}

// Gives one string for each run in the order of the runs, such as "/folder [compose] [version]".
// Programs in the same folder share one log, so the order also holds across docker and
// docker-compose.
std::vector<std::string> calls(const fs::path& bin) {
  std::vector<std::string> lines;
  std::istringstream in(tr_test::read_file(bin / "calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Docker looked for on PATH only, PATH holding only the test's folder.
struct Stack {
  // The order of these members matters: bin is made from dir, and PATH is set from bin, so each
  // must be declared before the one that uses it.
  tr_test::TempDir dir;
  fs::path bin = dir / "bin";
  tr_test::EnvGuard path{"PATH", bin.string()};
  // The stack name has a capital, a space and a "!", none of which is kept in the project name:
  // common() expects "team-memory".
  Config settings = Config::from_vars(dir / "memory", dir / "memory" / ".env", {{"TR_MEMORY_STACK", "Team Memory!"}});
  // An empty list of known folders, passed to each action so that a Docker installed on the
  // machine is not found ahead of the script.
  std::array<std::string_view, 0> nowhere{};

  Stack() { fs::create_directories(bin); }
  // "[arg] [arg] ..." of the Compose arguments every action starts with.
  std::string common() const {
    return fmt::format("[-p] [team-memory] [-f] [{}] [--env-file] [{}]",
                       (settings.home / "docker-compose.yml").string(), settings.env_file.string());
  }
};

TEST(StackFiles, InstallWritesTheStackAndKeepsTheUsersSettings) {
  Stack s;
  tr_memory::stack::install(s.settings);
  EXPECT_EQ(tr_test::read_file(s.settings.home / "docker-compose.yml"), tr_memory::stack::COMPOSE_FILE);
  EXPECT_EQ(tr_test::read_file(s.settings.home / "graphiti-config.yaml"), tr_memory::stack::GRAPHITI_CONFIG);
  EXPECT_EQ(tr_test::read_file(s.settings.env_file), tr_memory::config::ENV_TEMPLATE);
  struct stat st {};
  ASSERT_EQ(::stat(s.settings.env_file.c_str(), &st), 0);
  // The file holds API keys, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // All three files are changed, and only the env file may keep the change. The other two belong
  // to the program and are written anew at each install, which brings an existing stack up to the
  // present content.
  tr_test::write_file(s.settings.env_file, "LLM_API_KEY=mine\n");
  tr_test::write_file(s.settings.home / "docker-compose.yml", "edited");
  tr_test::write_file(s.settings.home / "graphiti-config.yaml", "edited");
  tr_memory::stack::install(s.settings);
  EXPECT_EQ(tr_test::read_file(s.settings.env_file), "LLM_API_KEY=mine\n");
  EXPECT_EQ(tr_test::read_file(s.settings.home / "docker-compose.yml"), tr_memory::stack::COMPOSE_FILE);
  EXPECT_EQ(tr_test::read_file(s.settings.home / "graphiti-config.yaml"), tr_memory::stack::GRAPHITI_CONFIG);
}

TEST(StackFiles, OnlyTheMcpPortIsPublishedAndOnlyOnLoopback) {
  const std::string file(tr_memory::stack::COMPOSE_FILE);
  std::vector<std::string> published;
  std::istringstream in(file);
  // True from a line with "ports:" until the first line that is not a list item at its depth. Such
  // an item starts with six spaces and "- ", eight characters in all, which are cut off, so the
  // quoted mapping is what remains.
  bool in_ports = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ports:") != std::string::npos) {
      in_ports = true;
      continue;
    }
    if (in_ports && line.starts_with("      - "))
      published.push_back(line.substr(8));
    else
      in_ports = false;
  }
  // One mapping in the whole file means that the database has no port on the host. The address in
  // front matters because Docker publishes a port on all interfaces when none is given.
  EXPECT_THAT(published, testing::ElementsAre("\"127.0.0.1:${GRAPHITI_MCP_PORT:-8000}:8000\""));
  for (const char* wanted :
       {"image: falkordb/falkordb:${FALKORDB_TAG:-latest}",
        "image: zepai/knowledge-graph-mcp:${GRAPHITI_TAG:-standalone}", "condition: service_healthy",
        "- falkordb_data:/var/lib/falkordb/data", "- ./graphiti-config.yaml:/app/mcp/config/config.yaml:ro",
        "\"host.docker.internal:host-gateway\"", "FALKORDB_URI: redis://falkordb:6379", "GRAPHITI_GROUP_ID: private",
        "LLM_API_KEY: ${LLM_API_KEY:-}"})
    EXPECT_THAT(file, testing::HasSubstr(wanted));
  // Every entity type of the graph configuration is there once.
  const std::string graphiti(tr_memory::stack::GRAPHITI_CONFIG);
  // The description has to follow on the next line with the right indentation, so the name alone
  // somewhere in the text is not enough.
  for (const char* type : {"Procedure", "Requirement", "Preference", "Document", "Object", "Topic"})
    EXPECT_THAT(graphiti, testing::HasSubstr(fmt::format("- name: \"{}\"\n      description: \"", type)));
  EXPECT_THAT(graphiti, testing::HasSubstr("  transport: \"http\"\n"));
}

TEST(StackCompose, UpWithoutDockerFailsSayingWhatIsMissing) {
  Stack s;
  // Only the message of up asks whether Docker is installed; down and ps give the plain cause, as
  // the checks below show.
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::up(s.settings, s.nowhere); }),
            "could not run `docker compose` (is Docker installed and running?): " + tr_core::os_error(ENOENT));
  // The files were written before.
  EXPECT_TRUE(fs::exists(s.settings.home / "docker-compose.yml"));
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::down(s.settings, s.nowhere); }),
            "could not run `docker compose`: " + tr_core::os_error(ENOENT));
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::ps(s.settings, s.nowhere); }),
            "could not run `docker compose`: " + tr_core::os_error(ENOENT));
}

TEST(StackCompose, DownBeforeAnyInstallNamesTheMissingFolder) {
  Stack s;
  // Docker is found this time and its version check succeeds, so the one thing missing is the
  // folder that install would have made. The error must name that folder, because ENOENT alone
  // would read as if Docker were missing.
  fake_program(s.bin / "docker", "", 0);
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::down(s.settings, s.nowhere); }),
            fmt::format("could not run `docker compose`: cannot enter {}: {}", s.settings.home.string(),
                        tr_core::os_error(ENOENT)));
}

TEST(StackCompose, UpDownAndPsRunComposeInTheMemoryHome) {
  Stack s;
  fake_program(s.bin / "docker",
               "SERVICE\tSTATUS\tPORTS\ngraphiti-mcp\tUp 2 minutes (healthy)\t127.0.0.1:8000->8000/tcp\n", 0);
  tr_memory::stack::up(s.settings, s.nowhere);
  tr_memory::stack::down(s.settings, s.nowhere);
  EXPECT_EQ(tr_memory::stack::ps(s.settings, s.nowhere),
            "SERVICE\tSTATUS\tPORTS\ngraphiti-mcp\tUp 2 minutes (healthy)\t127.0.0.1:8000->8000/tcp\n");
  const std::string home = s.settings.home.string();
  // The plugin check runs where the caller runs.
  const std::string probe = fs::current_path().string() + " [compose] [version]";
  // Each action checks for the plugin again, which makes three pairs of a check and a run. The
  // runs themselves start in the memory home, and up waits for the services with a limit of 180.
  EXPECT_THAT(calls(s.bin), testing::ElementsAre(
                                probe, home + " [compose] " + s.common() + " [up] [-d] [--wait] [--wait-timeout] [180]",
                                probe, home + " [compose] " + s.common() + " [down]", probe,
                                home + " [compose] " + s.common() +
                                    " [ps] [--format] [table {{.Service}}\t{{.Status}}\t{{.Ports}}]"));
}

TEST(StackCompose, AFailingComposeGivesItsExitStatusExceptForPs) {
  Stack s;
  fake_program(s.bin / "docker", "partial table", 3);
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::up(s.settings, s.nowhere); }),
            "docker compose up failed (exit status: 3)");
  EXPECT_EQ(tr_test::error_of([&] { tr_memory::stack::down(s.settings, s.nowhere); }),
            "docker compose down failed (exit status: 3)");
  // The version check still succeeds in this script and only the action ends with 3. Here ps
  // returns what was printed in spite of the status, while up and down turn it into an error.
  EXPECT_EQ(tr_memory::stack::ps(s.settings, s.nowhere), "partial table");
}

TEST(StackCompose, WithoutTheComposePluginDockerComposeRuns) {
  Stack s;
  // The last argument makes "docker compose version" fail, which is how a Docker without the
  // plugin looks to the caller.
  fake_program(s.bin / "docker", "", 0, 1);
  fake_program(s.bin / "docker-compose", "", 0);
  // Building the command already runs the plugin check but not Compose itself, so it works before
  // install has made the folder. It accounts for the first of the two checks in the log below, and
  // down makes the second.
  const auto command = tr_memory::stack::compose(s.settings, {"down"}, s.nowhere);
  EXPECT_EQ(command.program, fs::path("docker-compose"));
  EXPECT_EQ(command.folder, s.settings.home);
  tr_memory::stack::install(s.settings);
  tr_memory::stack::down(s.settings, s.nowhere);
  const std::string home = s.settings.home.string();
  // The plugin check runs where the caller runs.
  const std::string probe = fs::current_path().string() + " [compose] [version]";
  // The standalone program is called without the word "compose", since its own name stands for it;
  // the arguments after that are the same.
  EXPECT_THAT(calls(s.bin), testing::ElementsAre(probe, probe, home + " " + s.common() + " [down]"));
}

TEST(StackCompose, DockerIsLookedForInTheKnownFoldersFirst) {
  tr_test::TempDir dir;
  for (const char* folder : {"a", "b", "path"}) fs::create_directories(dir / folder);
  fake_program(dir / "b" / "docker", "", 0);
  fake_program(dir / "path" / "docker", "", 0);
  tr_test::EnvGuard path("PATH", (dir / "path").string());
  // The views in the array below point into these strings, so the strings must be named and
  // outlive it.
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  const std::array<std::string_view, 2> folders = {a, b};
  // Folder a has no docker, so the search goes on to b and stops there, although PATH has one as
  // well.
  EXPECT_EQ(tr_memory::stack::docker_program("docker", folders), dir / "b" / "docker");
  // No known folder has this program, so the bare name comes back and finding it is left to PATH
  // when it is started.
  EXPECT_EQ(tr_memory::stack::docker_program("docker-compose", folders), fs::path("docker-compose"));
}

}  // namespace compose

}  // namespace
