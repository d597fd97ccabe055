#pragma once
// `tr memory up|down|status|graph`: the local graph stack, the graph's episodes and
// the state of the memory as a whole.
#include "tr_cli/memory.hpp"

namespace tr_cli::memory {

// Runs up, down, status and graph; false for any other action.
bool run_stack_action(const tr_memory::config::Config& settings, const MemoryAction& action);

}  // namespace tr_cli::memory
