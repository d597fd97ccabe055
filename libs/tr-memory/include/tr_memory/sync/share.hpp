#pragma once
// Sharing plans: which private learnings may become team learnings, their team
// copies, and the marks of learnings kept private.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::share {

inline constexpr std::string_view kReplaced = "replaced by a newer learning";
inline constexpr std::string_view kKeptPrivate = "recorded as private on purpose";
inline constexpr std::string_view kPersonal = "from a personal task, not a project";
inline constexpr std::string_view kMaySecret = "may hold a secret";
inline constexpr std::string_view kNotTeamProject = "from a project nobody else in this team works on";
inline constexpr std::string_view kAlreadyShared = "already shared";
// The why of the supersession of a private learning by its team copy.
inline constexpr std::string_view kSharedWhy = "shared with the team";

struct Plan {
  std::vector<std::pair<Episode, Episode>> candidates;  // (private learning, team draft), oldest first
  std::map<std::string, std::uint64_t> skipped;         // reason -> learnings
  std::map<std::string, std::string> reasons;           // uuid of a skipped learning -> its reason
};

// Every private learning either a candidate or counted under the first reason that
// applies. `projects` maps a project name of this device to the team's name for it;
// with `restrict_to_team`, learnings of other projects are skipped.
Plan plan(ledger::Ledger& ledger, const std::optional<std::string>& home_name,
          const std::map<std::string, std::string>& projects, bool restrict_to_team);

// The team copy of a private learning, or why there is none (kPersonal, kMaySecret).
std::variant<Episode, std::string_view> draft(const Episode& learning, const std::optional<std::string>& home_name);

// Records each draft as a team learning of the team, supersedes its private learning by
// it and carries the private learning's grades over. Stops at the first error.
void apply(ledger::Ledger& ledger, const std::vector<std::pair<Episode, Episode>>& candidates,
           std::string_view team_id);

// The uuid of the team copy of the private learning `uuid`: the same on every device.
std::string shared_uuid(std::string_view uuid);

// Users' home folders (/home/NAME, /Users/NAME, C:\Users\NAME) replaced by "~";
// macOS's /Users/Shared stays.
std::string scrub_home(std::string_view text);

// Uuids of learning records that were superseded or retired.
std::unordered_set<std::string> dropped_episodes(learnlog::States states);

// "keep_private:" and the 64 lower-case hex digits of the SHA-256 of the
// text without its surrounding white space.
std::string keep_private_key(std::string_view text);

// Marks the text as one the user keeps private, so no sharing plan offers it.
void keep_private(ledger::Ledger& ledger, std::string_view text);

}  // namespace tr_memory::share
