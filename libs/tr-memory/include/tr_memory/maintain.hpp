#pragma once
// Small list rules of the memory upkeep.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::maintain {

// The upkeep marks of one learning: the learning it duplicates, and why it is stale.
struct Marks {
  std::optional<std::string> dup_of;
  std::optional<std::string> stale;
};

// The marks of every learning that has a row in "episode_meta", by uuid.
std::unordered_map<std::string, Marks> meta(const ledger::Ledger& ledger);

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
