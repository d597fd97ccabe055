/*
 * Rates a learning from 0 to 3 by sorting a copy of its timestamped grades, then testing the
 * latest grade, any recent wrong one and the closing run of correct ones, in that order.
 */
#include "learnlog/trust_levels.hpp"

#include <algorithm>

#include "tr_core/base/time.hpp"

namespace tr_memory::trust_levels {

std::uint8_t level(const std::vector<std::pair<std::string, learnlog::Grade>>& grades, learnlog::Time now) {
  using learnlog::Grade;
  if (grades.empty()) return 1;
  auto sorted = grades;
  // Grades with equal timestamps keep their given order, so the one passed in last counts as the
  // latest.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (sorted.back().second == Grade::wrong) return 0;
  for (const auto& [at, grade] : sorted) {
    if (grade != Grade::wrong) continue;
    auto t = tr_core::time::parse_memory(at);
    if (!t) return 1;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
    if (secs < 1209600) return 1;  // 14 days; later times count as recent
  }
  std::size_t run = 0;
  for (auto it = sorted.rbegin(); it != sorted.rend() && it->second == Grade::correct; ++it) ++run;
  if (run > 5) return 3;
  if (run >= 3) return 2;
  return 1;
}

}  // namespace tr_memory::trust_levels
