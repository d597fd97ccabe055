#pragma once
// Antigravity's hook events answered through the common hook handlers.
#include <optional>
#include <string>
#include <string_view>

#include "tr_cli/memory.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/stack.hpp"

namespace tr_cli::memory {

// The trimmed "hookSpecificOutput"."additionalContext" of a hook reply; none when it is
// missing or blank.
std::optional<std::string> context_text(std::string_view reply);

// Answers one Antigravity event on standard output; what goes wrong is a line in the
// memory log, and the event's reply is printed all the same.
void antigravity_hook(const tr_memory::config::Config& settings, HookEvent event, std::string_view text,
                      const tr_memory::stack::TrCommand& exe);

}  // namespace tr_cli::memory
