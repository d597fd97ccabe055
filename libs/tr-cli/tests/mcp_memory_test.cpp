// The memory tools against a real memory home: memory_record, memory_search,
// prior_work, and the learnings get_next_task attaches to a task.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fake_graph.hpp"
#include "mcp_fixture.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"

namespace {

using mcp_test::Json;
using mcp_test::McpTest;
using testing::ElementsAre;
using tr_memory::Episode;
using MemoryKind = tr_memory::Kind;
using tr_memory::Space;
namespace learnlog = tr_memory::learnlog;

constexpr std::string_view kAutoShare =
    "private for now: `auto_share` shares it with your team once you create or join one";

class McpMemory : public McpTest {
 protected:
  McpMemory() : McpTest(true) {
    guard("CLAUDE_CODE_SESSION_ID", std::nullopt);
    guard("TR_AGENT_ENGINE", std::nullopt);
    guard("TR_USER_ID", "dana");
  }

  tr_memory::ledger::Ledger ledger() const { return tr_memory::ledger::Ledger::open(memory_home() / "ledger.db"); }

  Episode add(std::string text, MemoryKind kind, std::optional<std::string> why = std::nullopt) {
    Episode e = Episode::make("dana", Space::private_, kind, std::nullopt, text);
    e.why = std::move(why);
    auto l = ledger();
    tr_memory::learnlog::insert(l, e, false);
    return e;
  }

