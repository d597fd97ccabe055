#pragma once
// The knowledge overview of the memory page: counts, growth, the graph of
// projects, topics, learnings and research, the most used learnings and how far
// they can be trusted; and the use rows that count how often learnings went out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_memory::ledger {
class Ledger;
}
namespace tr_memory::config {
struct Config;
}

namespace tr_memory::knowledge {

using Time = research::Time;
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

// The text's words (split at Unicode white space) joined by one blank; past 80
// characters cut to 80 with "…" appended.
std::string label(std::string_view text);

// The Monday (UTC) of the week holding the time.
std::chrono::sys_days monday_of(Time t);

// One row {"added", "total", "week"} per week number w from `from` up to, not
// including, `to`: the week of the Monday first_monday + 7w days, how many of
// the times fall in it, and `total` after adding them (`total` keeps rising).
std::vector<nlohmann::json> weekly_growth(std::chrono::sys_days first_monday, int from, int to,
                                          std::span<const Time> created, std::uint64_t& total);

// The trust, grade, correction, guidance, procedure and refused-share sections.
struct Quality {
  std::vector<nlohmann::json> corrections;  // at most 12, newest first
  std::vector<nlohmann::json> procedures;   // at most 12, in list order
  nlohmann::json trust;                     // {"learnings": [4], "research": [4]}
  nlohmann::json grades;                    // {"correct", "partial", "wrong"}
  nlohmann::json guidance;                  // {"confirmed", "items", "total"}
  std::uint64_t shares_refused = 0;
};

// The sections over the learning log as it stands, the learnings (duplicates
// dropped, in ledger order) and their use counts; trust levels at `now`.
// Reads only; fails with the ledger's error.
Quality quality_sections(const ledger::Ledger& ledger, std::span<const Episode> learnings, const UseCounts& uses,
                         Time now = research::now());
// The same over states already folded.
Quality quality_sections(const ledger::Ledger& ledger, const learnlog::States& states,
                         std::span<const Episode> learnings, const UseCounts& uses, Time now = research::now());

// The meta counter "shares_refused" as stored: a decimal number with an
// optional leading "+"; anything else, or too large for 64 bits, gives 0.
std::uint64_t refused_count(std::optional<std::string_view> stored);

// The whole overview as one value, every object's keys in ascending byte
// order: "corrections", "grades", "graph", "growth", "guidance", "procedures",
// "reuse", "shares_refused", "since", "top", "totals", "trust". Growth weeks
// and trust levels are taken at `now`. Reads only; the first failing statement
// fails it with the ledger's error.
nlohmann::json summary(const ledger::Ledger& ledger, Time now = research::now());

// Opens the settings' ledger, runs one upkeep pass (its failure is written to
// "memory.log" as "knowledge: upkeep: <error>" and does not stop the rest),
// then gives summary. Fails when the ledger cannot be opened or read.
nlohmann::json summary_after_upkeep(const config::Config& settings);

}  // namespace tr_memory::knowledge
