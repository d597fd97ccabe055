#pragma once
// Episodes of the memory graph as its server lists them, and sending the
// learnings that wait for the graph.
#include <cstdint>
#include <string>
#include <vector>

#include "tr_core/base/error.hpp"

namespace tr_memory::config {
struct Config;
}
namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::graphiti {

// What one sending round did.
struct Sent {
  std::uint64_t sent = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t extracting = 0;
};

// Why the graph cannot be reached: this build has no memory graph yet.
tr_core::Error unavailable();

// Sends the learnings waiting for the graph. Without a memory graph it fails
// with unavailable() and the learnings stay queued.
Sent ingest_pending(const config::Config& settings, ledger::Ledger& ledger);

struct GraphEpisode {
  std::string uuid;
  std::string name;
  std::string created_at;  // empty when the server gives none
};

// created_at ascending, then uuid ascending (byte-wise); stable.
void sort_episodes(std::vector<GraphEpisode>& episodes);

}  // namespace tr_memory::graphiti
