// The session-start recall digest on a ledger of 500 learnings of one project
// and 20 research records, with the memory graph feature on and a graph server
// that takes every request and never answers (the cached facts are read). The
// counter budget_ms is the recall budget the digest must stay within.
//
//   recall_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_graph.hpp"
#include "test_model.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace recall = tr_memory::recall;

// Prepares a whole memory home in a temporary folder, then times nothing but the building of the
// digest. Learnings and research records go into the ledger, are indexed together, and a file of
// cached facts is written where the digest will look for it. The project and session names given
// to the setup and to the digest call must stay the same, or the prepared data would not be found.
constexpr int kLearnings = 500;
constexpr int kResearch = 20;

// sentence() and the research records take indexes modulo 16, so the list must keep at least 16
// entries.
const char* const kWords[] = {"build", "ctest", "ninja",  "cmake", "lockfile", "cache",  "preset", "linker",
                              "clang", "test",  "deploy", "shell", "docker",   "python", "format", "review"};

// The divisors make the four words change at different speeds, and the number at the end keeps
// every text distinct. For i = 20 the words are lockfile, ctest, ninja and preset.
std::string sentence(int i) {
  return fmt::format("When the {} step fails, run the {} target with the {} preset and check the {} output ({})",
                     kWords[i % 16], kWords[(i / 16) % 16], kWords[(i / 7) % 16], kWords[(i / 3) % 16], i);
}

// Google Benchmark may call this several times while it settles the iteration count; each call
// builds its own folder and ledger.
void BM_SessionStartGraphOffline(benchmark::State& state) {
  tr_test::use_test_model();
  tr_test::TempDir dir;
  tr_test::EnvGuard home("TALLOWREACH_HOME", (dir / "home").string());
  tr_test::FakeGraph graph;
  graph.hang(true);
  auto config =
      tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "memory.env",
                                           {{"TR_AGENT_MEMORY_GRAPH", "on"}, {"GRAPHITI_MCP_URL", graph.url()}});
  auto ledger = tr_memory::ledger::Ledger::open(config.ledger_path());
  for (int i = 0; i < kLearnings; ++i) {
    auto e = tr_memory::Episode::make("dev", tr_memory::Space::private_, tr_memory::Kind::worked, std::string("proj"),
                                      sentence(i));
    tr_memory::learnlog::insert(ledger, e, false);
  }
  std::vector<tr_memory::research::Research> records;
  for (int i = 0; i < kResearch; ++i) {
    tr_memory::research::Research r;
    r.id = fmt::format("s0:{}", i);
    r.session = "s0";
    r.project = "proj";
    r.question = fmt::format("How does the {} step treat the {}?", kWords[i % 16], kWords[(i + 5) % 16]);
    r.queries = {fmt::format("{} {}", kWords[i % 16], kWords[(i + 5) % 16])};
    r.sources = {"https://example.invalid/docs"};
    r.conclusion = sentence(i) + ". " + sentence(i + 1);
    r.created_at = tr_core::time::format_store(tr_memory::research::now());
    records.push_back(std::move(r));
  }
  tr_memory::research::store(ledger, records);
  // Done after both kinds of record are stored and before the loop, so that the indexing is not
  // timed.
  tr_memory::search::index_pending(ledger);
  {
    auto cache = recall::cache_path(config, "proj", "session");
    // ofstream does not create missing folders. The block closes the file, and so flushes it,
    // before the first digest reads it.
    std::filesystem::create_directories(cache.parent_path());
    std::ofstream out(cache);
    out << "Facts from the memory graph:\n";
    // Numbers from 1000 up keep these facts different from the learnings, which end at 499.
    for (int i = 0; i < 8; ++i) out << "- " << sentence(1000 + i) << "\n";
  }
  const std::string query = "proj: how to build, test and work in this project; what worked and what failed";
  for (auto _ : state) {
    auto d = recall::digest_for(config, ledger, "proj", query, "session", {}, std::string("s1"));
    benchmark::DoNotOptimize(d.text);
  }
  // Reported beside the time for comparison; going over it does not fail the run.
  state.counters["budget_ms"] = static_cast<double>(config.recall_budget.count());
}
BENCHMARK(BM_SessionStartGraphOffline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
