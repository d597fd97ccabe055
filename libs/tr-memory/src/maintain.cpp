#include "tr_memory/maintain.hpp"

#include <algorithm>

#include "tr_memory/order.hpp"

namespace tr_memory::maintain {

void sort_keywords(std::vector<std::pair<std::string, double>>& keywords) {
  std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) {
    auto c = order::total_cmp(a.second, b.second);
    if (c != 0) return c > 0;
    return a.first < b.first;
  });
}

std::unordered_map<std::string, std::string> differing_pairs(std::map<std::string, std::string> pairs) {
  std::unordered_map<std::string, std::string> out;
  for (auto& [a, b] : pairs)
    if (a != b) out.emplace(a, std::move(b));
  return out;
}

}  // namespace tr_memory::maintain
