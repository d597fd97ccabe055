#pragma once
// Rules the store's pattern operations share: trigger cleaning, search
// filtering and ranking, status selection and the pattern row reader.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/db.hpp"
#include "tr_core/pattern.hpp"

namespace tr_core::learn::patterns {

// The columns every pattern query selects, in the reader's order.
inline constexpr db::Literal PATTERN_COLUMNS =
    "p.id, p.trigger, p.guidance, p.scope, p.scope_value, p.confidence, p.status, p.origin, "
    "p.source_episode_ids, p.uses, p.last_used_at, p.created_at, p.updated_at";

// A pattern with its similarity to a searched text or vector.
using Candidate = std::pair<Pattern, float>;

// Trims, drops one leading "when " or "if " (any letter case), trims, drops
// trailing ",", "." and ":", trims again.
std::string clean_trigger(std::string_view trigger);
inline std::string normalize_trigger(std::string_view trigger) { return clean_trigger(trigger); }

// Similarity at least 0.25, status not rejected, scope applies to the context.
bool search_filter(const Candidate& candidate, const MatchContext& context);

// similarity x (0.7 + 0.3 x confidence), in single precision.
float search_score(const Candidate& candidate);

// The patterns whose status is one of `statuses`, in their incoming order.
std::vector<Pattern> with_statuses(std::vector<Pattern> patterns, const std::vector<PatternStatus>& statuses);

// Reads the current row of a statement laid out as PATTERN_COLUMNS.
Pattern pattern_from_row(const SQLite::Statement& row);

}  // namespace tr_core::learn::patterns
