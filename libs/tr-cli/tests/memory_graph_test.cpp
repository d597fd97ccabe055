// `tr memory status|graph|record` against a fake graph server, through the real
// executable with a fresh home folder, memory home and HOME.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_graph.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::StartsWith;

// Runs the real executable's memory commands and checks their printed lines, their exit status and
// what a fake graph server saw of them. The fixture's tr() points every home at a temporary folder
// and the graph's address at graph_, then lays the test's own settings over that. Tests prepare
// state in the ledger file or in graph_, run a command and compare its output split into lines.
// The graph counts as off unless a test sets TR_AGENT_MEMORY_GRAPH to on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MemoryGraph : public ::testing::Test {
 protected:
  // Only the folder for HOME is made up front; the first command of a test may meet a memory home
  // that does not exist yet.
  MemoryGraph() { fs::create_directories(tmp_ / "home"); }

  fs::path memory_home() const { return tmp_ / "memory"; }
  fs::path env_file() const { return memory_home() / ".env"; }

  tr_test::RunResult tr(std::vector<std::string> args, const std::map<std::string, std::string>& settings = {}) const {
    tr_test::RunOptions opts;
    opts.env["TALLOWREACH_HOME"] = (tmp_ / "tr-home").string();
    opts.env["TR_MEMORY_HOME"] = memory_home().string();
    opts.env["HOME"] = (tmp_ / "home").string();
    // These names are cleared so that the settings of the shell running the tests cannot change
    // the output. A setting the commands newly read from the environment belongs in this list too.
    for (const char* v : {"EG_MEMORY_HOME", "TR_MEMORY_ENV", "EG_MEMORY_ENV", "TR_AGENT_MEMORY_GRAPH",
                          "EG_AGENT_MEMORY_GRAPH", "TR_TEAM_ID", "TR_MEMORY_WORKER_URL", "TR_MEMORY_TOKEN",
                          "LLM_API_KEY", "LLM_PROVIDER", "LLM_MODEL", "GRAPHITI_MCP_URL", "GRAPHITI_MCP_PORT"})
      opts.env[v] = std::nullopt;
    opts.env["TR_USER_ID"] = "dana";
    // Must follow the loop above, which clears this same variable.
    opts.env["GRAPHITI_MCP_URL"] = graph_.url();
    // Applied last, so a test's settings win over the defaults, as when one replaces the graph's
    // address with a dead one.
    for (const auto& [k, v] : settings) opts.env[k] = v;
    opts.cwd = tmp_.path();
    // args is the function's own copy, so tr({"status"}) runs `memory status` without changing
    // anything of the caller's.
    args.insert(args.begin(), "memory");
    return tr_test::run_tr(args, opts);
  }

  // The status lines around the stack's table, which depends on the machine's Docker.
  static std::vector<std::string> status_lines(const std::string& out) {
    auto lines = lines_of(out);
    // Output too short to hold the expected parts is returned whole, so the matcher shows what was
    // printed and the offsets of 4 below stay in range.
    if (lines.size() < 6) return lines;
    // Keeps the settings, user, sync and LLM lines and drops everything up to the line starting
    // with "Graph:". That line therefore ends up at index 4 of the result.
    std::vector<std::string> kept(lines.begin(), lines.begin() + 4);
    // If no such line exists the search gives the end, nothing is appended, and the caller
    // compares just the first four lines.
    auto graph =
        std::find_if(lines.begin() + 4, lines.end(), [](const std::string& l) { return l.starts_with("Graph:"); });
    kept.insert(kept.end(), graph, lines.end());
    return kept;
  }

  tr_test::TempDir tmp_;
  tr_test::FakeGraph graph_;
};

