#include "tr_memory/search.hpp"

#include <algorithm>

#include "tr_memory/order.hpp"

namespace tr_memory::search {

void sort_hits(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    auto c = order::total_cmp(a.score, b.score);
    if (c != 0) return c > 0;
    return a.episode.created_at > b.episode.created_at;
  });
}

void sort_similarities(std::vector<std::pair<std::string, float>>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return order::total_cmp(a.second, b.second) > 0; });
}

}  // namespace tr_memory::search
