// `tr usage`: the text helpers, one transcript read into the totals, and the real executable
// on transcripts that the real Claude Code wrote (tests/fixtures/transcripts, recorded with
// tr_capture_transcripts).
#include "tr_cli/usage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace usage = tr_cli::usage;
using Json = nlohmann::json;
using testing::HasSubstr;

TEST(UsageText, Helpers) {
  EXPECT_EQ(usage::text_tokens(""), 0u);
  EXPECT_EQ(usage::text_tokens("1234567"), 2u);
  EXPECT_EQ(usage::text_tokens("12345678"), 3u);
  EXPECT_EQ(usage::text_tokens("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), 2u);  // seven characters
  EXPECT_EQ(usage::content_tokens(Json::parse(R"([{"type":"image"},{"type":"text","text":"12345678"},{"x":1}])")),
            1603u);

  const struct {
    std::uint64_t n;
    const char* text;
  } counts[] = {{999, "999"},         {1250, "1.2k"},      {999'949, "999.9k"},
                {999'999, "1000.0k"}, {1'000'000, "1.0M"}, {12'345'678, "12.3M"}};
  for (const auto& c : counts) EXPECT_EQ(usage::short_count(c.n), c.text) << c.n;

  EXPECT_EQ(usage::clip("abcdef", 6), "abcdef");
  EXPECT_EQ(usage::clip("abcdefg", 6), "abcde\u2026");
  EXPECT_EQ(usage::clip("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\u2026");
  EXPECT_EQ(usage::headline("\n  \r\n\t Fix the cart  \r\nsecond"), "Fix the cart");
  EXPECT_EQ(usage::headline(" \n "), "");
  EXPECT_EQ(usage::headline(std::string(100, 'x')), std::string(79, 'x') + "\u2026");

  EXPECT_EQ(usage::project_folder_name("/work/my.app"), "-work-my-app");
  EXPECT_EQ(usage::project_folder_name("/w/caf\xC3\xA9"), "-w-caf-");

  const struct {
    const char* command;
    const char* program;
  } programs[] = {{"FOO=1 ./scripts/run.sh x", "run.sh"},
                  {"cd app && npm test", "npm"},
                  {"(set -e; make test)", "make"},
                  {"for f in *; do echo $f; done", "echo"},
                  {"export A=1; git push", "git"},
                  {"./run", "run"},
                  {"A=1 B=2", "shell"},
                  {"", "shell"},
                  {"if grep -q x f; then ls; fi", "grep"},
                  {"time\xE2\x80\x83pytest -x", "pytest"}};  // an em space between the words
  for (const auto& p : programs) EXPECT_EQ(usage::bash_program(p.command), p.program) << p.command;
}

std::string lines(const std::vector<Json>& entries) {
  std::string text;
  for (const Json& e : entries) text += tr_core::json::write(e) + "\n";
  return text;
}

Json reply(const std::string& id, Json usage, Json content = Json::array()) {
  return Json{{"type", "assistant"}, {"message", {{"id", id}, {"usage", std::move(usage)}, {"content", content}}}};
}

Json billed(std::uint64_t input, std::uint64_t write, std::uint64_t read, std::uint64_t output) {
  return Json{{"input_tokens", input},
              {"cache_creation_input_tokens", write},
              {"cache_read_input_tokens", read},
              {"output_tokens", output}};
}

Json user(Json content) { return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}; }

usage::Totals read(const std::string& text, bool subagent = false) {
  usage::Totals totals;
  std::istringstream in(text);
  usage::read_transcript(in, "s1", subagent, totals);
  return totals;
}

TEST(UsageRead, SourcesAndTheirRereads) {
  const Json read_tool = {{"type", "tool_use"}, {"id", "t1"}, {"name", "Read"}, {"input", {{"file_path", "/w/a.py"}}}};
  const auto totals = read(
      lines({
          user(std::string(35, 'p')),  // 10 tokens
          reply("a", billed(100, 0, 0, 20), Json::array({{{"type", "text"}, {"text", "\nLooking\nat it"}}, read_tool})),
          reply("a", billed(100, 0, 0, 30)),  // the final usage of the same reply
          user(Json::array(
              {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", std::string(70, 'x')}}})),  // 20 tokens
          user(Json::array(
              {{{"type", "tool_result"}, {"tool_use_id", "t9"}, {"content", Json::array({{{"type", "image"}}})}}})),
          user(""),  // nothing
          reply("b", billed(0, 50, 100, 7)),
      }) +
      "{broken\n");
  EXPECT_EQ(totals.sessions, 1u);
  EXPECT_EQ(totals.billed.requests, 2u);
  EXPECT_EQ(totals.billed.read(), 250u);
  EXPECT_EQ(totals.billed.output, 37u);
  const auto source = [&](const std::string& name) { return totals.sources.at(name); };
  // The base context is the first request's read minus what was open: 100 - 10, read by both requests.
  EXPECT_EQ(source("Base context (system prompt, tools, CLAUDE.md)").added, 90u);
  EXPECT_EQ(source("Base context (system prompt, tools, CLAUDE.md)").reread, 180u);
  EXPECT_EQ(source("Your prompts").reread, 20u);
  EXPECT_EQ(source("Read").added, 20u);
  EXPECT_EQ(source("Read").reread, 20u);
  EXPECT_EQ(source("Tool (unknown)").added, 1600u);
  EXPECT_EQ(source("Claude's replies and tool calls").items, 2u);
  EXPECT_EQ(source("Claude's replies and tool calls").added, 37u);
  EXPECT_EQ(source("Claude's replies and tool calls").reread, 30u);
  EXPECT_EQ(totals.sources.size(), 5u);
  ASSERT_EQ(totals.items.size(), 5u);
  EXPECT_EQ(totals.items[1].detail, "Looking");
  EXPECT_EQ(totals.items[1].tokens, 30u);
  EXPECT_EQ(totals.items[2].detail, "/w/a.py");
  EXPECT_EQ(totals.items[2].session, "s1");

  const Json json = usage::json_report(totals, 2);
  EXPECT_EQ(json["estimate_coverage"], (1600.0 + 180 + 30 + 20 + 20) / 250);
  ASSERT_EQ(json["largest_items"].size(), 2u);
  EXPECT_EQ(json["largest_items"][0]["source"], "Tool (unknown)");
  EXPECT_EQ(json["largest_items"][1]["detail"], "Looking");
  ASSERT_EQ(json["sources"].size(), 5u);
  // Equal re-reads: the larger addition first.
  EXPECT_EQ(json["sources"][3]["source"], "Read");
  EXPECT_EQ(json["sources"][4]["source"], "Your prompts");
  EXPECT_EQ(json["billed"], Json::parse(R"({"cache_read":100,"cache_write":50,"input":100,"output":37,"requests":2})"));
}

TEST(UsageRead, CompactionsStartAFreshBaseContext) {
  Json summary = user("Summary of the work so far");
  summary["isCompactSummary"] = true;
  const auto totals = read(lines({reply("a", billed(1000, 0, 0, 0)), reply("b", billed(0, 0, 1000, 0)), summary,
                                  reply("c", billed(300, 0, 0, 0)), reply("a", billed(1, 0, 0, 0))}));
  EXPECT_EQ(totals.compactions, 1u);
  const auto& base = totals.sources.at("Base context (system prompt, tools, CLAUDE.md)");
  EXPECT_EQ(base.items, 2u);
  EXPECT_EQ(base.added, 1000u + 300 - 8);  // the summary's 8 tokens were open
  EXPECT_EQ(base.reread, 1000u * 2 + 292);
  // "a" met again is not a new request; its last usage record counts.
  EXPECT_EQ(totals.billed.requests, 3u);
  EXPECT_EQ(totals.billed.input, 301u);
}

// The real executable on a copy of the recorded transcripts.
class UsageFixture : public ::testing::Test {
 protected:
  UsageFixture() {
    fs::create_directories(projects());
    fs::copy((tr_test::source_dir() / "libs/tr-cli/tests/fixtures") / "transcripts", projects(),
             fs::copy_options::recursive);
    fs::create_directories(tmp_ / "home");
  }

  fs::path projects() const { return tmp_ / "claude" / "projects"; }
  static std::string expected(const std::string& name) {
    return tr_test::read_file((tr_test::source_dir() / "libs/tr-cli/tests/fixtures") / name);
  }

  tr_test::RunResult tr(const std::vector<std::string>& args,
                        std::map<std::string, std::optional<std::string>> env = {}) const {
    tr_test::RunOptions opts;
    opts.env = {{"CLAUDE_CONFIG_DIR", (tmp_ / "claude").string()},
                {"HOME", (tmp_ / "home").string()},
                {"TZ", "UTC"},  // the days of the token report are local days
                {"TALLOWREACH_HOME", (tmp_ / "tr-home").string()},
                {"TR_MEMORY_HOME", (tmp_ / "memory").string()},
                {"EG_MEMORY_HOME", std::nullopt},
                {"TR_MEMORY_ENV", std::nullopt},
                {"EG_MEMORY_ENV", std::nullopt}};
    for (auto& [k, v] : env) opts.env[k] = v;
    opts.cwd = tmp_.path();
    return tr_test::run_tr(args, opts);
  }

  tr_test::TempDir tmp_;
};

TEST_F(UsageFixture, TextReportOfEveryProject) {
  for (const auto& args : {std::vector<std::string>{"usage", "--all"},
                           {"usage", "--all", "--days", "1"},
                           {"usage", "--all", "--days", "9223372036854775807"}}) {
    const auto run = tr(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected("usage-all.txt"));
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(UsageFixture, JsonReportOfOneSessionOfTheProject) {
  // The project's own folder, named after the canonical path of a folder given through a link.
  const fs::path project = tmp_ / "shop front";
  fs::create_directories(project);
  fs::create_directory_symlink(project, tmp_ / "link");
  fs::rename(projects() / "-tmp-tr-usage-capture-shopfront",
             projects() / usage::project_folder_name(fs::canonical(project).string()));
  const auto run = tr({"usage", "--project", (tmp_ / "link").string(), "--session", "08dcead8", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected("usage-session.json"));
}

TEST_F(UsageFixture, Refusals) {
  const fs::path empty = tmp_ / "empty";
  fs::create_directories(empty);
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  } cases[] = {
      {{"usage", "--all", "--session", "0000"}, {}, "Error: no matching sessions"},
      {{"usage", "--all", "--days", "0"}, {}, "Error: no matching sessions"},
      {{"usage", "--all", "--days", "-2"}, {}, "Error: no matching sessions"},
      {{"usage", "--project", (tmp_ / "missing").string()},
       {},
       "Error: no such directory: " + (tmp_ / "missing").string()},
      {{"usage", "--project", empty.string()},
       {},
       "Error: no Claude Code sessions for " + fs::canonical(empty).string() + " (looked in " +
           (projects() / usage::project_folder_name(fs::canonical(empty).string())).string() + ")"},
      {{"usage", "--all"}, {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", ""}}, "Error: no home directory"},
      // An empty CLAUDE_CONFIG_DIR names no folder: Claude's folder in the home is read.
      {{"usage", "--all"},
       {{"CLAUDE_CONFIG_DIR", ""}},
       "Error: read " + (tmp_ / "home" / ".claude" / "projects").string()},
      {{"usage", "--all"},
       {{"CLAUDE_CONFIG_DIR", (tmp_ / "nowhere").string()}},
       "Error: read " + (tmp_ / "nowhere" / "projects").string()},
  };
  for (const auto& c : cases) {
    const auto run = tr(c.args, c.env);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_THAT(run.err, testing::StartsWith(c.error + "\n")) << c.error;
    EXPECT_EQ(run.out, "") << c.error;
  }
  const auto both = tr({"usage", "--all", "--project", empty.string()});
  EXPECT_EQ(both.status, 2);
  EXPECT_THAT(both.err, HasSubstr("cannot be used with"));
}

TEST_F(UsageFixture, MemoryTokenReport) {
  const auto run = tr({"memory", "research", "--tokens", "--stats", "--tabs", "5", "--only", "shopfront"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected("tokens-report.txt"));

  // Only the summary calls of another memory home are left when no project folder matches.
  tr_test::write_file(tmp_ / "other" / "usage.jsonl",
                      R"({"at":"2026-12-19T09:00:00Z","mode":"haiku","usage":{"input_tokens":2500000}})"
                      "\n");
  const auto none =
      tr({"memory", "research", "--tokens", "--only", "web", "--usage", (tmp_ / "other" / "usage.jsonl").string()});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_THAT(none.out,
              HasSubstr("\nTOTAL                                       0     0    0.0     0.00M    0.0%      0 "
                        "    0     0     0     0     0    1    2.50M\n"));
  EXPECT_THAT(none.out,
              testing::EndsWith("Largest 25 tabs (transcripts) by context\n"
                                "                                         reqs prmpt  req/p   context   cache "
                                "misses  cold  idle  skip  deny retry summ summ tok\n"));
}

}  // namespace
