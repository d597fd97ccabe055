#pragma once
// The handlers of the session-start, prompt and session-end hook events: the recall
// digest, the guidance a user typed, the session's shown list and prompt cache, the
// write-back queue and the start of the background worker.
#include <optional>
#include <string>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/stack.hpp"

namespace tr_memory::hooks {

// Starts the worker's start phase for a fresh session (source absent or "startup"),
// records the hook folder as a seen project and, with recall on, answers with the
// session digest as a "SessionStart" context reply. Throws tr_core::Error.
std::optional<std::string> session_start(const config::Config& settings, const HookInput& input,
                                         const stack::TrCommand& exe);

// Caches the prompt, updates the session's turn window, answers with the task digest
// and keeps the guidance typed in it; a "UserPromptSubmit" context reply, or none.
// An unreadable ledger is answered with a note for the agent. Throws tr_core::Error.
std::optional<std::string> prompt_submit(const config::Config& settings, const HookInput& input);

// Queues the session for write-back with its transcript and the hook folder, then starts
// the worker's end phase; a failed queueing starts no worker. Throws tr_core::Error.
void session_end(const config::Config& settings, const HookInput& input, const stack::TrCommand& exe);

// A notice when the prompt looks unrelated to the session's earlier prompts in a long
// session; keeps the session's last few prompt vectors in the cache. Never fails.
std::optional<std::string> topic_check(const config::Config& settings, const std::string& session_id,
                                       const std::string& prompt, const std::optional<std::string>& transcript_path);

// Replaces the session's shown list, dropping shown lists older than two days.
// Failures are logged.
void save_shown(const config::Config& settings, const std::string& session_id, const std::vector<std::string>& shown);

}  // namespace tr_memory::hooks
