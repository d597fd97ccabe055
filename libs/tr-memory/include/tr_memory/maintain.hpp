#pragma once
// Small list rules of the memory upkeep.
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tr_memory::maintain {

// Weight descending (total order), equal weights by word ascending; stable.
void sort_keywords(std::vector<std::pair<std::string, double>>& keywords);

// The pairs whose two texts differ.
std::unordered_map<std::string, std::string> differing_pairs(std::map<std::string, std::string> pairs);

// The pairs, in order, whose text is in the set.
template <typename V>
std::vector<std::pair<std::string, V>> keep_listed(std::vector<std::pair<std::string, V>> pairs,
                                                   const std::unordered_set<std::string>& listed) {
  std::vector<std::pair<std::string, V>> out;
  for (auto& p : pairs)
    if (listed.contains(p.first)) out.push_back(std::move(p));
  return out;
}

}  // namespace tr_memory::maintain
