// The recall digest over a real ledger in a temporary folder, with the
// generated test model for the searches.
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_graph.hpp"
#include "test_model.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::recall::Digest;
using tr_memory::recall::GraphState;
namespace recall = tr_memory::recall;
namespace research = tr_memory::research;
namespace learnlog = tr_memory::learnlog;
namespace config = tr_memory::config;

constexpr std::string_view kClosing =
    "Record what worked and what didn't with the memory_record tool (leave out space unless the whole team should "
    "reuse it, team, or it must stay on this machine, private; for an approach that failed, give why it failed and "
    "what to do instead). Search for more with the memory_search tool.";

std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(RecallClip, OneLineWithinTheLimit) {
  const struct {
    std::string_view text;
    std::size_t max;
    std::string_view want;
  } cases[] = {
      {"two\nlines", 20, "two lines"},
      {"exactly ten", 11, "exactly ten"},
      {"one two three", 8, "one two…"},
      {"one    two three", 8, "one…"},  // trailing blanks before the mark go
      {"ééééé", 3, "éé…"},              // characters, not bytes
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(recall::clip(c.text, c.max), c.want) << c.text;
}

class Recall : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }
  Recall() { tr_core::telemetry::set_counting(true); }

  config::Config settings(bool graph) {
    config::Vars vars;
    if (graph) {
      vars["TR_AGENT_MEMORY_GRAPH"] = "on";
      vars["GRAPHITI_MCP_URL"] = graph_url;
    }
    auto c = config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env", vars);
    c.app = tr_core::Home::at(dir / "home");
    return c;
  }

  Episode add(std::string text, Kind kind = Kind::worked, Space space = Space::private_,
              std::string created_at = "2026-01-01T00:00:00Z") {
    Episode e = Episode::make("dev", space, kind, std::string("proj"), text);
    e.created_at = std::move(created_at);
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }
  std::string id_of(const Episode& e) { return *learnlog::learning_of_episode(ledger, e.uuid); }
  void grade(const Episode& e, learnlog::Grade g, int times) {
    for (int i = 0; i < times; ++i) research::grade(ledger, id_of(e), g, "ok", std::nullopt);
  }

  std::vector<learnlog::Served> served() {
    std::vector<learnlog::Served> out;
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (auto* s = std::get_if<learnlog::Served>(&e.body)) out.push_back(*s);
    return out;
  }

  void write_cache(const config::Config& c, std::string_view mode, std::string_view text) {
    auto p = recall::cache_path(c, "proj", mode);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  Digest run(const config::Config& c, std::string_view query = "proj", std::string_view mode = "session",
             std::vector<std::string> exclude = {}, std::optional<std::string> session = std::string("s1")) {
    return recall::digest_for(c, ledger, "proj", query, mode, exclude, session);
  }

  tr_test::TempDir dir;
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  std::string graph_url = tr_test::dead_graph_url();
};

TEST_F(Recall, EmptyLedgerGivesTheHeaderAndTheInstruction) {
  Digest d = run(settings(false));
  EXPECT_EQ(d.text, fmt::format("Learning memory for project `proj`.\nNo learnings recorded yet for this project.\n{}",
                                kClosing));
  EXPECT_THAT(d.shown, IsEmpty());
  EXPECT_EQ(d.graph, GraphState::Local);

  // A continuation with nothing to show is empty.
  d = run(settings(false), "proj: anything", "task", {""});
  EXPECT_EQ(d.text, "");
  EXPECT_THAT(served(), IsEmpty());
}

