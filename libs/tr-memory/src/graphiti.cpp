#include "tr_memory/graphiti.hpp"

#include <algorithm>
#include <tuple>

namespace tr_memory::graphiti {

void sort_episodes(std::vector<GraphEpisode>& episodes) {
  std::stable_sort(episodes.begin(), episodes.end(), [](const GraphEpisode& a, const GraphEpisode& b) {
    return std::tie(a.created_at, a.uuid) < std::tie(b.created_at, b.uuid);
  });
}

}  // namespace tr_memory::graphiti
