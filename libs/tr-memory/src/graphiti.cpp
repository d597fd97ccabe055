#include "tr_memory/graphiti.hpp"

#include <algorithm>
#include <tuple>

namespace tr_memory::graphiti {

tr_core::Error unavailable() { return tr_core::Error("the memory graph is not part of this build yet"); }

Sent ingest_pending(const config::Config&, ledger::Ledger&) { throw unavailable(); }

void sort_episodes(std::vector<GraphEpisode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(), [](const GraphEpisode& a, const GraphEpisode& b) {
    return std::tie(a.created_at, a.uuid) < std::tie(b.created_at, b.uuid);
  });
}

}  // namespace tr_memory::graphiti
