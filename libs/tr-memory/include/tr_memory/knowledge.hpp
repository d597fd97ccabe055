#pragma once
// Rules of the knowledge overview: states by learning uuid, use counts and
// the orders of its lists; the use rows that count how often learnings went out.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_memory/episode.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/research.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::knowledge {

using UseCounts = std::unordered_map<std::string, std::uint64_t>;

// Episode uuid -> its state, for the states of learning records; a later
// state (in id order) with the same uuid wins.
std::unordered_map<std::string, const learnlog::State*> states_by_uuid(const learnlog::States& states);

// Uuids of the set that were used at least once.
std::size_t used_count(const UseCounts& counts, const std::unordered_set<std::string>& uuids);
// Total uses of the uuids of the set.
std::uint64_t use_total(const UseCounts& counts, const std::unordered_set<std::string>& uuids);

// Most used first (never used last), then newest first; stable.
void sort_by_uses(std::vector<std::pair<Episode, std::string>>& items, const UseCounts& counts);
// Newest research first; stable.
void sort_research(std::vector<std::pair<research::Research, std::vector<float>>>& items);
// Key text descending; stable.
void sort_log_entries(std::vector<std::pair<std::string, nlohmann::json>>& entries);

// One "episode_uses" row per uuid, in order, all with the same time (whole
// seconds); `via` says how they were handed out ("recall", "failure-hint",
// "search"). The first failing insert throws; rows before it stay.
void record_uses(ledger::Ledger& ledger, std::span<const std::string> uuids, std::string_view via);

}  // namespace tr_memory::knowledge