  // A fresh research record answering `question`, found by a query holding `search`,
  // made `hours` ago.
  tr_memory::research::Research research(std::string id, std::string question, std::string search,
                                         std::vector<std::string> sources, int hours) {
    tr_memory::research::Research r;
    r.id = std::move(id);
    r.session = "s-0";
    r.question = std::move(question);
    r.queries = {std::move(search)};
    r.sources = std::move(sources);
    r.conclusion = "The answer for " + r.question + " is documented upstream and holds for the current release.";
    r.created_at = tr_core::time::format_whole_seconds(tr_core::time::now() - std::chrono::hours(hours));
    return r;
  }
};

TEST_F(McpMemory, RecordStoresTheLearningAndRepliesWithItsForms) {
  Json v = value("memory_record", {{"text", "  Run ctest with --output-on-failure "}, {"kind", "worked"}});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.size(), 3u) << v.dump();  // no superseded, similar or note
  EXPECT_EQ(v["graph"], "kept in the local ledger (the memory graph is turned off)");
  EXPECT_EQ(v["sync"], kAutoShare);
  const Json& episode = v["episode"];
  EXPECT_EQ(episode["text"], "Run ctest with --output-on-failure");
  EXPECT_EQ(episode["kind"], "worked");
  EXPECT_EQ(episode["space"], "private");
  EXPECT_EQ(episode["author"], "dana");
  EXPECT_FALSE(episode.contains("agent"));
  const auto stored = ledger().get(episode["uuid"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->to_value(), episode);

  // The same text again is the learning already kept.
  EXPECT_EQ(value("memory_record", {{"text", "Run ctest with --output-on-failure"}, {"kind", "worked"}})["episode"],
            episode);
  EXPECT_EQ(ledger().count(), 1);

  // "content" stands in for a missing "text".
  Json content = value("memory_record", {{"content", "Builds need ninja 1.11"}, {"kind", "env"}});
  EXPECT_EQ(content["episode"]["text"], "Builds need ninja 1.11");
  EXPECT_EQ(content["episode"]["kind"], "environment");
}

TEST_F(McpMemory, ArgumentsThatDoNotReadFailWithTheirMessage) {
  const struct {
    std::string tool;
    Json args;
    std::string error;
  } cases[] = {
      {"memory_record", Json::object(), "missing required argument \"text\""},
      {"memory_record",
       {{"text", "x"}, {"content", "y"}, {"space", "Team "}},
       "unknown memory space `Team` (use private or team)"},
      {"memory_record", {{"text", "x"}, {"space", "teams"}}, "unknown memory space `teams` (use private or team)"},
      {"memory_record", {{"text", "x"}, {"supersedes", 5}}, "supersedes must be a list of learning ids"},
      {"memory_record", {{"text", "x"}, {"supersedes", {"a", 3}}}, "supersedes must be a list of learning ids"},
      {"memory_record",
       {{"text", "Tried a shared folder"}, {"kind", " Failure"}},
       "a failed learning needs `why`: what made the approach fail"},
      {"memory_search", Json::object(), "missing required argument \"query\""},
      {"memory_search", {{"query", "q"}, {"space", "both"}}, "unknown memory space `both` (use private or team)"},
      {"memory_search", {{"query", "q"}, {"limit", 0}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", -1}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", 2.5}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", "5"}}, "limit must be a positive integer"},
      {"memory_search", {{"query", "q"}, {"limit", nullptr}}, "limit must be a positive integer"},
      {"prior_work", {{"limit", 2}}, "missing required argument \"query\""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.tool, c.args), c.error) << c.tool << " " << c.args.dump();
  EXPECT_EQ(ledger().count(), 0);

  Json failed = value("memory_record", {{"text", "Tried a shared folder"}, {"kind", "Failure"}, {"why", " races "}});
  EXPECT_EQ(failed["episode"]["kind"], "failed");
  EXPECT_EQ(failed["episode"]["why"], "races");
  EXPECT_EQ(value("memory_record", {{"text", "A lesson"}, {"kind", "lesson"}})["episode"]["kind"], "note");
}

TEST_F(McpMemory, SupersedesAreLoggedInOrderAndAnUnknownIdFailsAfterStoring) {
  const std::string old_id = value("memory_record", {{"text", "Build with make"}})["episode"]["uuid"];
  Json v = value("memory_record", {{"text", "Build with ninja"}, {"supersedes", old_id}});
  const std::string new_id = v["episode"]["uuid"];
  EXPECT_EQ(v["superseded"], Json({old_id}));
  auto l = ledger();
  const auto states = learnlog::states(l);
  const auto& replaced = states.at(*learnlog::learning_of_episode(l, old_id));
  ASSERT_TRUE(replaced.superseded_by);
  EXPECT_EQ(replaced.superseded_by->first, *learnlog::learning_of_episode(l, new_id));

  EXPECT_EQ(failure("memory_record", {{"text", "Build with ninja -j 3"}, {"supersedes", {new_id, "abc"}}}),
            "no learning with id abc");
  EXPECT_EQ(ledger().count(), 3);
  // Its own id changes nothing.
  Json self = value("memory_record", {{"text", "Build with ninja"}, {"supersedes", {new_id}}});
  EXPECT_EQ(self["episode"]["uuid"], new_id);
}

TEST_F(McpMemory, SearchListsLearningsAndTheGraphStateWhenItIsOn) {
  add("The login form posts to /session", MemoryKind::worked);
  value("memory_record", {{"text", "The login form needs a CSRF token field"}, {"space", "team"}});
  Json v = value("memory_search", {{"query", "login form"}, {"limit", 100}});
  ASSERT_EQ(v.size(), 1u) << v.dump();
  ASSERT_EQ(v["learnings"].size(), 2u) << v.dump();
  for (const auto& l : v["learnings"]) {
    EXPECT_EQ(l.size(), 8u) << l.dump();
    EXPECT_EQ(l["author"], "dana");
    EXPECT_EQ(l["older"], false);
    EXPECT_EQ(l["project"].is_null(), l["space"] == "private") << l.dump();
  }
  // Each learning found counts as one use by search.
  {
    auto db = ledger();
    auto st = tr_core::db::prepare(db.db(), "SELECT uuid FROM episode_uses WHERE via = 'search' ORDER BY rowid");
    std::vector<std::string> used;
    while (st.executeStep()) used.push_back(st.getColumn(0).getString());
    EXPECT_EQ(used, (std::vector<std::string>{v["learnings"][0]["id"], v["learnings"][1]["id"]}));
  }
  Json team = value("memory_search", {{"query", "login form"}, {"space", "team"}, {"entities", "true"}});
  ASSERT_EQ(team["learnings"].size(), 1u);
  EXPECT_EQ(team["learnings"][0]["text"], "The login form needs a CSRF token field");

  settings("TR_AGENT_MEMORY_GRAPH=on\nGRAPHITI_MCP_URL=" + tr_test::dead_graph_url() + "\n");
  Json graph = value("memory_search", {{"query", "login form"}, {"entities", true}});
  EXPECT_THAT(graph["graph"].get<std::string>(),
              testing::StartsWith("memory graph unreachable: graphiti handshake failed twice: graphiti unreachable: "));
  EXPECT_EQ(graph["learnings"].size(), 2u);
  Json recorded = value("memory_record", {{"text", "Sessions expire after a day"}});
  EXPECT_THAT(recorded["graph"].get<std::string>(),
              testing::StartsWith("memory graph offline, queued: graphiti handshake failed twice: "));
}

TEST_F(McpMemory, SearchAddsTheGraphsFactsAndEntities) {
  tr_test::FakeGraph graph;
  graph.add_fact("The login form posts to /session");
  graph.add_fact("  The login form posts to /session ");
  graph.add_fact("Sessions last a day");
  for (int i = 0; i < 7; ++i) graph.add_node(fmt::format("Node {}", i), i == 0 ? "the login form" : "");
  settings("TR_AGENT_MEMORY_GRAPH=on\nGRAPHITI_MCP_URL=" + graph.url() + "\n");

  Json found = value("memory_search", {{"query", "login form"}, {"limit", 10}, {"entities", true}});
  EXPECT_FALSE(found.contains("graph")) << found.dump();
  EXPECT_EQ(found["facts"], Json({"The login form posts to /session", "Sessions last a day"}));
  ASSERT_EQ(found["entities"].size(), 5u);
  EXPECT_EQ(found["entities"][0], Json({{"name", "Node 0"}, {"summary", "the login form"}}));
  Json team = value("memory_search", {{"query", "login form"}, {"space", "team"}, {"limit", 3}});
  EXPECT_FALSE(team.contains("entities"));
  std::vector<Json> asked;
  for (const auto& c : graph.calls())
    if (c.tool == "search_memory_facts" || c.tool == "search_nodes") asked.push_back(c.arguments);
  EXPECT_EQ(asked, (std::vector<Json>{{{"group_ids", {"private", "team"}}, {"max_facts", 10}, {"query", "login form"}},
                                      {{"group_ids", {"private", "team"}}, {"max_nodes", 5}, {"query", "login form"}},
                                      {{"group_ids", {"team"}}, {"max_facts", 3}, {"query", "login form"}}}));

  Json recorded = value("memory_record", {{"text", "Sessions expire after a day"}});
  EXPECT_EQ(recorded["graph"], "added to the memory graph");
  EXPECT_THAT(graph.tools(), testing::Contains("add_memory"));
}

TEST_F(McpMemory, RecordNamesTheAgentThatRunsIt) {
  guard("TR_AGENT_ENGINE", "codex");
  guard("CLAUDE_CODE_SESSION_ID", "s-42");
  Json v = value("memory_record", {{"text", "Use the staging database for migrations"}});
  EXPECT_EQ(v["episode"]["agent"], "codex");
  EXPECT_EQ(ledger().get(v["episode"]["uuid"].get<std::string>())->agent, "codex");
  guard("TR_AGENT_ENGINE", "claude");
  EXPECT_FALSE(value("memory_record", {{"text", "Run migrations twice"}})["episode"].contains("agent"));
}

TEST_F(McpMemory, PriorWorkCountsUsesUnderTheLearningId) {
  EXPECT_EQ(value("prior_work", {{"query", "sqlite wal and busy timeout"}}),
            Json({{"note", "Nothing researched on this recently."}, {"research", Json::array()}}));
  {
    auto l = ledger();
    tr_memory::research::store(
        l, {research("r1", "How does SQLite WAL mode work?", "sqlite wal", {"https://sqlite.org/wal.html"}, 0),
            // Older than the first, so that it does not replace it.
            research("r2", "Which busy timeout suits a shared ledger file?", "busy timeout", {}, 2)});
  }
  guard("CLAUDE_CODE_SESSION_ID", "s-7");
  const struct {
    Json limit;
    std::size_t want;
  } limits[] = {{0, 1}, {1, 1}, {9, 2}, {"2", 2}, {nullptr, 2}};
  for (const auto& c : limits) {
    Json args = {{"query", "sqlite wal and busy timeout"}};
    if (!c.limit.is_null()) args["limit"] = c.limit;
    EXPECT_EQ(value("prior_work", args)["research"].size(), c.want) << c.limit.dump();
  }

  Json v = value("prior_work", {{"query", "sqlite wal and busy timeout"}, {"limit", 5}});
  EXPECT_EQ(v["note"], "Earlier findings: check they still hold before relying on them.");
  ASSERT_EQ(v["research"].size(), 2u);
  for (const auto& item : v["research"]) {
    EXPECT_EQ(item.size(), 8u) << item.dump();
    EXPECT_EQ(item["days_ago"], 0);
    EXPECT_EQ(item["similarity"], 1.0);
    EXPECT_EQ(item["source_url"].is_null(), item["sources"].empty());
  }

  // Every answer above counted one use per record, under the record's learning id.
  auto l = ledger();
  std::map<std::string, int> uses;
  for (const auto& e : learnlog::events_where(l, "1")) {
    const auto* served = std::get_if<learnlog::Served>(&e.body);
    if (!served || served->mode != "tool") continue;
    EXPECT_EQ(served->session, "s-7");
    ++uses[served->learning];
  }
  std::map<std::string, int> by_record;
  for (const auto& [id, state] : learnlog::states(l)) {
    if (const auto* r = state.learning().research()) by_record[r->id] = uses[id];
  }
  // Limits 0 and 1 give the better record only; 9, "2", none and 5 give both.
  EXPECT_EQ(by_record["r1"] + by_record["r2"], 2 + 4 * 2);
  EXPECT_GE(std::min(by_record["r1"], by_record["r2"]), 4);
  EXPECT_EQ(uses.size(), 2u);
}

TEST_F(McpMemory, NextTaskCarriesTheTasksLearningsFailedFirst) {
  add("The login form posts to the session endpoint", MemoryKind::worked);
  add("Tried a login form without a CSRF token", MemoryKind::failed, "the server rejects it");
  add("Logos are kept in assets", MemoryKind::note);
  auto goal = store().create_goal("Login", "", context_);
  tr_core::store::NewTask t;
  t.key = "t1";
  t.title = "Fix the login form";
  t.description = "the form does not post";
  store().insert_tasks(goal.id, {t});

  Json v = value("get_next_task");
  ASSERT_EQ(v["tasks"].size(), 1u);
  const auto learnings = v["learnings"].get<std::vector<std::string>>();
  ASSERT_GE(learnings.size(), 2u) << v.dump();
  ASSERT_LE(learnings.size(), 3u);
  EXPECT_EQ(learnings[0], "[failed] Tried a login form without a CSRF token. Why it failed: the server rejects it");
  EXPECT_THAT(learnings, testing::Contains("[worked] The login form posts to the session endpoint"));
}

TEST_F(McpMemory, NextTaskAnswersWithoutLearningsWhenTheMemoryCannotBeRead) {
  tr_test::write_file(memory_home(), "not a folder");
  auto goal = store().create_goal("Login", "", context_);
  tr_core::store::NewTask t;
  t.key = "t1";
  t.title = "Fix the login form";
  store().insert_tasks(goal.id, {t});
  Json v = value("get_next_task");
  EXPECT_EQ(v["tasks"].size(), 1u);
  EXPECT_EQ(v["learnings"], Json::array());
}

}  // namespace
