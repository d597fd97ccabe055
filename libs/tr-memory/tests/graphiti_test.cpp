/*
 * Runs the graph client and the ingestion of learnings against a fake graph server, with a real
 * ledger in a temporary folder. The client tests compare recorded requests, replies and error
 * messages, and the choice of duplicates is tested on plain values. The ingestion tests follow an
 * episode from pending through attempted to done. Sending moves it only as far as attempted; a
 * later run has to find it in the graph by name before it counts as done.
 */
#include "tr_memory/graphiti.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_graph.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/version.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::config::Config;
using tr_memory::graphiti::GraphEpisode;
using tr_memory::graphiti::Graphiti;
using tr_memory::graphiti::IngestReport;
using tr_memory::ledger::Ingest;

constexpr std::chrono::milliseconds kTimeout{5000};

// emplace does not overwrite, so a switch or address that the caller already put in vars wins over
// the two set here. vars is taken by value, which leaves the caller's map unchanged.
Config graph_settings(const fs::path& home, const std::string& url, std::map<std::string, std::string> vars = {}) {
  vars.emplace("TR_AGENT_MEMORY_GRAPH", "on");
  vars.emplace("GRAPHITI_MCP_URL", url);
  return Config::from_vars(home, home / ".env", vars);
}

// Reads the state straight from the table. A uuid without a row gives "(none)", so a missing
// episode cannot be mistaken for one in a real state.
std::string ingest_state(tr_memory::ledger::Ledger& ledger, const std::string& uuid) {
  auto st = tr_core::db::prepare(ledger.db(), "SELECT ingest FROM episodes WHERE uuid = ?1");
  tr_core::db::bind_one(st, 1, uuid);
  return st.executeStep() ? st.getColumn(0).getString() : std::string("(none)");
}

// Moves the time of the last send so that a test can make an episode due, or not yet due, without
// waiting. It also forces the state to attempted, whatever it was before.
void set_sent_at(tr_memory::ledger::Ledger& ledger, const std::string& uuid, const std::string& at) {
  auto st =
      tr_core::db::prepare(ledger.db(), "UPDATE episodes SET ingest = 'attempted', ingest_at = ?2 WHERE uuid = ?1");
  tr_core::db::bind_one(st, 1, uuid);
  tr_core::db::bind_one(st, 2, at);
  st.exec();
}

// created_at is set by the caller because it reaches the graph as reference_time, which a test
// compares exactly.
Episode learning(Space space, Kind kind, std::string text, std::string created_at) {
  auto e = Episode::make("dana", space, kind, std::string("shop"), text);
  e.created_at = std::move(created_at);
  return e;
}

// ---- the protocol ----

TEST(GraphClient, HandshakeSendsTheProtocolAndKeepsTheServersSession) {
  // The same exchange must work whether the server answers with plain JSON or an event stream.
  // Each round has its own server, so the session count starts again at session-1.
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "event stream" : "json");
    tr_test::FakeGraph server;
    server.set_stream(stream);
    server.add_fact("The shop builds with ninja");
    auto graph = Graphiti::connect_with(server.url(), kTimeout);
    EXPECT_EQ(graph.session(), "session-1");
    const std::vector<std::string> groups = {"private", "team"};
    EXPECT_THAT(graph.search_facts("build", groups, 8), ElementsAre("The shop builds with ninja"));

    const auto calls = server.calls();
    // Connecting takes two requests, initialize and the initialized notification, and the search
    // is the third. The notification has no id because JSON-RPC gives it no answer, so the search
    // gets id 1 after the handshake's 0. Bodies are compared as text, with their keys in
    // alphabetical order.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(
        calls[0].body,
        fmt::format(R"({{"id":0,"jsonrpc":"2.0","method":"initialize","params":{{"capabilities":{{}},"clientInfo":)"
                    R"({{"name":"tallowreach-memory","version":"{}"}},"protocolVersion":"2025-06-18"}}}})",
                    tr_core::kVersion));
    // The first request can't name a session, since the server hands one out in its answer. The
    // later requests have to send that id back.
    EXPECT_EQ(calls[0].session, std::nullopt);
    EXPECT_EQ(calls[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(calls[2].body,
              R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"group_ids":["private",)"
              R"("team"],"max_facts":8,"query":"build"},"name":"search_memory_facts"}})");
    for (const auto& c : calls) {
      EXPECT_EQ(c.accept, "application/json, text/event-stream");
      EXPECT_EQ(c.protocol, "2025-06-18");
    }
    EXPECT_EQ(calls[1].session, "session-1");
    EXPECT_EQ(calls[2].session, "session-1");

    // A new connection starts without the old session and gets its own.
    auto again = Graphiti::connect_with(server.url(), kTimeout);
    // The first connection made three requests, so index 3 is the initialize of the second one.
    EXPECT_EQ(server.calls()[3].session, std::nullopt);
    EXPECT_EQ(again.session(), "session-2");
  }
}

