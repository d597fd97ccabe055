#pragma once
// Recall grading: the learnings and research served to a session are graded by what
// follows them, a redirecting or a plain next prompt and the checks that pass at the
// end of a turn. What was served and graded is read back from the learning log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::grading {

enum class What : std::uint8_t { research, user_guidance, procedure, other_learning };

// The kind named by the first learned event; none without one.
std::optional<What> kind_of(std::span<const learnlog::Event> events);

// A learning served to a session: its kind and the grades the session gave it since.
struct Entry {
  std::string learning;
  What what = What::other_learning;
  std::vector<learnlog::Grade> grades;  // in log order
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The signal of a prompt that asks for a fresh check or corrects the agent; none for
// any other prompt.
std::optional<std::string> redirect(std::string_view prompt);

// The learnings served to the session at or after `since` (an RFC 3339 time, compared
// as text), in the order of their first serving, with the session's grades since then.
// Throws tr_core::Error when the log cannot be read.
std::vector<Entry> served_since(const ledger::Ledger& ledger, std::string_view session, std::string_view since);

// Grades by a new prompt: served research wrong when the prompt redirects, served user
// guidance correct when it does not. Returns the grades given. Throws tr_core::Error;
// grades given before the error stay.
std::vector<std::pair<std::string, learnlog::Grade>> on_prompt(ledger::Ledger& ledger, std::string_view session,
                                                               std::string_view prompt, std::string_view since);

// The transcript's lines from its last typed user prompt on; all of them without one.
std::string last_turn(std::string_view transcript);

// Grades served research and procedures correct when checks passed in the turn; returns
// the learnings graded. Throws tr_core::Error; grades given before the error stay.
std::vector<std::string> on_turn_end(ledger::Ledger& ledger, std::string_view session, std::string_view since,
                                     std::string_view turn);

}  // namespace tr_memory::grading