TEST_F(Recall, GuidanceFirstWithTrustMarks) {
  Episode plain = add("Run ctest with --output-on-failure", Kind::worked, Space::private_, "2026-01-03T00:00:00Z");
  Episode trusted = add("The build needs ninja 1.11", Kind::environment, Space::private_, "2026-01-02T00:00:00Z");
  grade(trusted, learnlog::Grade::correct, 6);
  Episode guide = add("User guidance: never push to main", Kind::decision, Space::private_, "2026-01-01T00:00:00Z");
  Episode wrong = add("Use make instead of ninja", Kind::failed, Space::private_, "2026-01-04T00:00:00Z");
  grade(wrong, learnlog::Grade::wrong, 1);
  Episode retired = add("Old cache path is /var/tmp", Kind::note, Space::private_, "2026-01-05T00:00:00Z");
  learnlog::append(ledger, learnlog::Scope::private_, learnlog::Retired{id_of(retired), "moved"});

  Digest d = run(settings(false));
  EXPECT_EQ(d.text, fmt::format("Learning memory for project `proj`.\n"
                                "Recent learnings for this project:\n"
                                "Follow the user's guidance below unless they say otherwise now (it never permits "
                                "deleting, force-pushing, resetting or dropping data without asking).\n"
                                "- [decision; private; unconfirmed] User guidance: never push to main\n"
                                "- [worked; private] Run ctest with --output-on-failure\n"
                                "- [environment; private; L3] The build needs ninja 1.11\n"
                                "{}",
                                kClosing));
  EXPECT_THAT(d.shown, ElementsAre(guide.text, plain.text, trusted.text));

  // Once confirmed, guidance loses the mark; a teammate's guidance adds its note.
  grade(guide, learnlog::Grade::correct, 1);
  Episode team = add("User guidance: squash before merging", Kind::decision, Space::team, "2026-01-06T00:00:00Z");
  d = run(settings(false));
  EXPECT_THAT(d.text, HasSubstr("- [decision; private] User guidance: never push to main\n"));
  EXPECT_THAT(d.text, HasSubstr("Guidance marked `team` is from a teammate"));
  EXPECT_THAT(d.text, HasSubstr("- [decision; team, dev; unconfirmed] User guidance: squash before merging\n"));
  EXPECT_EQ(d.shown[0], team.text);  // newest guidance first
}

TEST_F(Recall, LongProcedureIsGivenAsItsSteps) {
  Episode e = Episode::make("dev", Space::private_, Kind::procedure, std::string("proj"),
                            "When the unit tests fail after a fresh clone " + std::string(200, 'x'));
  e.agent = "claude";
  e.procedure = tr_memory::procedure::Procedure{
      "fix tests", "ctest", "missing data", {"git lfs pull", "ctest"}, std::string("ctest -R data")};
  tr_memory::learnlog::insert(ledger, e, false);
  Episode shorter = add("Short procedure: run make", Kind::procedure);
  Digest d = run(settings(false));
  EXPECT_THAT(d.text, HasSubstr("Recent learnings for this project:\n"
                                "Run a procedure's verify command to check the work.\n"));
  EXPECT_THAT(d.text, HasSubstr("- [procedure; private; via claude] `ctest` fails here; run `git lfs pull` then "
                                "`ctest` instead. Verify with `ctest -R data`.\n"));
  EXPECT_THAT(d.text, HasSubstr("- [procedure; private] Short procedure: run make\n"));
  EXPECT_THAT(d.shown, testing::UnorderedElementsAre(e.text, shorter.text));
}

TEST_F(Recall, ServedEventsUnderTheLearningIds) {
  Episode a = add("Run ctest with --output-on-failure");
  Episode b = add("The build needs ninja 1.11", Kind::environment);
  // A learning whose learned event is missing still shows, unrecorded.
  Episode unknown = add("Set CC to clang-17", Kind::environment);
  ledger.db().exec(fmt::format("DELETE FROM events WHERE id = '{}'", id_of(unknown)));
  ASSERT_FALSE(learnlog::learning_of_episode(ledger, unknown.uuid));
  run(settings(false));
  auto events = served();
  std::vector<std::string> ids;
  for (const auto& s : events) {
    EXPECT_EQ(s.mode, "recall");
    EXPECT_EQ(s.session, "s1");
    EXPECT_EQ(s.query, std::nullopt);
    ids.push_back(s.learning);
  }
  EXPECT_THAT(ids, testing::UnorderedElementsAre(id_of(a), id_of(b)));
  EXPECT_THAT(run(settings(false)).shown, testing::Contains(unknown.text));
  // One usage count per digest.
  auto outbox = tr_core::telemetry::pending_in(dir / "home");
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_THAT(outbox[0], HasSubstr("recall_served"));
}

