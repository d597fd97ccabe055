#pragma once
// This device's sync node with the team protocol added, for as long as a command needs it.
#include <memory>
#include <string>
#include <string_view>

#include "tr_team/lib/teams.hpp"
#include "tr_team/net/protocol.hpp"

namespace tr_core {
struct Home;
}
namespace tr_sync {
struct SharedStore;
}

namespace tr_cli::teams {

using TeamNode = tr_team::TeamNode;

// Starts the node over the home's store (`store`, else a connection of its own) and config, serving the team protocol
// over `teams`. The caller ends it with node->shutdown().
TeamNode start_node(const std::shared_ptr<tr_team::Teams>& teams,
                    std::shared_ptr<tr_sync::SharedStore> store = nullptr);

// A library file from this device's teammates, within tr_team::kFetchLimit. The node starts with the first fetch of a
// command and serves its later ones; `end_command_fetches` shuts it down.
std::string fetch_blocking(const tr_core::Home& home, std::string_view sha256);
void end_command_fetches();

}  // namespace tr_cli::teams
