#pragma once
// Web research kept for reuse: the records of the learning log (the record
// itself in research_record.hpp), their capture from transcripts and their reuse.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/ledger/research_record.hpp"

namespace tr_memory::learnlog {
struct Event;
struct State;
}  // namespace tr_memory::learnlog

namespace tr_memory::research {

// The learning ids whose learned learning is a research record.
std::unordered_set<std::string> research_learnings(const std::map<std::string, learnlog::State>& states);
// The current records of folded states (neither superseded nor retired, the
// first of each question and conclusion), in learning-id order, each with its
// learning id. Reads nothing and embeds nothing.
std::vector<Research> current_records(const std::map<std::string, learnlog::State>& states);
// A served event of that session with mode "answer".
bool answered_in_session(std::span<const learnlog::Event> events, std::string_view session);
// The first learned event.
std::optional<learnlog::Event> learned_event(std::vector<learnlog::Event> events);

}  // namespace tr_memory::research

namespace tr_memory::learnlog {
class Grade;
}

namespace tr_memory::research {

// ---- the store over the learning log ----

// The current records (stored, neither superseded nor retired, one per question
// and conclusion) with their vectors; a record without a vector is embedded once.
std::vector<std::pair<Research, std::vector<float>>> current(ledger::Ledger& ledger);
// Records like the text: a stored query inside the text scores 1, others by
// cosine; 0.02 more in the same project. Fresh hits first, then by score.
std::vector<Hit> search(ledger::Ledger& ledger, std::string_view text, const std::optional<std::string>& project,
                        float min_score, std::size_t limit);
// The fresh search results, in search order.
std::vector<std::pair<Research, float>> find(ledger::Ledger& ledger, std::string_view text,
                                             const std::optional<std::string>& project, float min_score,
                                             std::size_t limit);
// Stores the records not stored yet and marks the older ones they answer anew
// as superseded; returns how many were stored.
std::uint64_t store(ledger::Ledger& ledger, const std::vector<Research>& records);
// Grades a learning (research or not) with the scope of its learned event.
void grade(ledger::Ledger& ledger, std::string_view learning, learnlog::Grade grade, std::string_view signal,
           const std::optional<std::string>& session);
// Records that a learning was served in a mode, with the query's first 400 characters.
void record_use(ledger::Ledger& ledger, std::string_view learning, const std::optional<std::string>& session,
                std::string_view query, std::string_view mode);
// Brings an older ledger's research in and embeds records without a vector
// first, then counts as stats_of does.
ResearchStats stats(ledger::Ledger& ledger);
// The statistics of folded states and the events they were folded from.
ResearchStats stats_of(const std::map<std::string, learnlog::State>& states, std::span<const learnlog::Event> events);

// ---- capture from transcripts ----

// The lookup key of one tool call ({"tool_name", "tool_input"}), or none when the
// call looks nothing up on the web.
std::optional<std::string> lookup_of(const nlohmann::json& call);
// The research records of a Claude-form transcript, one per user turn that
// looked something up and reached a sure answer. Never fails.
std::vector<Research> extract(std::string_view transcript, std::string_view session,
                              const std::optional<std::string>& project);
// Reads, extracts and stores a transcript's research; returns how many were stored.
std::uint64_t capture(ledger::Ledger& ledger, const std::filesystem::path& transcript, std::string_view session,
                      const std::optional<std::string>& project);

// ---- reuse before a web lookup ----

// The user asked for a fresh lookup rather than saved notes.
bool asks_fresh(std::string_view prompt);
// The latest offer or stop of this lookup in this session: (learning, was a stop).
std::optional<std::pair<std::string, bool>> last_use(const ledger::Ledger& ledger, std::string_view session,
                                                     std::string_view key);
// After a stop, grades the stopped research partial because it was looked up again.
void mark_searched_again(ledger::Ledger& ledger, std::string_view session, std::string_view key);
// The learning was shown in this session's recall digest.
bool answered_in_session(const ledger::Ledger& ledger, std::string_view session, std::string_view learning);
// The PreToolUse reply for a web lookup: earlier research as context, or the
// lookup stopped with the stored answer; none to let the call run untouched.
std::optional<std::string> pre_research_hook(ledger::Ledger& ledger, const nlohmann::json& input, ReuseMode mode,
                                             const std::optional<std::string>& last_prompt);
// The same given the outcome of opening the ledger; an error becomes a note and
// the lookup runs. Never fails.
std::optional<std::string> research_hook_reply(std::variant<ledger::Ledger, tr_core::Error> opened,
                                               const nlohmann::json& input, ReuseMode mode,
                                               const std::optional<std::string>& last_prompt);
// The same with the ledger at `ledger_path`, opened here. Never fails.
std::optional<std::string> research_hook_reply(const std::filesystem::path& ledger_path, const nlohmann::json& input,
                                               ReuseMode mode, const std::optional<std::string>& last_prompt);

}  // namespace tr_memory::research
