#pragma once
// `tr memory record|search|research|recall|episodes|maintain` and the token report.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tr_cli/memory.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/tokens.hpp"

namespace tr_cli::memory {

// The token tallies per day and per tab of the transcripts under `projects` whose project
// folder contains `only` (all without it), with the summary calls of `usage_files`.
tr_memory::tokens::Report token_report(const std::filesystem::path& projects,
                                       const std::vector<std::filesystem::path>& usage_files,
                                       const std::optional<std::string>& only);

// Runs record, search, research, recall, episodes and maintain; false for any other action.
bool run_learning_action(const tr_memory::config::Config& settings, const MemoryAction& action);

}  // namespace tr_cli::memory
