#pragma once
// Small rules of the recall digest: repeated lines dropped, guidance first,
// research not placed twice.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tr_memory/episode.hpp"
#include "tr_memory/research.hpp"

namespace tr_memory::recall {

// The trimmed, non-empty lines that say nothing already kept or known.
std::vector<std::string> distinct_lines(std::vector<std::string> candidates, std::span<const std::string> known);

// Learnings whose text begins with "User guidance: " first; stable.
void guidance_first(std::vector<std::pair<Episode, bool>>& items);

// The hits whose learning id is in neither list.
std::vector<research::Hit> research_not_placed(std::vector<research::Hit> hits, std::span<const std::string> exclude,
                                               std::span<const std::string> placed);

}  // namespace tr_memory::recall
