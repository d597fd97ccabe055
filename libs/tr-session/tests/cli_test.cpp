/*
 * Checks how a running agent is matched to its conversation. Classification reads the engine, and
 * sometimes the id, from a command line; where the id is absent, the find functions look for it in
 * the files the agent leaves on disk, using the working folder and the start time. Those searches
 * skip ids listed as taken, so two agents in one folder need not get the same conversation. File
 * times are set relative to one start instant per test, so no test has to wait for time to pass.
 */
#include "tr_session/agents/cli.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/time.hpp"
#include "tr_test.hpp"

namespace tr_session::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Flattens a result so that the table can hold plain strings. It keeps apart "nothing", where no
// agent was recognised, and "(no id)", where the engine is known but its conversation is not.
std::string describe(const std::optional<Classified>& c) {
  if (!c) return "nothing";
  return std::string(name(c->engine)) + " " + c->conversation.value_or("(no id)");
}

TEST(Names, AgentPrograms) {
  EXPECT_EQ(cli::name(cli::Engine::claude), "claude");
  EXPECT_EQ(cli::name(cli::Engine::kiro), "kiro");
  EXPECT_EQ(cli::name(cli::Engine::antigravity), "antigravity");
}

// Only interactive sessions count. One-shot runs such as `claude -p hello` and subcommands such as
// `claude mcp list` give nothing, even when an id is present, as in `--resume abc --print`.
TEST(CliClassify, CommandLinesGiveTheirEngineAndConversation) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  // The program is known by its base name, after / or \, with case kept and a login shell's
  // leading dash dropped. An interpreter such as node or python is looked through to its script,
  // but `vim claude` is not. A stray word is a prompt for claude, yet makes agy give nothing.
  // kiro-cli needs its chat subcommand, while kiro-cli-chat does not and accepts --no-interactive.
  const std::vector<Case> cases = {
      {{}, "nothing"},
      {{""}, "nothing"},
      {{"/usr/bin/"}, "nothing"},
      {{"---"}, "nothing"},
      {{"claude"}, "claude (no id)"},
      {{"claude", "--resume", "abc"}, "claude abc"},
      {{"claude", "-r=abc"}, "claude abc"},
      {{"/usr/local/bin/claude", "--session-id", "abc"}, "claude abc"},
      {{"C:\\tools\\claude", "-r", "abc"}, "claude abc"},
      {{"/usr/local/bin/claude/"}, "claude (no id)"},
      {{"node", "/opt/x/claude-code/cli.js", "--resume", "abc"}, "claude abc"},
      {{"node", "/opt/x/other/cli.js", "--resume", "abc"}, "nothing"},
      {{"-claude"}, "claude (no id)"},
      {{"Claude"}, "nothing"},
      {{"claude", "mcp", "list"}, "nothing"},
      {{"claude", "doctor"}, "nothing"},
      {{"claude", "__internal"}, "nothing"},
      {{"claude", "-p", "hello"}, "nothing"},
      {{"claude", "--print"}, "nothing"},
      {{"claude", "--resume", "abc", "--print"}, "nothing"},
      {{"claude", "x"}, "claude (no id)"},
      {{"claude", "fix the bug"}, "claude (no id)"},
      {{"claude", "--resume", "--verbose"}, "claude (no id)"},
      {{"claude", "--resume", "--verbose", "--session-id=s1"}, "claude s1"},
      {{"agy"}, "antigravity (no id)"},
      {{"agy", "--resume", "abc"}, "antigravity abc"},
      {{"antigravity", "--conversation", "abc"}, "antigravity abc"},
      {{"agy", "chat"}, "nothing"},
      {{"agy", ""}, "nothing"},
      {{"agy", "--prompt=hi"}, "nothing"},
      {{"agy", "--print=x"}, "nothing"},
      {{"agy", "--resume", "abc", "-p"}, "nothing"},
      {{"kiro-cli"}, "kiro (no id)"},
      {{"kiro-cli", "chat"}, "kiro (no id)"},
      {{"kiro-cli", "chat", "--resume-id", "abc"}, "kiro abc"},
      {{"kiro-cli", "chat", "--no-interactive"}, "nothing"},
      {{"kiro-cli", "chat", "--list-sessions"}, "nothing"},
      {{"kiro-cli", "login"}, "nothing"},
      {{"kiro-cli", "--resume-id", "abc"}, "nothing"},
      {{"kiro-cli-chat", "--no-interactive"}, "kiro (no id)"},
      {{"kiro-cli-chat", "--resume-id=abc"}, "kiro abc"},
      {{"python", "script.py"}, "nothing"},
      {{"python"}, "nothing"},
      {{"python", "./claude"}, "claude (no id)"},
      {{"python3", "./claude", "-r", "abc"}, "claude abc"},
      {{"bash", "/home/u/bin/agy", "--resume", "g1"}, "antigravity g1"},
      {{"-bash"}, "nothing"},
      {{"vim", "claude"}, "nothing"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make empty arguments visible in a failure: {"agy", ""} prints as [agy][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(describe(classify(c.args)), c.expected) << joined;
  }
}

// The order of the arguments decides, not that of the flag list: "-r b --session-id a" gives "b"
// although --session-id is listed first.
TEST(CliClassify, FlagValueTakesTheFirstFlagFoundInArgumentOrder) {
  const std::vector<std::string_view> flags = {"--session-id", "--resume", "-r"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> expected;
  };
  // A following argument that begins with a dash is not a value, and the search goes on: "--resume
  // -x -r b" gives "b". An empty value is still a value, distinct from no flag. The text splits at
  // the first equals sign, so "--resume=a=b" gives "a=b", and names must match whole, so
  // --resume-id is not --resume.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--resume"}, std::nullopt},
      {{"--resume", "a"}, "a"},
      {{"--resume", ""}, ""},
      {{"--resume="}, ""},
      {{"--resume=a=b"}, "a=b"},
      {{"--resume", "-x"}, std::nullopt},
      {{"--resume", "-x", "-r", "b"}, "b"},
      {{"-r", "b", "--session-id", "a"}, "b"},
      {{"--resumex", "a"}, std::nullopt},
      {{"--resume-id", "a"}, std::nullopt},
      {{"x", "--session-id=s", "--resume", "r"}, "s"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(flag_value(c.args, flags), c.expected) << joined;
  }
}

// Each replaced character gives one dash and neighbouring dashes are not merged, so the count must
// follow characters, not bytes. The slug cannot be turned back into a path: "/a/b.c" and "/a/b/c"
// both become "-a-b-c".
TEST(CliClassify, ClaudeSlugKeepsAsciiLettersAndDigitsAndDashesEveryOtherCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/home/Ann/src/App2", "-home-Ann-src-App2"},
      {"/a/b.c_d e", "-a-b-c-d-e"},
      {"/a/b.c", "-a-b-c"},
      {"/work/src/web_app 2", "-work-src-web-app-2"},
      {"/tmp/caf\xC3\xA9", "-tmp-caf-"},         // é: two bytes, one character
      {"/x/\xE6\x97\xA5\xE6\x9C\xAC", "-x---"},  // two three-byte characters
      {"/x/\xF0\x9F\x98\x80y", "-x--y"},         // a four-byte character
      {"/x/\xFFy", "-x--y"},                     // a stray byte
      {"/x/\xE6\x97y", "-x--y"},                 // a sequence cut short
  };
  for (const auto& [folder, slug] : cases) EXPECT_EQ(claude_slug(folder), slug) << folder;
}

