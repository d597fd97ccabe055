// `tr memory record|search|research|recall|episodes|maintain` through the real executable, with a
// fresh home folder, memory home and HOME, and the ledger opened here to check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using tr_memory::Episode;
using tr_memory::Space;

constexpr std::string_view kAutoShare =
    "private for now: `auto_share` shares it with your team once you create or join one";
constexpr std::string_view kGraphLine =
    "Graph offline; queued for the next sync (the memory graph is turned off (TR_AGENT_MEMORY_GRAPH=off)).";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MemoryLearnings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  MemoryLearnings() {
    fs::create_directories(tmp_ / "home");
    fs::create_directories(project());
  }

  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path project() const { return tmp_ / "demo-app"; }

  tr_test::RunResult tr(std::vector<std::string> args, const std::map<std::string, std::string>& settings = {}) const {
    args.insert(args.begin(), "memory");
    return run(args, settings, project());
  }

  // Any `tr` command in `cwd`.
  tr_test::RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& settings,
                         const fs::path& cwd) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = (tmp_ / "tr-home").string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["EG_MEMORY_HOME"] = std::nullopt;
    opts.env["TR_MEMORY_ENV"] = std::nullopt;
    opts.env["EG_MEMORY_ENV"] = std::nullopt;
    opts.env["HOME"] = (tmp_ / "home").string();
    opts.env["TR_USER_ID"] = "dana";
    for (const char* v : {"TR_AGENT_AUTO_SHARE", "EG_AGENT_AUTO_SHARE", "TR_AGENT_MEMORY_GRAPH"})
      opts.env[v] = std::nullopt;
    for (const auto& [k, v] : settings) opts.env[k] = v;
    opts.cwd = cwd;
    return tr_test::run_tr(args, opts);
  }

  tr_memory::ledger::Ledger ledger() const { return tr_memory::ledger::Ledger::open(memory_home() / "ledger.db"); }

  // The uuid in a "Recorded {} episode {} ({})" line.
  static std::string uuid_in(const std::string& line) {
    const auto at = line.find(" episode ");
    return at == std::string::npos ? "" : line.substr(at + 9, 36);
  }

  tr_test::TempDir tmp_;
};