TEST(GraphClient, ToolResultsInTheirForms) {
  struct Case {
    const char* what;
    json result;
    json value;  // null: the call fails
    std::string error;
  };
  // Structured content is taken as it is, minus a "result" wrapper. Text is parsed as JSON, and if
  // that fails it is wrapped as a message, which is empty when there is no content. A result
  // holding an error fails the call even without isError; an error given as text is quoted alone,
  // while an error object is shown as JSON.
  const std::vector<Case> cases = {
      {"structured result", {{"structuredContent", {{"result", {{"status", "ok"}}}}}}, {{"status", "ok"}}, ""},
      {"structured object", {{"structuredContent", {{"facts", json::array()}}}}, {{"facts", json::array()}}, ""},
      {"text that is JSON", {{"content", {{{"text", R"({"a":1})"}, {"type", "text"}}}}}, {{"a", 1}}, ""},
      {"text that is no JSON",
       {{"content", {{{"text", "all fine"}, {"type", "text"}}}}},
       {{"message", "all fine"}},
       ""},
      {"no content", json::object(), {{"message", ""}}, ""},
      {"error text",
       {{"structuredContent", {{"result", {{"error", "no database"}}}}}},
       nullptr,
       "get_status: no database"},
      {"isError with an error object",
       {{"isError", true}, {"structuredContent", {{"result", {{"error", {{"code", 7}}}}}}}},
       nullptr,
       R"(get_status: {"error":{"code":7}})"},
  };
  tr_test::FakeGraph server;
  auto graph = Graphiti::connect_with(server.url(), kTimeout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reply_with("get_status", c.result);
    if (c.value.is_null()) {
      EXPECT_EQ(tr_test::error_of([&] { graph.status(); }), c.error);
    } else {
      EXPECT_EQ(graph.status(), c.value);
    }
  }
}

TEST(GraphClient, ConnectionFailuresSaySoAndOnlyRetryWhatMayPass) {
  {
    tr_test::TempDir dir;
    // With no variables set the graph is at its default, off, so connect refuses before any server
    // is needed.
    auto off = Config::from_vars(dir.path(), dir / ".env", {});
    EXPECT_EQ(tr_test::error_of([&] { Graphiti::connect(off); }),
              "the memory graph is turned off (TR_AGENT_MEMORY_GRAPH=off)");
  }
  {
    // Nobody answers at this address, so both tries fail, and the message has to carry the second
    // error as well as the first.
    const std::string message = tr_test::error_of([&] { Graphiti::connect_with(tr_test::dead_graph_url(), kTimeout); });
    EXPECT_THAT(message, testing::StartsWith("graphiti handshake failed twice: graphiti unreachable: "));
    EXPECT_THAT(message, testing::HasSubstr("(first: graphiti unreachable: "));
  }
  {
    tr_test::FakeGraph server;
    // The server would refuse five times, but a single request arrives: a 401 is final and is not
    // tried again.
    server.fail("initialize", 401, 5);
    EXPECT_EQ(tr_test::error_of([&] { Graphiti::connect_with(server.url(), kTimeout); }),
              "graphiti: HTTP 401 Unauthorized: refused by the fake graph");
    EXPECT_EQ(server.requests(), 1);
  }
  {
    tr_test::FakeGraph server;
    server.fail("initialize", 503, 1);
    auto graph = Graphiti::connect_with(server.url(), kTimeout);
    EXPECT_EQ(graph.session(), "session-1");
    // The refused initialize, its repeat and the initialized notification make three. The refused
    // one opened no session, so the client still gets session-1.
    EXPECT_EQ(server.requests(), 3);
  }
}

// ---- duplicates ----

