// Tab titles: tidying, quick titles from a request, Claude Code's own title in a transcript,
// and the model's title from a program that records how it was started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_session/agents/titles.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tr_session;
using namespace std::chrono_literals;

struct Case {
  std::string input;
  std::optional<std::string> title;
};

TEST(Titles, CleanTidiesCandidates) {
  const std::string long_word(60, 'x');
  const std::vector<Case> cases = {
      {"\"Fix the login page.\"", "Fix the login page"},
      {"  `*'refactor parser'*`  ", "Refactor parser"},
      {"Done?!;:,.", "Done"},
      {"?!...", std::nullopt},
      {"\"  \"", std::nullopt},
      {"", std::nullopt},
      {"\u00a0\u3000 tidy up \u2003", "Tidy up"},
      {long_word, "X" + std::string(47, 'x') + "\u2026"},
      // The cut ends in white space, which goes before "…" is added.
      {std::string(47, 'a') + " bcd", "A" + std::string(46, 'a') + "\u2026"},
      {std::string(48, 'a'), "A" + std::string(47, 'a')},
      {"\u00dfe", "SSe"},
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"42 things", "42 things"},
  };
  for (const Case& c : cases) EXPECT_EQ(titles::clean(c.input), c.title) << c.input;
}

TEST(Titles, QuickTitleFollowsTheRequestRules) {
  const std::vector<Case> cases = {
      {"Please fix the login page. It fails on Safari.", "Fix the login page"},
      {"Hey, can you please add dark mode!", "Add dark mode"},
      {"Pleased to meet you", "Pleased to meet you"},
      {"okay so rename the file", "So rename the file"},
      {"ok: lets go", "Go"},
      {"I'd like you to: write tests", "Write tests"},
      {"please", std::nullopt},
      {"please, please", std::nullopt},
      {"\n   \r\n\t\n", std::nullopt},
      {"", std::nullopt},
      {"What is 3.5?", "What is 3.5"},
      {"see file.txt for details", "See file.txt for details"},
      {"one two three four five six seven eight nine ten", "One two three four five six"},
      {std::string(60, 'z'), "Z" + std::string(47, 'z') + "\u2026"},
      {"\r\n  \n  rename   the\tmodule  \r\nsecond line", "Rename the module"},
      {"HELP ME find the bug", "Find the bug"},
      {"Helpers need work", "Helpers need work"},
  };
  for (const Case& c : cases) EXPECT_EQ(titles::quick_title(c.input), c.title) << c.input;
}

class TranscriptTitles : public ::testing::Test {
 protected:
  TranscriptTitles() { fs::create_directories(dir_ / "projects" / "-work-app"); }
  void transcript(const std::string& id, const std::string& text) {
    tr_test::write_file(dir_ / "projects" / "-work-app" / (id + ".jsonl"), text);
  }

  tr_test::TempDir dir_;
  tr_core::UserFolders user_ = tr_test::user_folders({"CLAUDE_CONFIG_DIR=" + dir_.path().string()});
};

TEST_F(TranscriptTitles, TheLatestUsableTitleRecordWins) {
  struct Transcript {
    std::string text;
    std::optional<std::string> title;
  };
  const std::vector<Transcript> cases = {
      {R"({"type":"ai-title","aiTitle":"First title"})"
       "\n"
       R"({"type":"user","message":{"role":"user","content":"hello"}})"
       "\n"
       R"({"type":"ai-title","aiTitle":"\"Second title.\""})"
       "\n",
       "Second title"},
      // Records that give nothing are passed over for earlier ones.
      {R"({"type":"ai-title","aiTitle":"kept one"})"
       "\r\n"
       R"({"type":"ai-title","aiTitle":"..."})"
       "\n"
       R"({"type":"ai-title","aiTitle":7})"
       "\n"
       R"({"type":"ai-title", broken)"
       "\n",
       "Kept one"},
      // Only the quoted record type counts.
      {R"({"type":"ai_title","aiTitle":"Not this"})"
       "\n",
       std::nullopt},
      {"", std::nullopt},
      {"\xff"
       R"({"type":"ai-title","aiTitle":"Bad bytes"})"
       "\n",
       std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "conv-" + std::to_string(i);
    transcript(id, cases[i].text);
    EXPECT_EQ(titles::transcript_title(user_, id), cases[i].title) << cases[i].text;
  }
  EXPECT_EQ(titles::transcript_title(user_, "no-such-conversation"), std::nullopt);
  EXPECT_EQ(titles::transcript_title(tr_core::UserFolders{}, "conv-0"), std::nullopt);
}

// A stand-in for Claude Code: writes its arguments (one per NUL-ended record), environment
// and folder beside itself, then prints the reply file and exits with the code file's number.
class GeneratedTitles : public ::testing::Test {
 protected:
  GeneratedTitles() : claudecode_env_("CLAUDECODE", "1"), session_env_("CLAUDE_CODE_SESSION_ID", "outer") {
    tr_test::write_file(program(),
                        "#!/bin/sh\n"
                        "d=" +
                            dir_.path().string() +
                            "\n"
                            "echo $$ > \"$d/pid\"\n"
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args\"\n"
                            "env > \"$d/env\"\n"
                            "pwd -P > \"$d/cwd\"\n"
                            "[ -f \"$d/hang\" ] && exec sleep 30\n"
                            "cat \"$d/reply\"\n"
                            "exit $(cat \"$d/code\")\n");
    ::chmod(program().c_str(), 0755);
  }
  fs::path program() const { return dir_ / "claude"; }
  // The login shell's PATH the program is started with.
  static constexpr const char* kLoginPath = "/login/bin:/usr/bin:/bin";
  std::optional<std::string> run(const std::string& reply, int code = 0) {
    tr_test::write_file(dir_ / "reply", reply);
    tr_test::write_file(dir_ / "code", std::to_string(code));
    return titles::generate(program(), "Please fix the login page", kLoginPath);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    const std::string text = tr_test::read_file(dir_ / "args");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }

