#pragma once
// The routines every `tr team` action shares.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_cli::teams {

// A team or library action answered through the routes; one that reaches teammates runs over this device's team
// node, started for it and shut down before the answer returns.
tr_core::json::Value answer(const std::shared_ptr<tr_team::Teams>& teams, std::string_view name,
                            const tr_core::json::Value& args);

// The team meant by `--team` (none: the only current team).
tr_team::TeamView pick(const tr_team::Teams& teams, const std::optional<std::string>& team);
// The one member whose id is `member`, or whose name is it with ASCII case ignored.
std::string member_id(const tr_team::TeamView& view, std::string_view member);
// `--as` when it is not blank, else git's global user.name, else USER.
std::string member_name_or_default(const std::optional<std::string>& as);
void print_team(const tr_team::TeamView& view);
// How often `tr team listen --every` syncs: never more often than every 10 seconds.
std::chrono::seconds listen_interval(std::int64_t every);

}  // namespace tr_cli::teams
