#pragma once
// The steps of recording a learning that `tr memory` and the MCP memory tools share;
// learning_destination, declared in tr_cli/memory.hpp, is defined here too.
#include <optional>
#include <string>
#include <vector>

#include "tr_cli/memory.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_cli::memory {

// The project name of the current folder; none when it cannot be read.
std::optional<std::string> current_project();

// Where a recorded learning goes, in words: the destination's sentence, or for a learning that
// automatic sharing may share, whether the next team sync shares it, and if not, why not.
std::string where_it_goes(const tr_core::Home& home, const Destination& destination, const tr_memory::Episode& episode);

// Up to three kept learnings close to a new one, without those it supersedes;
// none when they cannot be worked out.
std::vector<tr_memory::Episode> close_learnings(tr_memory::ledger::Ledger& ledger, const tr_memory::Episode& episode,
                                                const std::vector<std::string>& supersedes);

}  // namespace tr_cli::memory