// The file must sit directly in a presence folder whose parent is exactly antigravity-cli, with a
// slash before that name; "xantigravity-cli" and a "sub" folder both fail. The id is the file name
// without .lock, and must be neither empty nor contain two dots in a row, though single dots are
// fine.
TEST(CliLocks, AntigravityLockIdComesOnlyFromThePresenceFolder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/Users/x/.gemini/antigravity-cli/presence/abc.lock", "abc"},
      {"/home/x/.gemini/antigravity-cli/presence/a.b-c.lock", "a.b-c"},
      {"/Users/x/.gemini/antigravity-cli/presence/.lock", std::nullopt},
      {"/Users/x/.gemini/antigravity-cli/presence/a..b.lock", std::nullopt},
      {"/Users/x/.gemini/antigravity/presence/abc.lock", std::nullopt},
      {"/Users/x/.gemini/antigravity-cli/other/abc.lock", std::nullopt},
      {"/Users/x/.gemini/antigravity-cli/presence/abc.lck", std::nullopt},
      {"/Users/x/.gemini/antigravity-cli/presence/sub/abc.lock", std::nullopt},
      {"/Users/x/.gemini/xantigravity-cli/presence/abc.lock", std::nullopt},
      {"antigravity-cli/presence/abc.lock", std::nullopt},
      {"/antigravity-cli/presence/abc.lock", "abc"},
      {"abc.lock", std::nullopt},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(antigravity_lock_id(path), id) << path;
}

void touch(const fs::path& p, Clock::time_point when) {
  fs::create_directories(p.parent_path());
  // An existing file keeps its contents and only its time changes, which lets callers write real
  // JSON first.
  if (!fs::exists(p)) tr_test::write_file(p, "{}\n");
  // File times use their own clock, so the system time must be converted before it is set.
  fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
}