TEST(GraphDuplicates, AllButTheOldestOfOneLearningGo) {
  const std::string id = "0b5e4c1e-93a8-4f1b-9a55-2c8f1d4e6a10";
  // The fields are graph id, name and creation time. g1, g2 and g3 name one learning, as the uuid
  // is compared without regard to case; g1 is the oldest and stays although it is listed second.
  // g4 and g5 share a name but hold no uuid, so neither is a duplicate.
  const std::vector<GraphEpisode> episodes = {
      {"g2", "worked ep-" + id, "2026-03-02T00:00:00Z"},
      {"g1", "worked ep-" + id, "2026-03-01T00:00:00Z"},
      {"g3", "worked ep-0B5E4C1E-93A8-4F1B-9A55-2C8F1D4E6A10", "2026-03-03T00:00:00Z"},
      {"g4", "note ep-not-a-uuid", "2026-03-01T00:00:00Z"},
      {"g5", "note ep-not-a-uuid", "2026-03-02T00:00:00Z"},
      {"g6", "decision ep-1f0c8a7e-2b3d-4c5e-8f9a-0b1c2d3e4f5a", "2026-03-01T00:00:00Z"},
  };
  std::vector<std::string> gone;
  for (const auto& e : tr_memory::graphiti::duplicates(episodes)) gone.push_back(e.uuid);
  EXPECT_THAT(gone, testing::UnorderedElementsAre("g2", "g3"));
  // An "ep-" that no uuid follows must not hide a later one that has it.
  EXPECT_EQ(GraphEpisode({"g", "worked ep-x ep-" + id, ""}).ledger_uuid(), id);
  EXPECT_EQ(GraphEpisode({"g", "note ep-not-a-uuid", ""}).ledger_uuid(), std::nullopt);
}

// ---- ingestion ----

struct Ingestion : testing::Test {
  // The order of these members matters: settings needs the folder and the server's address, and
  // ledger needs the path from settings. Members are built in the order declared, so moving one up
  // would read another before it exists.
  tr_test::TempDir dir;
  tr_test::FakeGraph server;
  Config settings = graph_settings(dir / "memory", server.url());
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());

  // Puts a learning in the ledger without contacting the graph, and returns the episode so that a
  // test can look up its uuid later.
  Episode add(Space space, Kind kind, std::string text, std::string created_at) {
    auto e = learning(space, kind, std::move(text), std::move(created_at));
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }
  // Counts every add_memory request that reached the server, refused ones included. For what the
  // graph really kept, use server.stored().
  std::vector<std::string> added_names() const {
    std::vector<std::string> names;
    for (const auto& c : server.calls())
      if (c.tool == "add_memory") names.push_back(c.arguments["name"]);
    return names;
  }
};

TEST_F(Ingestion, EachLearningIsSentOnceAndConfirmedByName) {
  const auto a = add(Space::private_, Kind::worked, "Run the shop's tests with ctest", "2026-03-01T09:00:00Z");
  const auto b = add(Space::team, Kind::failed, "The shop's cache breaks on NFS", "2026-03-02T09:00:00Z");

  // The four numbers of a report are episodes sent, episodes confirmed as stored, episodes still
  // waiting, and duplicates removed.
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{2, 0, 0, 0}));
  EXPECT_EQ(ingest_state(ledger, a.uuid), "attempted");
  EXPECT_EQ(ingest_state(ledger, b.uuid), "attempted");
  const auto calls = server.calls();
  std::vector<json> sent;
  for (const auto& c : calls)
    if (c.tool == "add_memory") sent.push_back(c.arguments);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"episode_body", a.graph_body()},
                           {"group_id", "private"},
                           {"name", "worked ep-" + a.uuid},
                           {"reference_time", "2026-03-01T09:00:00Z"},
                           {"source", "text"},
                           {"source_description", "tallowreach private learning (worked)"}}));
  EXPECT_EQ(sent[1]["group_id"], "team");
  EXPECT_EQ(sent[1]["source_description"], "tallowreach team learning (failed)");

  // The next runs find both stored and send nothing again.
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{0, 2, 0, 0}));
  EXPECT_EQ(ingest_state(ledger, a.uuid), "done");
  EXPECT_EQ(ingest_state(ledger, b.uuid), "done");
  // Once done, an episode leaves the queue, so a third run reports zeros and the number of sends
  // stays at two.
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{0, 0, 0, 0}));
  EXPECT_EQ(added_names().size(), 2u);
  EXPECT_EQ(server.stored().size(), 2u);
}

