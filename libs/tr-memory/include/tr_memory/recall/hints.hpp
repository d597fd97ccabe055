#pragma once
// Learnings handed to an agent besides the prompt's digest: failure hints when a
// tool call fails, graded at the turn's end when the failure did not come back,
// and the recall digest for a subagent that starts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_memory/config.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/search.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::hints {

// The error's trimmed, non-empty lines without "Exit code" lines, joined by
// blanks, cut to 300 characters. Never fails.
std::string error_gist(std::string_view text);

// Up to two failed or environment learnings matching the failed call's error,
// as the text of a context reply; none for an interrupt, a short error or no
// match the reranker scored at or above zero. A learning shown before in the
// session is served as a repeat. Throws tr_core::Error.
std::optional<std::string> on_failure(const config::Config& settings, ledger::Ledger& ledger,
                                      const hooks::HookInput& input, const nlohmann::json& payload,
                                      const search::Scorer& scorer = search::installed_reranker);

// Grades correct, once per session, the failure hints served to the session at
// or after the window start that were not served again as repeats in that
// window; gives their learning ids. Grades written before an error stay.
std::vector<std::string> grade_hints(ledger::Ledger& ledger, std::string_view session_id,
                                     std::string_view window_start);

// The recall digest for the user's latest request in the session (the
// project-wide one without a typed request), as the text of a context reply;
// none when it is empty or recall is off. Throws tr_core::Error.
std::optional<std::string> on_subagent_start(const config::Config& settings, ledger::Ledger& ledger,
                                             const hooks::HookInput& input, std::string_view agent_type);

// Whether the log holds a served event of the learning for that session and
// mode, at or after `since` when given.
bool served_before(const ledger::Ledger& ledger, std::string_view learning, std::string_view session_id,
                   std::string_view mode, std::optional<std::string_view> since);

}  // namespace tr_memory::hints
