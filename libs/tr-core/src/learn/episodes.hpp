#pragma once
// The work-episode row reader.
#include <string_view>

#include "tr_core/base/db.hpp"
#include "tr_core/learn/episode.hpp"

namespace tr_core::learn::episodes {

// The columns every episode query selects, in the reader's order.
inline constexpr db::Literal EPISODE_COLUMNS =
    "e.id, e.kind, e.goal_id, e.task_id, e.outcome, e.summary, e.details, e.duration_secs, "
    "e.patterns_used, e.reflected_at, e.created_at";

// Reads the current row of a statement laid out as EPISODE_COLUMNS.
WorkEpisode episode_from_row(const SQLite::Statement& row);

}  // namespace tr_core::learn::episodes