TEST_F(Ingestion, AnEpisodeTheGraphNeverStoredIsSentAgainOnceItIsDue) {
  // The server accepts the episode but does not keep it, so no later run can confirm it by name.
  server.set_store(false);
  const auto a = add(Space::private_, Kind::note, "The shop deploys on Fridays", "2026-03-01T09:00:00Z");
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{1, 0, 0, 0}));
  // The episode was sent a moment ago. It is neither found nor due, so it is counted as waiting
  // and not sent twice.
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{0, 0, 1, 0}));

  struct Case {
    const char* sent_at;
    IngestReport report;
  };
  const Case cases[] = {
      {"2020-01-01T00:00:00Z", {1, 0, 0, 0}},  // long ago: due
      {"yesterday", {1, 0, 0, 0}},             // unreadable: due
      {"2200-01-01T00:00:00Z", {0, 0, 1, 0}},  // in the future: waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent_at);
    // Each case needs a fresh time, because a send in the case before has stamped the episode with
    // the present one.
    set_sent_at(ledger, a.uuid, c.sent_at);
    EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), c.report);
  }
  // Three sends in all: the first run and the two cases that were due. The waiting ones added
  // none.
  EXPECT_EQ(added_names(), std::vector<std::string>(3, "note ep-" + a.uuid));
}

TEST_F(Ingestion, AFailedSendStopsTheRunAndKeepsTheLearningQueued) {
  const auto a = add(Space::private_, Kind::worked, "Lint with ruff", "2026-03-01T09:00:00Z");
  const auto b = add(Space::private_, Kind::worked, "Format with black", "2026-03-02T09:00:00Z");
  // Two failures use up the first try and its single repeat, which is why the message quotes both.
  server.fail("add_memory", 500, 2);
  const std::string message = tr_test::error_of([&] { tr_memory::graphiti::ingest_pending(settings, ledger); });
  EXPECT_EQ(message,
            "sent 0 of 2: graphiti add_memory failed twice: graphiti: HTTP 500 Internal Server Error: refused by the "
            "fake graph (first: graphiti: HTTP 500 Internal Server Error: refused by the fake graph)");
  // The state changes before the outcome is known: a is attempted although its send failed, while
  // b was never reached and is still pending. Both remain in the queue.
  EXPECT_EQ(ingest_state(ledger, a.uuid), "attempted");
  EXPECT_EQ(ingest_state(ledger, b.uuid), "pending");
  EXPECT_EQ(ledger.to_ingest().size(), 2u);

  // A refusal is not retried.
  server.fail("add_memory", 400, 1);
  // The failed try has just stamped a, so without an older time the run would leave it waiting and
  // go on to b.
  set_sent_at(ledger, a.uuid, "2020-01-01T00:00:00Z");
  EXPECT_THAT(tr_test::error_of([&] { tr_memory::graphiti::ingest_pending(settings, ledger); }),
              testing::StartsWith("sent 0 of 2: graphiti: HTTP 400 Bad Request"));
  // Two requests from the 500 run and one from the 400 run. Each run stopped at a, so b has not
  // been sent yet.
  EXPECT_EQ(added_names().size(), 3u);

  // The graph back: both go.
  set_sent_at(ledger, a.uuid, "2020-01-01T00:00:00Z");
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{2, 0, 0, 0}));
}

TEST_F(Ingestion, WithNothingPendingDuplicatesAreStillRemoved) {
  const std::string id = "0b5e4c1e-93a8-4f1b-9a55-2c8f1d4e6a10";
  server.add_stored({"old", "worked ep-" + id, "2026-03-01T00:00:00Z", "team", ""});
  server.add_stored({"new", "worked ep-" + id, "2026-03-04T00:00:00Z", "team", ""});
  // The same name in another group is no duplicate. Only "new" is removed, being the younger of
  // the two in team, and the private copy stays.
  server.add_stored({"other", "worked ep-" + id, "2026-03-04T00:00:00Z", "private", ""});
  EXPECT_EQ(tr_memory::graphiti::ingest_pending(settings, ledger), (IngestReport{0, 0, 0, 1}));
  std::vector<std::string> left;
  for (const auto& s : server.stored()) left.push_back(s.uuid);
  EXPECT_THAT(left, ElementsAre("old", "other"));
}

TEST_F(Ingestion, AnUnreachableGraphLeavesEverythingPending) {
  const auto a = add(Space::private_, Kind::worked, "Lint with ruff", "2026-03-01T09:00:00Z");
  // Only the address differs from the fixture's settings; the run still works on the same ledger.
  auto offline = graph_settings(dir / "memory", tr_test::dead_graph_url());
  EXPECT_THAT(tr_test::error_of([&] { tr_memory::graphiti::ingest_pending(offline, ledger); }),
              testing::StartsWith("graphiti handshake failed twice: graphiti unreachable"));
  // The handshake comes before any episode is marked. The learning stays pending, not attempted,
  // so it does not have to wait until it is due again.
  EXPECT_EQ(ingest_state(ledger, a.uuid), "pending");
}

}  // namespace