TEST_F(MemoryGraph, StatusWithTheGraphOffTalksToNoGraphAndSaysTheKeyIsNotSet) {
  const auto run = tr({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(status_lines(run.out),
              ElementsAre("Settings:  " + env_file().string(), "User:      dana  Team: (none)",
                          "Sync:      off (set TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)",
                          "LLM:       anthropic / claude-haiku-5-5",
                          "Graph:     turned off (`tr agent on memory_graph`); learnings stay in the ledger",
                          "Ledger:    0 private, 0 team episodes; 0 batch(es) queued; 0 awaiting graph; 0 session(s) "
                          "awaiting write-back",
                          "Not set:   LLM_API_KEY in " + env_file().string() +
                              " (the memory graph's server and summaries through the API need it)"));
  EXPECT_EQ(run.err, "");
  // The address leads to a working fake server, so zero requests comes from the setting and not
  // from a failed connection.
  EXPECT_EQ(graph_.requests(), 0);
}

TEST_F(MemoryGraph, StatusAsksTheGraphAndCountsWhatAwaitsIt) {
  const std::map<std::string, std::string> on = {{"TR_AGENT_MEMORY_GRAPH", "on"},
                                                 {"TR_TEAM_ID", "core"},
                                                 {"TR_MEMORY_WORKER_URL", "https://memory.example.test"},
                                                 {"TR_MEMORY_TOKEN", "t0k3n"},
                                                 {"LLM_API_KEY", "sk-test"},
                                                 {"LLM_MODEL", "haiku-x"}};
  {
    // The enclosing block closes the ledger before the executable opens the same file.
    auto ledger = tr_memory::ledger::Ledger::open(memory_home() / "ledger.db");
    // Written straight to the ledger and never sent, so this one episode is counted twice in the
    // status: as 1 private and as 1 awaiting graph.
    tr_memory::learnlog::insert(ledger,
                                tr_memory::Episode::make("dana", tr_memory::Space::private_, tr_memory::Kind::worked,
                                                         std::nullopt, "Use uv to install"),
                                false);
  }
  const auto run = tr({"status"}, on);
  EXPECT_EQ(run.status, 0) << run.err;
  // With LLM_API_KEY set there is no "Not set:" line, and the ledger's counts come last.
  EXPECT_THAT(status_lines(run.out),
              ElementsAre("Settings:  " + env_file().string(), "User:      dana  Team: core",
                          "Sync:      https://memory.example.test", "LLM:       anthropic / haiku-x",
                          "Graph:     Graphiti MCP server is running",
                          "Ledger:    1 private, 0 team episodes; 0 batch(es) queued; 1 awaiting graph; 0 session(s) "
                          "awaiting write-back"));
  // The status only asks the graph how it is; the episode that awaits it is not sent along the
  // way.
  EXPECT_THAT(graph_.tools(), ElementsAre("get_status"));

  auto offline = on;
  // Everything else stays as in the run above, so the changed graph line comes from the address
  // alone.
  offline["GRAPHITI_MCP_URL"] = tr_test::dead_graph_url();
  const auto down = tr({"status"}, offline);
  // An unreachable graph is something status reports, not a failure of the command.
  EXPECT_EQ(down.status, 0) << down.err;
  // Only the beginning is compared, since the text after the last colon gives the cause of the
  // failed connection.
  EXPECT_THAT(status_lines(down.out)[4],
              StartsWith("Graph:     offline (graphiti handshake failed twice: graphiti unreachable: "));
}

// Duplicates are counted by the id inside the episode's name, not by the graph's own key. g1 and
// g3 have different keys but the same ep- id, so the three team episodes give 1 duplicate, and
// both are still listed.
TEST_F(MemoryGraph, GraphListsTheGroupsEpisodesAndCountsRepeatedIds) {
  const std::string id = "0b5e4c1e-93a8-4f1b-9a55-2c8f1d4e6a10";
  graph_.add_stored({"g1", "worked ep-" + id, "2026-03-01T00:00:00Z", "team", ""});
  graph_.add_stored({"g2", "note ep-1f0c8a7e-2b3d-4c5e-8f9a-0b1c2d3e4f5a", "2026-03-01T00:00:00Z", "team", ""});
  graph_.add_stored({"g3", "worked ep-" + id, "2026-03-02T00:00:00Z", "team", ""});
  // A name without an id is listed and counted as an episode but adds nothing to the duplicates.
  // It is in the private group, so the default listing, which shows the team group, leaves it out.
  graph_.add_stored({"g4", "a name without an id", "2026-03-02T00:00:00Z", "private", ""});
  const std::map<std::string, std::string> on = {{"TR_AGENT_MEMORY_GRAPH", "on"}};

  const auto team = tr({"graph"}, on);
  ASSERT_EQ(team.status, 0) << team.err;
  EXPECT_THAT(lines_of(team.out),
              ElementsAre("worked ep-" + id, "note ep-1f0c8a7e-2b3d-4c5e-8f9a-0b1c2d3e4f5a", "worked ep-" + id,
                          "3 episode(s) in graph group `team`, 1 duplicate UUID(s)"));
  const auto own = tr({"graph", "--space", "private"}, on);
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_THAT(lines_of(own.out),
              ElementsAre("a name without an id", "1 episode(s) in graph group `private`, 0 duplicate UUID(s)"));

  // Unlike status, graph fails when it cannot reach the graph.
  const auto off = tr({"graph"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "Error: the memory graph is turned off (TR_AGENT_MEMORY_GRAPH=off)\n");
}

TEST_F(MemoryGraph, RecordSendsTheLearningToTheGraph) {
  const std::map<std::string, std::string> on = {{"TR_AGENT_MEMORY_GRAPH", "on"}};
  const auto first = tr({"record", "Run the linter before pushing", "--kind", "worked"}, on);
  ASSERT_EQ(first.status, 0) << first.err;
  // Only the last line is compared; what record prints before it is left open.
  EXPECT_EQ(lines_of(first.out).back(), "Sent 1 episode(s) to the graph (0 confirmed, 0 extracting).");
  graph_.set_store(false);
  const auto second = tr({"record", "Tag releases from main only", "--kind", "decision"}, on);
  ASSERT_EQ(second.status, 0) << second.err;
  // Each run sends its own new learning. The 1 confirmed here is the learning of the first run,
  // which was sent then with 0 confirmed.
  EXPECT_EQ(lines_of(second.out).back(), "Sent 1 episode(s) to the graph (1 confirmed, 0 extracting).");
  std::vector<std::string> names;
  // The log of calls holds other tools too, so it is narrowed to the sends before they are
  // counted.
  for (const auto& c : graph_.calls())
    if (c.tool == "add_memory") names.push_back(c.arguments["name"]);
  // Has to stop the test on a mismatch, because the next lines index the list.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], StartsWith("worked ep-"));
  EXPECT_THAT(names[1], StartsWith("decision ep-"));

  graph_.fail("add_memory", 403, 1);
  const auto refused = tr({"record", "Keep the changelog by hand", "--kind", "decision"}, on);
  // A refusal by the graph does not fail the command, since the learning is already kept for a
  // later sync.
  ASSERT_EQ(refused.status, 0) << refused.err;
  // The 2 are the new learning and the one from the second run, which was sent but never confirmed
  // after set_store(false).
  EXPECT_EQ(lines_of(refused.out).back(),
            "Graph offline; queued for the next sync (sent 0 of 2: graphiti: HTTP 403 Forbidden: refused by the fake "
            "graph).");
}

}  // namespace