// A transcript's name is its conversation id, its folder is the slug of the working folder, and
// its modification time tells whether it can belong to this process.
TEST(CliFind, ClaudeTakesTheNewestTranscriptSinceShortlyBeforeTheStart) {
  const std::string cwd = "/work/my app";
  const auto started = Clock::now();
  struct File {
    std::string name;
    int offset;  // seconds after the start
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> taken;
    std::optional<std::string> expected;
  };
  // The margin before the start admits a file two seconds early and refuses one four seconds
  // early. The six files with equal times are made in mixed order, so a result that hung on the
  // directory listing would be likely to miss "f".
  const std::vector<Case> cases = {
      {"two seconds before qualifies", {{"a.jsonl", -2}}, {}, "a"},
      {"four seconds before does not", {{"a.jsonl", -4}}, {}, std::nullopt},
      {"newest wins", {{"b.jsonl", 1}, {"a.jsonl", 5}, {"c.jsonl", -1}}, {}, "a"},
      {"taken ids are skipped", {{"a.jsonl", 5}, {"b.jsonl", 1}}, {"a"}, "b"},
      {"equal times go to the greater id",
       {{"b.jsonl", 1}, {"f.jsonl", 1}, {"a.jsonl", 1}, {"e.jsonl", 1}, {"c.jsonl", 1}, {"d.jsonl", 1}},
       {},
       "f"},
      {"other files are passed over", {{"a.json", 9}, {"b.jsonl.bak", 9}, {"c.jsonl", 0}}, {}, "c"},
      {"a name that is not UTF-8 is passed over", {{"\xFF.jsonl", 9}, {"c.jsonl", 0}}, {}, "c"},
      {"nothing fits", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    tr_test::TempDir projects;
    // Made even for a case without files, so that "nothing fits" meets an empty folder; a missing
    // one is covered by the /work/other check.
    fs::create_directories(projects / claude_slug(cwd));
    for (const auto& f : c.files) touch(projects / claude_slug(cwd) / f.name, started + seconds(f.offset));
    EXPECT_EQ(find_claude(projects.path(), cwd, started, c.taken), c.expected) << c.what;
    // The same files must not be found for another working folder, whose slug names a folder that
    // was never created.
    EXPECT_EQ(find_claude(projects.path(), "/work/other", started, c.taken), std::nullopt) << c.what;
  }
  EXPECT_EQ(find_claude("/nonexistent/projects", cwd, started, {}), std::nullopt);
}

// Describes one session folder, laid out as group/folder/session.json with an optional
// messages.jsonl beside it. The offsets set the times of the files, which are separate from the
// lastModifiedAt inside the JSON.
struct KiroSession {
  std::string group;
  std::string folder;
  std::string json;
  int session_offset;                       // seconds after the start
  std::optional<int> messages_offset = {};  // no messages file when absent
};

// The wanted path comes second in workspacePaths, so a search that read only the first entry would
// fail. Id and path are inserted without escaping and must not contain quotes or backslashes.
std::string session_json(const std::string& id, const std::string& path, Clock::time_point last) {
  return R"({"id":")" + id + R"(","workspacePaths":["/elsewhere",")" + path + R"("],"lastModifiedAt":")" +
         tr_core::time::format_record(std::chrono::time_point_cast<std::chrono::nanoseconds>(last)) + "\"}";
}

