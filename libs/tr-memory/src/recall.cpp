/*
 * Filters the lists a memory digest is built from: it drops repeated or already placed entries and
 * moves user guidance to the front. The functions share no state, and what they keep stays in its
 * incoming order.
 */
#include "tr_memory/recall.hpp"

#include <algorithm>

#include "tr_core/base/text.hpp"
#include "tr_memory/writeback.hpp"

namespace tr_memory::recall {

std::vector<std::string> distinct_lines(std::vector<std::string> candidates, std::span<const std::string> known) {
  std::vector<std::string> kept;
  for (auto& line : candidates) {
    std::string_view t = tr_core::text::trim_unicode(line);
    if (t.empty()) continue;
    bool repeat = false;
    // Checking kept as well as known also removes repeats inside the batch, so the first of
    // several matching lines wins.
    for (const auto& k : kept)
      if (writeback::same_text(t, k)) {
        repeat = true;
        break;
      }
    if (!repeat)
      for (const auto& k : known)
        if (writeback::same_text(t, k)) {
          repeat = true;
          break;
        }
    if (!repeat) kept.emplace_back(t);
  }
  return kept;
}

void guidance_first(std::vector<std::pair<Episode, bool>>& items) {
  // The comparison is true just for guidance against other text, so the stable sort turns a, G1,
  // b, G2 into G1, G2, a, b.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    bool ga = a.first.text.starts_with("User guidance: "), gb = b.first.text.starts_with("User guidance: ");
    return ga && !gb;
  });
}

std::vector<research::Hit> research_not_placed(std::vector<research::Hit> hits, std::span<const std::string> exclude,
                                               std::span<const std::string> placed) {
  std::vector<research::Hit> out;
  for (auto& h : hits) {
    bool found = std::find(exclude.begin(), exclude.end(), h.research.learning) != exclude.end() ||
                 std::find(placed.begin(), placed.end(), h.research.learning) != placed.end();
    if (!found) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace tr_memory::recall
