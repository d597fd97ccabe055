#pragma once
// The operation handlers the desktop gives the remote session server for
// paired devices: the projects hook (a part of the action API) and the team
// hook.
#include <functional>
#include <memory>
#include <string>

#include "commands/state.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"

namespace tr_desktop_lib {

// Called once with ok and the result, or not ok and the failure text.
using OpDone = std::function<void(bool ok, tr_core::json::Value value)>;
// An operation name and its JSON arguments; answers through `done`, maybe later.
using OpHandler = std::function<void(const std::string& op, tr_core::json::Value args, OpDone done)>;

// Runs an action of the action API under the store's lock (at once when it is free, else when its turn comes) and
// answers through `done` with its value or its failure text. The state outlives the call.
void run_action(AppState& state, const tr_core::Home& home, const std::string& name, tr_core::json::Value args,
                OpDone done);

// Runs the goal and task actions the session server offers phones inside
// "projects" under the store's lock; every other name is "`{}` is not available
// from a phone". The state outlives the handler.
OpHandler core_api_hook(AppState& state, tr_core::Home home);

// The team actions ("teams") and the library's readers ("team") that the
// session server offers phones, through the routes on the caller's thread;
// everything else is "`{}` is not available from a phone". Without teams, the
// team actions are "teams are not available".
OpHandler team_api_hook(std::shared_ptr<const tr_team::Teams> teams, std::shared_ptr<tr_team::Network> network,
                        tr_core::Home home);

}  // namespace tr_desktop_lib