// A session passes two time checks, both allowing three seconds before the start: first the newer
// of its file times, then the lastModifiedAt inside. The id comes from the JSON, not from the
// folder name: folder "s1" holds "k1".
TEST(CliFind, KiroTakesTheLatestSessionOfTheFolder) {
  const std::string cwd = "/work/app";
  const auto started = Clock::now();
  const auto at = [&](int offset) { return started + seconds(offset); };
  struct Case {
    const char* what;
    std::vector<KiroSession> sessions;
    std::vector<std::string> taken;
    std::optional<std::string> expected;
  };
  // In the case across groups, the session files share offset 1, so only lastModifiedAt (2, 8 and
  // 4) can make k2 win. With file offsets -60 and -2 the messages file alone lets the session
  // through, whereas -4 and -4 stop it although its lastModifiedAt is after the start. Folders
  // must match exactly: neither "/work/app/" nor "/work/ap" is "/work/app".
  const std::vector<Case> cases = {
      {"the folder's session", {{"g", "s1", session_json("k1", cwd, at(1)), 1}}, {}, "k1"},
      {"a trailing slash does not match", {{"g", "s1", session_json("k1", cwd + "/", at(1)), 1}}, {}, std::nullopt},
      {"another folder does not match", {{"g", "s1", session_json("k1", "/work/ap", at(1)), 1}}, {}, std::nullopt},
      {"latest change wins across groups",
       {{"g1", "s1", session_json("k1", cwd, at(2)), 1},
        {"g2", "s2", session_json("k2", cwd, at(8)), 1},
        {"g3", "s3", session_json("k3", cwd, at(4)), 1}},
       {},
       "k2"},
      {"taken ids are skipped",
       {{"g1", "s1", session_json("k1", cwd, at(2)), 1}, {"g2", "s2", session_json("k2", cwd, at(8)), 1}},
       {"k2"},
       "k1"},
      {"unsafe ids are skipped",
       {{"g", "s1", session_json("a/b", cwd, at(1)), 1},
        {"g", "s2", session_json("..", cwd, at(1)), 1},
        {"g", "s3", session_json("x..y", cwd, at(1)), 1},
        {"g", "s4", session_json("", cwd, at(1)), 1}},
       {},
       std::nullopt},
      {"files older than the start less three seconds are not read",
       {{"g", "s1", session_json("k1", cwd, at(1)), -4, -4}},
       {},
       std::nullopt},
      {"a recent messages file is enough", {{"g", "s1", session_json("k1", cwd, at(1)), -60, -2}}, {}, "k1"},
      {"a last change before the start less three seconds",
       {{"g", "s1", session_json("k1", cwd, at(-4)), 1}},
       {},
       std::nullopt},
      {"a last change that is not a time",
       {{"g", "s1", R"({"id":"k1","workspacePaths":["/work/app"],"lastModifiedAt":"yesterday"})", 1}},
       {},
       std::nullopt},
      {"no workspace paths",
       {{"g", "s1", R"({"id":"k1","workspacePaths":"/work/app","lastModifiedAt":"2999-01-01T00:00:00Z"})", 1}},
       {},
       std::nullopt},
      {"a session file that does not read",
       {{"g", "s1", "{\"id\":", 1}, {"g", "s2", session_json("k2", cwd, at(1)), 1}},
       {},
       "k2"},
  };
  for (const auto& c : cases) {
    tr_test::TempDir sessions;
    for (const auto& s : c.sessions) {
      const fs::path folder = sessions / s.group / s.folder;
      fs::create_directories(folder);
      tr_test::write_file(folder / "session.json", s.json);
      // Must follow the write, which would otherwise set the file's time to now and undo the
      // offset.
      touch(folder / "session.json", at(s.session_offset));
      if (s.messages_offset) touch(folder / "messages.jsonl", at(*s.messages_offset));
    }
    EXPECT_EQ(find_kiro(sessions.path(), cwd, started, c.taken), c.expected) << c.what;
  }
  EXPECT_EQ(find_kiro("/nonexistent/sessions", cwd, started, {}), std::nullopt);
}

// Only g3 qualifies: g1 holds a different session, g2 has a folder where the file should be, and
// "loose" is a plain file among the groups that must be stepped over.
TEST(CliFind, KiroMessagesPathIsTheFirstGroupHoldingTheSession) {
  tr_test::TempDir sessions;
  tr_test::write_file(sessions / "g1" / "other" / "messages.jsonl", "");
  fs::create_directories(sessions / "g2" / "k1" / "messages.jsonl");  // a folder, not a file
  tr_test::write_file(sessions / "g3" / "k1" / "messages.jsonl", "");
  tr_test::write_file(sessions / "loose", "");
  EXPECT_EQ(kiro_messages_path(sessions.path(), "k1"), sessions / "g3" / "k1" / "messages.jsonl");
  EXPECT_EQ(kiro_messages_path(sessions.path(), "k2"), std::nullopt);
  EXPECT_EQ(kiro_messages_path("/nonexistent/sessions", "k1"), std::nullopt);
  // An id that would leave its group folder gives nothing, even where the file exists.
  tr_test::write_file(sessions / "g1" / "messages.jsonl", "");
  // Gives ".." something to hit: from g1 it would lead to this file, just as an empty id would
  // lead to g1/messages.jsonl. Without these two files the checks could pass merely because
  // nothing was there.
  tr_test::write_file(sessions / "messages.jsonl", "");
  for (const char* unsafe : {"", "a/b", "..", "k1/..", "x..y"}) {
    EXPECT_EQ(kiro_messages_path(sessions.path(), unsafe), std::nullopt) << unsafe;
  }
}

// With the session in three groups, the first one listed wins. Directory order is unspecified, so
// the test reads it instead of assuming "a", and relies on a second listing of the unchanged
// folder giving the same order.
TEST(CliFind, KiroMessagesPathTakesTheGroupListedFirst) {
  tr_test::TempDir sessions;
  for (const char* group : {"b", "a", "c"}) tr_test::write_file(sessions / group / "k1" / "messages.jsonl", "");
  // The listing's own order, whatever it is.
  const fs::path first = fs::directory_iterator(sessions.path())->path();
  EXPECT_EQ(kiro_messages_path(sessions.path(), "k1"), first / "k1" / "messages.jsonl");
}

}  // namespace
}  // namespace tr_session::cli
