#pragma once
// A memory home's ledger filled with generated learnings of 24 projects and every kind,
// as the memory benchmarks use it.
#include <filesystem>
#include <string>

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace bench_learnings {

inline constexpr int kProjects = 24;

inline const char* const kTools[] = {"cmake", "ctest",  "ninja", "clang-tidy", "docker", "pytest", "cargo", "npm",
                                     "git",   "poetry", "make",  "gradle",     "helm",   "psql",   "redis", "nginx"};
inline const char* const kThings[] = {"lockfile",   "cache folder", "preset",      "linker flags", "fixtures",
                                      "migrations", "env file",     "CI matrix",   "base image",   "schema",
                                      "test data",  "build folder", "proxy",       "certificate",  "seed script",
                                      "pool size",  "timeout",      "feature flag"};
inline const char* const kOutcomes[] = {"fails with a missing symbol",  "hangs until the timeout",
                                        "passes only on a clean tree",  "needs the network",
                                        "is much faster with ccache",   "breaks the incremental build",
                                        "must run before the server",   "leaves stale files behind",
                                        "gives wrong totals on Monday", "works when run twice"};
inline const tr_memory::Kind kKinds[] = {tr_memory::Kind::worked,      tr_memory::Kind::worked, tr_memory::Kind::failed,
                                         tr_memory::Kind::decision,    tr_memory::Kind::note,   tr_memory::Kind::note,
                                         tr_memory::Kind::environment, tr_memory::Kind::failed};

inline std::string project_of(int i) {
  return i % 10 == 0 ? std::string("shopfront") : fmt::format("service-{}", i % kProjects);
}

inline std::string learning(int i) {
  const char* tool = kTools[(i * 7) % 16];
  const char* thing = kThings[(i / 3) % 18];
  const char* outcome = kOutcomes[(i / 5) % 10];
  switch (i % 4) {
    case 0:
      return fmt::format("Running {} with the {} changed {}; run it from the repository root ({}).", tool, thing,
                         outcome, i);
    case 1:
      return fmt::format("The {} step {} unless the {} is regenerated first; {} has a flag for it ({}).", tool, outcome,
                         thing, kTools[(i / 16) % 16], i);
    case 2:
      return fmt::format("We keep the {} out of version control because {} {} (decided in review {}).", thing, tool,
                         outcome, i);
    default:
      return fmt::format("On this machine {} {} when the {} is shared with {}; give each job its own ({}).", tool,
                         outcome, thing, kTools[(i / 11) % 16], i);
  }
}

// `count` learnings in the ledger of the memory home `memory`.
inline void fill_ledger(const std::filesystem::path& memory, int count) {
  auto ledger = tr_memory::ledger::Ledger::open(memory / "ledger.db");
  SQLite::Transaction tx(ledger.db());
  for (int i = 0; i < count; ++i) {
    const bool team = i % 5 == 3;
    const std::string author = team ? (i % 2 == 0 ? "ana" : "bo") : "me";
    const std::string text = i % 97 == 0
                                 ? fmt::format("User guidance: Always run {} before you push ({}).", kTools[i % 16], i)
                                 : learning(i);
    auto e = tr_memory::Episode::make(author, team ? tr_memory::Space::team : tr_memory::Space::private_, kKinds[i % 8],
                                      project_of(i), text);
    tr_memory::learnlog::insert(ledger, e, team);
  }
  tx.commit();
}

}  // namespace bench_learnings
