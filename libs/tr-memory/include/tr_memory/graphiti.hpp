#pragma once
// Episodes of the memory graph as its server lists them.
#include <string>
#include <vector>

namespace tr_memory::graphiti {

struct GraphEpisode {
  std::string uuid;
  std::string name;
  std::string created_at;  // empty when the server gives none
};

// created_at ascending, then uuid ascending (byte-wise); stable.
void sort_episodes(std::vector<GraphEpisode>& episodes);

}  // namespace tr_memory::graphiti
