#pragma once
// Small operations of the learning loop: rules taught by hand, the text of a
// finished task, planner charges and medians.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/model.hpp"
#include "tr_core/pattern.hpp"

namespace tr_core::store {
class Store;
}

namespace tr_core::learn {

// Adds a person's rule: trigger, guidance and scope value trimmed, the scope
// value lower-cased, confidence 0.8, approved, origin user. Returns what the
// store did (it may merge the rule into a near-identical pattern).
AddOutcome learn_rule(store::Store& store, std::string_view trigger, std::string_view guidance, Scope scope,
                      std::string_view scope_value);

// The text of one finished attempt at a task, as episodes keep it.
std::string task_summary(const model::Goal& goal, const model::Task& task, model::Outcome outcome, std::int64_t attempt,
                         std::string_view notes, std::optional<std::int64_t> duration_secs,
                         const std::vector<std::int64_t>& similar_durations_secs);

// Logs a failed "plan" call against the backend that planned the goal, with the
// note as its error; does nothing for a goal that was never planned.
void charge_planner(store::Store& store, const model::Goal& goal, std::string_view note);

// The value at position n / 2 of the sorted values (the upper middle for an
// even count); none for an empty list.
std::optional<std::int64_t> median(std::vector<std::int64_t> values);

// Unicode lower case of valid UTF-8 text (invalid sequences become U+FFFD).
std::string lower(std::string_view text);

}  // namespace tr_core::learn