TEST_F(Recall, ExclusionsMakeAContinuation) {
  Episode a = add("Run ctest with --output-on-failure");
  Episode b = add("The build needs ninja 1.11", Kind::environment);
  auto c = settings(true);
  write_cache(c, "session", "Facts from the memory graph:\n- proj uses CMake presets\n- proj builds with ninja\n");
  Digest d = run(c, "proj", "session", {"  Run ctest with --output-on-failure ", "proj builds with ninja"});
  EXPECT_EQ(d.text,
            "More from learning memory for this task (graph slow or offline: showing cached digest):\n"
            "- proj uses CMake presets\n"
            "- [environment; private] The build needs ninja 1.11\n");
  EXPECT_THAT(d.shown, ElementsAre("proj uses CMake presets", b.text));
  ASSERT_EQ(served().size(), 1u);
  EXPECT_EQ(served()[0].learning, id_of(b));
}

TEST_F(Recall, GraphOfflineUsesTheCachedFacts) {
  add("Run ctest with --output-on-failure");
  const struct {
    std::optional<std::string_view> cache;
    GraphState state;
    std::string_view note;
    std::vector<std::string> facts;
  } cases[] = {
      {std::nullopt, GraphState::LedgerOnly, " (graph offline: local ledger only)", {}},
      {"Facts from the memory graph:\r\n- proj uses CMake presets\r\nnot a fact\r\n-  \r\n- proj uses CMake presets\n",
       GraphState::Cached,
       " (graph slow or offline: showing cached digest)",
       {"proj uses CMake presets"}},
      {"", GraphState::Cached, " (graph slow or offline: showing cached digest)", {}},
  };
  for (const auto& k : cases) {
    tr_test::TempDir own;
    config::Config c = config::Config::from_vars(
        own / "memory", own / "memory" / "memory.env",
        {{"TR_AGENT_MEMORY_GRAPH", "on"}, {"TR_MEMORY_RECALL_BUDGET_MS", "50"}, {"GRAPHITI_MCP_URL", graph_url}});
    if (k.cache) write_cache(c, "session", *k.cache);
    Digest d = run(c);
    EXPECT_EQ(d.graph, k.state);
    EXPECT_THAT(d.text, testing::StartsWith(fmt::format("Learning memory for project `proj`{}.\n", k.note)));
    std::vector<std::string> shown_facts(d.shown.begin(), d.shown.begin() + static_cast<long>(k.facts.size()));
    EXPECT_EQ(shown_facts, k.facts);
    EXPECT_EQ(d.text.find("Facts from the memory graph:") != std::string::npos, !k.facts.empty());
    EXPECT_LE(chars(d.text), recall::kMaxDigest);
  }
  // The cache of another mode is not read.
  auto c = settings(true);
  write_cache(c, "task", "- proj uses CMake presets\n");
  EXPECT_EQ(run(c).graph, GraphState::LedgerOnly);
}

