#pragma once
// Rules of the sharing plan.
#include <string>
#include <unordered_set>

#include "tr_memory/learnlog.hpp"

namespace tr_memory::share {

// Uuids of learning records that were superseded or retired.
std::unordered_set<std::string> dropped_episodes(learnlog::States states);

}  // namespace tr_memory::share
