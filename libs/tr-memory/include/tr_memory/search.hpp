#pragma once
// Results of the local learning search and their orders.
#include <string>
#include <utility>
#include <vector>

#include "tr_memory/episode.hpp"

namespace tr_memory::search {

struct Hit {
  Episode episode;
  float score = 0;
};

// Score descending (total order), then created_at descending; stable.
void sort_hits(std::vector<Hit>& hits);

// (uuid, cosine similarity) by similarity descending (total order); stable.
void sort_similarities(std::vector<std::pair<std::string, float>>& ranked);

}  // namespace tr_memory::search