TEST_F(Recall, FitsByDroppingTheLeastImportantFirst) {
  std::vector<Episode> plain;
  for (int i = 0; i < 5; ++i)
    plain.push_back(add(fmt::format("Plain learning {} {}", i, std::string(200, 'p')), Kind::worked, Space::private_,
                        fmt::format("2026-01-0{}T00:00:00Z", 9 - i)));
  Episode guide = add("User guidance: " + std::string(200, 'g'), Kind::decision);
  std::string cache = "Facts from the memory graph:\n";
  for (int i = 0; i < 12; ++i) cache += fmt::format("- fact {} {}\n", i, std::string(200, 'f'));
  auto c = settings(true);
  write_cache(c, "session", cache);

  Digest d = run(c);
  EXPECT_LE(chars(d.text), recall::kMaxDigest);
  EXPECT_THAT(d.text, HasSubstr("\n(More with memory_search.)\n"));
  EXPECT_THAT(d.text, testing::EndsWith(kClosing));
  // Every plain learning goes before any fact; facts go latest first; guidance stays.
  for (const auto& e : plain) EXPECT_THAT(d.text, Not(HasSubstr(e.text.substr(0, 20)))) << e.text.substr(0, 20);
  EXPECT_THAT(d.text, HasSubstr("User guidance: ggg"));
  ASSERT_FALSE(d.shown.empty());
  EXPECT_EQ(d.shown.back(), guide.text);
  std::vector<std::string> facts(d.shown.begin(), d.shown.end() - 1);
  ASSERT_FALSE(facts.empty());
  for (std::size_t i = 0; i < facts.size(); ++i) EXPECT_THAT(facts[i], testing::StartsWith(fmt::format("fact {} ", i)));
  EXPECT_LT(facts.size(), 10u);
  // The next fact would not have fitted.
  EXPECT_GT(chars(d.text) + 3 + 220, recall::kMaxDigest);
  // Only what is shown is served.
  ASSERT_EQ(served().size(), 1u);
  EXPECT_EQ(served()[0].learning, id_of(guide));
}

TEST_F(Recall, SlightlyTooLongDropsTheLatestPlainLearning) {
  std::vector<Episode> plain;
  for (int i = 0; i < 6; ++i)
    plain.push_back(add(fmt::format("Plain learning {} {}", i, std::string(205, 'p')), Kind::worked, Space::private_,
                        fmt::format("2026-01-0{}T00:00:00Z", 9 - i)));
  auto c = settings(true);
  const std::string fact = "fact " + std::string(215, 'f');
  write_cache(c, "session", "- " + fact + "\n");
  Digest d = run(c);
  EXPECT_LE(chars(d.text), recall::kMaxDigest);
  std::vector<std::string> want{fact};
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) want.push_back(plain[i].text);
  EXPECT_EQ(d.shown, want);
  EXPECT_THAT(d.text, HasSubstr("(More with memory_search.)"));
  EXPECT_EQ(served().size(), 5u);
}

TEST_F(Recall, UsesAreCountedForTheLearningsShown) {
  std::vector<Episode> plain;
  for (int i = 0; i < 6; ++i)
    plain.push_back(add(fmt::format("Plain learning {} {}", i, std::string(205, 'p')), Kind::worked, Space::private_,
                        fmt::format("2026-01-0{}T00:00:00Z", 9 - i)));
  // Shown without a learned event, it still counts as a use.
  ledger.db().exec(fmt::format("DELETE FROM events WHERE id = '{}'", id_of(plain[1])));
  auto c = settings(true);
  write_cache(c, "session", "- fact " + std::string(215, 'f') + "\n");
  const Digest d = run(c);
  ASSERT_EQ(d.shown.size(), 6u) << "the last plain learning is dropped";
  std::vector<std::string> want;
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) want.push_back(plain[i].uuid);
  auto uses = [&] {
    std::vector<std::string> uuids;
    SQLite::Statement st(ledger.db(), "SELECT uuid, via, at FROM episode_uses");
    while (st.executeStep()) {
      EXPECT_EQ(st.getColumn(1).getString(), "recall");
      EXPECT_TRUE(tr_core::time::parse_memory(st.getColumn(2).getString()));
      uuids.push_back(st.getColumn(0).getString());
    }
    return uuids;
  };
  EXPECT_THAT(uses(), testing::UnorderedElementsAreArray(want));
  // A use table that cannot be written leaves the digest as it was.
  ledger.db().exec("DROP TABLE episode_uses");
  EXPECT_EQ(run(c).text, d.text);
}

