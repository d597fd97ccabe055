/*
 * Reads the duplicate and stale marks of the ledger's episodes, ranks weighted keywords and drops
 * string pairs whose two sides are equal.
 */
#include "tr_memory/maintain.hpp"

#include <algorithm>

#include "tr_core/base/db.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/order.hpp"

namespace tr_memory::maintain {

std::unordered_map<std::string, Marks> meta(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    std::unordered_map<std::string, Marks> out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid, dup_of, stale FROM episode_meta");
    while (st.executeStep())
      out[st.getColumn(0).getString()] = {tr_core::db::text_or_none(st.getColumn(1)),
                                          tr_core::db::text_or_none(st.getColumn(2))};
    return out;
  });
}

// Heaviest first, equal weights by name. The total order keeps the comparison consistent even for
// NaN, which plain "<" would not.
void sort_keywords(std::vector<std::pair<std::string, double>>& keywords) {
  std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) {
    auto c = order::total_cmp(a.second, b.second);
    if (c != 0) return c > 0;
    return a.first < b.first;
  });
}

// Taking the map by value lets the second strings be moved out; the keys are const and get copied.
std::unordered_map<std::string, std::string> differing_pairs(std::map<std::string, std::string> pairs) {
  std::unordered_map<std::string, std::string> out;
  for (auto& [a, b] : pairs)
    if (a != b) out.emplace(a, std::move(b));
  return out;
}

}  // namespace tr_memory::maintain
