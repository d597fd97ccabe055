#pragma once
// The team commands of the desktop page, of paired phones and of the command line: an action
// name beginning "teams_" and a JSON object of arguments in, a JSON value out.
#include <optional>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_team/lib/exchange.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team::api {

// The names of the team actions begin with it.
inline constexpr std::string_view kPrefix = "teams_";

// Whether the action reaches teammates, so that it needs this device's team node (invite, join, sync).
bool needs_network(std::string_view name);

// How long an invite waits for the endpoint to reach its relay before it goes on anyway.
inline constexpr std::chrono::seconds kOnlineWait{5};

// None for a name that does not begin "teams_"; "teams are not available" without a store;
// otherwise handle().
std::optional<tr_core::json::Value> try_handle(const Teams* teams, Network* endpoint, std::string_view name,
                                               const tr_core::json::Value& args);

// Runs one of the fourteen actions; `endpoint` is absent while the network is still starting.
// Throws tr_core::Error with the action's or the store's message.
tr_core::json::Value handle(const Teams& teams, Network* endpoint, std::string_view name,
                            const tr_core::json::Value& args);

// The value tree of a team view.
tr_core::json::Value view_value(const TeamView& view);

}  // namespace tr_team::api