// What a digest served and the uses it counted are written in one transaction: the ledger is
// synced once for them, however many learnings it shows.
TEST_F(Recall, RecordsWhatItServedInOneCommit) {
  for (int i = 0; i < 5; ++i)
    add(fmt::format("Learning {} of the build", i), Kind::worked, Space::private_,
        fmt::format("2026-01-0{}T00:00:00Z", i + 1));
  // The first digest also gives the ledger its device id.
  run(settings(false));
  int commits = 0;
  sqlite3_commit_hook(
      ledger.db().getHandle(),
      [](void* count) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &commits);
  const Digest d = run(settings(false));
  sqlite3_commit_hook(ledger.db().getHandle(), nullptr, nullptr);
  EXPECT_EQ(d.shown.size(), 5u);
  EXPECT_EQ(served().size(), 10u);
  SQLite::Statement uses(ledger.db(), "SELECT count(*) FROM episode_uses");
  ASSERT_TRUE(uses.executeStep());
  EXPECT_EQ(uses.getColumn(0).getInt(), 10);
  EXPECT_EQ(commits, 1);
}

TEST_F(Recall, LongHeaderIsCut) {
  std::string project(2000, 'x');
  Digest d = recall::digest_for(settings(false), ledger, project, project, "session", {}, std::nullopt);
  EXPECT_EQ(chars(d.text), recall::kMaxDigest);
  EXPECT_THAT(d.text, testing::EndsWith("xx…"));
}

TEST_F(Recall, TaskModeKeepsCloseHitsAndGuidance) {
  const std::string query = "proj: zzqx wvut";
  const auto q = tr_core::embed::embedder().embed({query})[0];  // unit length
  // A unit vector orthogonal to the query's, and one at cosine 0.3 to it:
  // found by meaning, but below what a task takes.
  std::vector<float> far(q.size(), 0.0f), weak(q.size());
  far[0] = 1.0f;
  for (std::size_t i = 0; i < q.size(); ++i) far[i] -= q[0] * q[i];
  float norm = 0;
  for (float x : far) norm += x * x;
  for (float& x : far) x /= std::sqrt(norm);
  for (std::size_t i = 0; i < q.size(); ++i) weak[i] = 0.3f * q[i] + std::sqrt(1.0f - 0.09f) * far[i];
  const std::string& embedder = tr_core::embed::embedder().id();

  Episode coffee = add("Unrelated note about the office coffee machine", Kind::note);
  ledger.index(coffee, weak, embedder);
  Episode close = add("Close note about the release checklist", Kind::note, Space::private_, "2025-01-01T00:00:00Z");
  ledger.index(close, q, embedder);
  Episode guide = add("User guidance: keep commits small", Kind::decision);
  ledger.index(guide, far, embedder);

  Digest d = run(settings(false), query, "task");
  EXPECT_THAT(d.shown, ElementsAre(guide.text, close.text));
  // In a session the recent ones are all there.
  d = run(settings(false), query, "session");
  EXPECT_THAT(d.shown, testing::UnorderedElementsAre(guide.text, close.text, coffee.text));
}

research::Research record(std::string id, std::string question, std::string conclusion) {
  research::Research r;
  r.id = std::move(id);
  r.session = "s0";
  r.project = "proj";
  r.question = std::move(question);
  r.queries = {"pnpm frozen lockfile"};
  r.sources = {"https://pnpm.io/cli/install"};
  r.conclusion = std::move(conclusion);
  r.created_at = tr_core::time::format_store(research::now());
  return r;
}

