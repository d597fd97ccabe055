#pragma once
// Which library answers an action, by the prefix of its name: the one table that the desktop's `api`, its paired
// phones, `tr serve` and `tr team api` route through. A name no prefix claims is an action of the action API,
// which each front door runs under its own store lock.
#include <memory>
#include <optional>
#include <string_view>

#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"

namespace tr_team {
class Teams;
class Network;
}  // namespace tr_team
namespace tr_sync {
class Node;
}

namespace tr_cli::routes {

using tr_core::json::Value;

// What the libraries' dispatchers answer over. A part that is absent is refused by the dispatcher that needs it.
struct Services {
  tr_core::Home home;
  std::shared_ptr<const tr_team::Teams> teams;     // none: "teams are not available"
  std::shared_ptr<tr_team::Network> team_network;  // none while the node starts
  std::shared_ptr<tr_sync::Node> sync;             // none: "sync is not running"
};

// The action names that begin with `prefix` and the dispatcher of the library that owns them. Each blocks
// (stores, the network) and throws tr_core::Error with the text to show.
struct Route {
  std::string_view prefix;
  Value (*dispatch)(const Services& services, std::string_view name, const Value& args);
};

// The route of the name, or none for an action of the action API.
const Route* find(std::string_view name);

// The answer of the name's route, or none for an action of the action API.
std::optional<Value> dispatch(const Services& services, std::string_view name, const Value& args);

}  // namespace tr_cli::routes