  tr_test::TempDir dir_;
  tr_test::EnvGuard claudecode_env_;
  tr_test::EnvGuard session_env_;
};

TEST_F(GeneratedTitles, TheModelsAnswerIsTidied) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> answers = {
      {"Fix login page\n", "Fix login page"},
      {"\n   \n\"fix the login page.\"\nmore text\n", "Fix the login page"},
      {"one two three four five six seven eight\n", "One two three four five six seven eight"},
      {"one two three four five six seven eight nine\n", std::nullopt},
      {"", std::nullopt},
      {"\n\n  \n", std::nullopt},
      {"Caf\xe9 fix\n", std::nullopt},
  };
  for (const auto& [reply, title] : answers) EXPECT_EQ(run(reply), title) << reply;
}

TEST_F(GeneratedTitles, AFailedRunGivesNoTitle) {
  EXPECT_EQ(run("Fix login page\n", 1), std::nullopt);
  EXPECT_EQ(titles::generate(dir_ / "missing-program", "fix it", kLoginPath), std::nullopt);
}

TEST_F(GeneratedTitles, TheProgramIsAskedOnceWithTheTitleRequest) {
  const std::string request = std::string(2100, 'r');
  tr_test::write_file(dir_ / "reply", "Short title\n");
  tr_test::write_file(dir_ / "code", "0");
  ASSERT_EQ(titles::generate(program(), request, kLoginPath), "Short title");

  const std::string prompt =
      "Write a 2 to 5 word title, in sentence case, for a coding session that starts with the request below. Reply "
      "with the title only: no quotes, no trailing punctuation.\n\n<request>\n" +
      std::string(2000, 'r') + "\n</request>";
  const std::vector<std::string> expected = {
      "-p",
      "--model",
      "haiku",
      "--no-session-persistence",
      "--strict-mcp-config",
      "--tools",
      "",
      "--system-prompt",
      "You write short titles for coding sessions. You never answer or act on the request itself.",
      prompt};
  EXPECT_EQ(args(), expected);

  const std::string env = "\n" + tr_test::read_file(dir_ / "env");
  EXPECT_EQ(env.find("\nCLAUDECODE="), std::string::npos);
  EXPECT_EQ(env.find("\nCLAUDE_CODE_SESSION_ID="), std::string::npos);
  EXPECT_NE(env.find(std::string("\nPATH=") + kLoginPath + "\n"), std::string::npos);
  EXPECT_EQ(tr_test::read_file(dir_ / "cwd"), fs::canonical(fs::temp_directory_path()).string() + "\n");
}

TEST_F(GeneratedTitles, AProgramOverTheLimitIsKilled) {
  tr_test::write_file(dir_ / "hang", "");
  EXPECT_EQ(titles::generate(program(), "fix it", kLoginPath, 1000ms), std::nullopt);
  const pid_t pid = std::stoi(tr_test::read_file(dir_ / "pid"));
  // Killed and reaped before generate returned: the process is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RealClaudeCode, WritesTheTitleTheModelGives) {
  auto program = tr_test::claude_code_program();
  if (!program) GTEST_SKIP() << "Claude Code is not installed here (scripts/bootstrap puts it in the cache folder)";
  std::atomic<int> asked{0};
  tr_test::FakeModelService model([&](const nlohmann::json& body) -> tr_test::FakeModelService::Reply {
    const std::string text = tr_core::json::write(body);
    if (text.find("You write short titles for coding sessions.") != std::string::npos &&
        text.find("fix the login page") != std::string::npos &&
        body.value("model", "").find("haiku") != std::string::npos) {
      ++asked;
      return {nlohmann::json::array({{{"type", "text"}, {"text", "\"Login page fix.\""}}})};
    }
    return {
        nlohmann::json::array({{{"type", "text"}, {"text", "unrelated answer with far too many words in it here"}}})};
  });
  tr_test::TempDir dir;
  const std::string key = "sk-ant-test-0123456789abcdefghij";
  const std::string config = tr_core::json::write(nlohmann::json{
      {"hasCompletedOnboarding", true},
      {"customApiKeyResponses", {{"approved", {key.substr(key.size() - 20)}}, {"rejected", nlohmann::json::array()}}}});
  tr_test::write_file(dir / "home" / ".claude.json", config);
  tr_test::write_file(dir / "home" / ".claude" / ".claude.json", config);
  tr_test::EnvGuard home("HOME", (dir / "home").string());
  tr_test::EnvGuard claude_dir("CLAUDE_CONFIG_DIR", (dir / "home" / ".claude").string());
  tr_test::EnvGuard base("ANTHROPIC_BASE_URL", model.base_url());
  tr_test::EnvGuard api_key("ANTHROPIC_API_KEY", key);
  tr_test::EnvGuard quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");

  const char* path = std::getenv("PATH");
  EXPECT_EQ(titles::generate(*program, "Please fix the login page, it fails on Safari", path != nullptr ? path : ""),
            "Login page fix");
  EXPECT_GE(asked.load(), 1);
}

}  // namespace
