#pragma once
// The steps of recording a learning that `tr memory` and the MCP memory tools share;
// learning_destination, declared in tr_cli/memory.hpp, is defined here too.
#include <optional>
#include <string>
#include <vector>

#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_cli::memory {

// The project name of the current folder; none when it cannot be read.
std::optional<std::string> current_project();

// Up to three kept learnings close to a new one, without those it supersedes;
// none when they cannot be worked out.
std::vector<tr_memory::Episode> close_learnings(tr_memory::ledger::Ledger& ledger, const tr_memory::Episode& episode,
                                                const std::vector<std::string>& supersedes);

}  // namespace tr_cli::memory