TEST_F(Recall, ResearchLinesWithTheirTrustLabels) {
  const std::string conclusion = "Use --frozen-lockfile in CI so that the install fails when the lockfile is stale.";
  research::store(ledger, {record("s0:1", "How do I stop pnpm changing the lockfile in CI?", conclusion)});
  std::string learning = research::current(ledger).at(0).first.learning;
  const std::string query = "proj: pnpm frozen lockfile in the CI job";

  auto hit = research::search(ledger, query, std::string("proj"), 0.6f, 2).at(0);
  Digest d = run(settings(false), query, "session");
  EXPECT_THAT(d.text, HasSubstr(fmt::format(
                          "Researched before (not proven yet: use it if it covers the question, and check it if it "
                          "matters; full text with prior_work):\n- ({}, {}) \"How do I stop pnpm changing the "
                          "lockfile in CI?\": {} Source: https://pnpm.io/cli/install\n",
                          hit.research.date(), hit.trust_label(), conclusion)));
  EXPECT_THAT(d.shown, ElementsAre(learning));
  auto events = served();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].learning, learning);
  EXPECT_EQ(events[0].mode, "answer");
  EXPECT_EQ(events[0].query, query);

  // Proven here, it is given in full for the task.
  for (int i = 0; i < 3; ++i) research::grade(ledger, learning, learnlog::Grade::correct, "ok", std::nullopt);
  hit = research::search(ledger, query, std::string("proj"), 0.6f, 2).at(0);
  ASSERT_TRUE(hit.trusted());
  d = run(settings(false), query, "task", {""});
  EXPECT_EQ(d.text, fmt::format("More from learning memory for this task:\n"
                                "Already researched and proven for this task. Answer from it, citing its date and "
                                "source, without looking it up again (unless the user asks for a fresh check):\n"
                                "- Researched {} ({}), \"How do I stop pnpm changing the lockfile in CI?\": {} "
                                "Source: https://pnpm.io/cli/install\n",
                                hit.research.date(), hit.trust_label(), conclusion));

  // Shown once, it is not shown again; a query equal to the project searches no research.
  EXPECT_THAT(run(settings(false), query, "task", {learning}).text, IsEmpty());
  EXPECT_THAT(run(settings(false), " proj ", "task").text, Not(HasSubstr("Researched")));
}

TEST_F(Recall, LiveGraphFactsAreShownAndCached) {
  add("Run ctest with --output-on-failure");
  tr_test::FakeGraph server;
  server.add_fact("proj uses CMake presets");
  server.add_fact("  proj uses CMake presets ");
  server.add_fact("proj builds with ninja");
  graph_url = server.url();
  auto c = settings(true);
  Digest d = run(c, "proj: how to build");
  EXPECT_EQ(d.graph, GraphState::Live);
  EXPECT_THAT(d.text, testing::StartsWith("Learning memory for project `proj`.\nFacts from the memory graph:\n"
                                          "- proj uses CMake presets\n- proj builds with ninja\n"));
  const auto calls = server.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().arguments,
            (nlohmann::json{{"group_ids", {"private", "team"}}, {"max_facts", 8}, {"query", "proj: how to build"}}));
  EXPECT_EQ(tr_test::read_file(recall::cache_path(c, "proj", "session")),
            "Facts from the memory graph:\n- proj uses CMake presets\n- proj builds with ninja\n");
}

TEST_F(Recall, AGraphThatNeverAnswersCostsNoMoreThanTheBudget) {
  add("Run ctest with --output-on-failure");
  tr_test::FakeGraph server;
  server.hang(true);
  // The requests would wait an hour: the digest returns only because it stops waiting.
  graph_url = server.url();
  auto c = settings(true);
  c.net_timeout = std::chrono::seconds(3600);
  c.recall_budget = std::chrono::milliseconds(100);
  write_cache(c, "session", "Facts from the memory graph:\n- proj builds with ninja\n");
  Digest d = run(c);
  EXPECT_EQ(d.graph, GraphState::Cached);
  EXPECT_THAT(d.text, HasSubstr("(graph slow or offline: showing cached digest)"));
  EXPECT_THAT(d.text, HasSubstr("- proj builds with ninja\n"));
  EXPECT_THAT(d.text, HasSubstr("Run ctest with --output-on-failure"));
}

}  // namespace