TEST_F(MemoryLearnings, RecordSaysWhereTheLearningGoes) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> settings;
    Space space;
    std::string_view sentence;
  } cases[] = {
      {{}, {}, Space::private_, kAutoShare},
      {{}, {{"TR_AGENT_AUTO_SHARE", "off"}}, Space::private_, "private: stays on this machine"},
      {{"--space", "private"}, {}, Space::private_, "private: stays on this machine"},
      // No team on this device: a team learning without a team.
      {{"--space", "team"}, {}, Space::team, "kept for your team: shared once you create or join one"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string text = "Run the linter before pushing, case " + std::to_string(++n);
    std::vector<std::string> args = {"record", text, "--kind", "worked"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = tr(args, c.settings);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto out = lines_of(run.out);
    ASSERT_FALSE(out.empty());
    const std::string uuid = uuid_in(out.front());
    EXPECT_EQ(out.front(), "Recorded " + std::string(Space(c.space).name()) + " episode " + uuid + " (" +
                               std::string(c.sentence) + ")");
    EXPECT_EQ(out.back(), kGraphLine);
    const auto stored = ledger().get(uuid);
    ASSERT_TRUE(stored) << run.out;
    EXPECT_EQ(stored->text, text);
    EXPECT_EQ(stored->space, c.space);
    EXPECT_EQ(stored->kind, tr_memory::Kind::worked);
    EXPECT_EQ(stored->project, "demo-app");
    EXPECT_EQ(stored->author, "dana");
    EXPECT_FALSE(stored->team);
    // Only an explicitly private learning is marked to stay private.
    const bool marked = ledger().get_meta(tr_memory::share::keep_private_key(text)).has_value();
    const bool explicitly_private = c.args == std::vector<std::string>{"--space", "private"};
    EXPECT_EQ(marked, explicitly_private) << text;
  }
}

TEST_F(MemoryLearnings, RecordWithAutoShareSaysWhetherThisLearningIsShared) {
  const std::string personal = "private: from a personal task, not a project, so it stays on this machine";
  const auto sentence = [&](const fs::path& cwd) {
    static int n = 0;
    const auto r = run({"memory", "record", "Keep the cache warm, case " + std::to_string(++n)}, {}, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = lines_of(r.out).at(0);
    const auto open = line.find(" (");
    return open == std::string::npos ? line : line.substr(open + 2, line.size() - open - 3);
  };
  // In no team: a project's learning waits for one; the home folder's stays here.
  EXPECT_EQ(sentence(project()), kAutoShare);
  EXPECT_EQ(sentence(tmp_ / "home"), personal);
  ASSERT_EQ(run({"team", "create", "Web", "--as", "Dana"}, {}, project()).status, 0);
  EXPECT_EQ(sentence(project()), "private for now: `auto_share` shares it with Web at the next team sync");
  EXPECT_EQ(sentence(tmp_ / "home"), personal);
}

TEST_F(MemoryLearnings, RecordFailuresAndSupersessions) {
  auto failed = tr({"record", "Tried the in-memory database", "--kind", "failed"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: a failed learning needs `why`: what made the approach fail\n");
  EXPECT_EQ(ledger().count(), 0);

  auto with_why = tr({"record", "Tried the in-memory database", "--kind", "Failure", "--why", "tests share it",
                      "--instead", "a temp folder", "--project", "other"});
  ASSERT_EQ(with_why.status, 0) << with_why.err;
  const std::string old_id = uuid_in(lines_of(with_why.out).front());
  const auto old_one = ledger().get(old_id);
  ASSERT_TRUE(old_one);
  EXPECT_EQ(old_one->project, "other");
  EXPECT_EQ(old_one->full_text(),
            "Tried the in-memory database. Why it failed: tests share it. Instead: a temp folder");

  // An unknown id: the learning is recorded and printed, then the command fails.
  auto unknown = tr({"record", "Use a temp folder per test", "--supersedes", old_id, "--supersedes", "nope"});
  EXPECT_EQ(unknown.status, 1);
  const auto out = lines_of(unknown.out);
  ASSERT_EQ(out.size(), 2u) << unknown.out;
  EXPECT_THAT(out[0], StartsWith("Recorded private episode "));
  EXPECT_EQ(out[1], "It replaces " + old_id + ".");
  EXPECT_EQ(unknown.err, "Error: no learning with id nope\n");
  const std::string new_id = uuid_in(out[0]);
  EXPECT_TRUE(ledger().get(new_id));

  auto l = ledger();
  const auto states = tr_memory::learnlog::states(l);
  const auto& replaced = states.at(*tr_memory::learnlog::learning_of_episode(l, old_id));
  ASSERT_TRUE(replaced.superseded_by);
  EXPECT_EQ(replaced.superseded_by->first, *tr_memory::learnlog::learning_of_episode(l, new_id));
  EXPECT_EQ(replaced.superseded_by->second, "replaced by a newer learning when it was recorded");

  // The same learning again is the one already kept.
  auto again = tr({"record", "Use a temp folder per test"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(uuid_in(lines_of(again.out).front()), new_id);
  EXPECT_EQ(ledger().count(), 2);
}

TEST_F(MemoryLearnings, SearchAndEpisodesList) {
  auto none = tr({"search", "linter"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No learnings match.\n");
  auto empty = tr({"episodes"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "0 episode(s)\n");

  ASSERT_EQ(tr({"record", "Run the linter before pushing", "--kind", "worked"}).status, 0);
  ASSERT_EQ(tr({"record", "The linter config lives in tools", "--space", "team"}).status, 0);
  auto l = ledger();
  const auto all = l.all();
  ASSERT_EQ(all.size(), 2u);

  auto found = tr({"search", "linter"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(lines_of(found.out),
              testing::UnorderedElementsAre("[worked; private] Run the linter before pushing",
                                            "[note; team, dana] The linter config lives in tools"));
  auto team_only = tr({"search", "linter", "--space", "team", "--count", "5"});
  EXPECT_EQ(team_only.out, "[note; team, dana] The linter config lives in tools\n");

  auto listed = tr({"episodes"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& e : all) {
    const std::string row = e.uuid.substr(0, 8) + "  " + (e.space == Space::team ? "team   " : "private") + "  " +
                            (e.kind == tr_memory::Kind::worked ? "worked     " : "note       ") + "  dana        " +
                            e.text;
    EXPECT_THAT(rows, testing::Contains(row));
  }
  EXPECT_EQ(rows.back(), "2 episode(s)");

  auto json = tr({"episodes", "--json", "--space", "team"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto list = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Episode::from_json(list[0].dump()).text, "The linter config lives in tools");
  EXPECT_EQ(list[0].begin().key(), "uuid");  // the record form's own order
  EXPECT_THAT(json.out, HasSubstr("\n  {\n    \"uuid\""));
}

TEST_F(MemoryLearnings, ResearchWithoutRecords) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"research"}, "No research (give a question to look one up).\n"},
      {{"research", "   "}, "No research like that.\n"},
      {{"research", "how are totals rounded"}, "No research like that.\n"},
      {{"research", "--stats"},
       "0 research record(s); offered 0 time(s), skipped 0 search(es); searched again after 0.\n"},
  };
  for (const auto& c : cases) {
    const auto run = tr(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(MemoryLearnings, StoredTextIsShownWithoutTerminalControls) {
  const std::string text = "Colour the log \x1b[31mred\x1b[0m and ring\x07";
  ASSERT_EQ(tr({"record", text}).status, 0);
  EXPECT_EQ(ledger().all().at(0).text, text);
  for (const auto& args : std::vector<std::vector<std::string>>{{"episodes"}, {"search", "colour the log"}}) {
    const auto run = tr(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Colour the log")) << args[0];
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << args[0];
    EXPECT_EQ(run.out.find('\x07'), std::string::npos) << args[0];
  }
}

TEST_F(MemoryLearnings, RecallShowsTheProjectsLearnings) {
  ASSERT_EQ(tr({"record", "Run the linter before pushing", "--kind", "worked"}).status, 0);
  auto recall = tr({"recall"});
  ASSERT_EQ(recall.status, 0) << recall.err;
  EXPECT_THAT(recall.out, HasSubstr("demo-app"));
  EXPECT_THAT(recall.out, HasSubstr("Run the linter before pushing"));
}

TEST_F(MemoryLearnings, MaintainPrintsItsCountsAndThePatternsWorthWriting) {
  tr_test::write_file(project() / "src" / "lib.rs", "");
  std::vector<std::string> texts;
  {
    auto l = ledger();
    l.queue_writeback("s1", "", project().string());
    const std::string& embedder = tr_core::embed::embedder().id();
    auto add = [&](const std::string& text, std::size_t a, double degrees, const char* session) {
      const Episode e = Episode::make("dana", Space::private_, tr_memory::Kind::worked, std::nullopt, text);
      tr_memory::learnlog::insert(l, e, false, std::string_view(session));
      std::vector<float> v(tr_core::embed::kDimension, 0.0f);
      v[a] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180));
      v[a + 1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180));
      l.index(e, v, embedder);
    };
    const char* sessions[] = {"s1", "s2", "s1"};
    for (int i = 0; i < 3; ++i) {
      texts.push_back("Flaky login test: retry the token refresh, take " + std::to_string(i));
      add(texts.back(), 0, 20.0 * i, sessions[i]);
    }
    add("The parser moved out of src/old.rs", 4, 0, "s1");
  }
  const auto run = tr({"maintain"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "4 learning(s): 0 duplicate(s) hidden, 1 may be stale, 1 topic(s); 0 old research record(s) dropped.\n"
            "\nKeeps coming back (flaky \u00b7 login \u00b7 test); worth a pattern (`tr learn`):\n"
            "  - " +
                texts[0] + "\n  - " + texts[1] + "\n  - " + texts[2] + "\n");

  fs::remove_all(memory_home());
  fs::create_directories(memory_home() / "ledger.db");
  const auto failed = tr({"maintain"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, StartsWith("Error: "));
}

}  // namespace
