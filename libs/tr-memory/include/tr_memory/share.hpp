#pragma once
// Rules of the sharing plan, and the marks of learnings kept private.
#include <string>
#include <string_view>
#include <unordered_set>

#include "tr_memory/learnlog.hpp"

namespace tr_memory::share {

// Uuids of learning records that were superseded or retired.
std::unordered_set<std::string> dropped_episodes(learnlog::States states);

// "keep_private:" and the 64 lower-case hex digits of the SHA-256 of the
// text without its surrounding white space.
std::string keep_private_key(std::string_view text);

// Marks the text as one the user keeps private, so no sharing plan offers it.
void keep_private(ledger::Ledger& ledger, std::string_view text);

}  // namespace tr_memory::share
