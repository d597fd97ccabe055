#pragma once
// Trust levels of learnings from their grades.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tr_memory/learnlog.hpp"

namespace tr_memory::trust_levels {

// 0: latest grade wrong; 1: no grades, a recent wrong grade or fewer than three
// correct grades at the end; 2: three to five; 3: six or more.
std::uint8_t level(const std::vector<std::pair<std::string, learnlog::Grade>>& grades,
                   learnlog::Time now = research::now());

}  // namespace tr_memory::trust_levels
