#pragma once
// The team store of a command, opened with the ledger of the memory settings.
#include <memory>

#include "tr_team/lib/teams.hpp"

namespace tr_core {
struct Home;
}

namespace tr_cli::teams {

std::shared_ptr<tr_team::Teams> open_teams(const tr_core::Home& home);

}  // namespace tr_cli::teams
