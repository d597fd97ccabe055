#pragma once
// Readers of the session records from JSON nodes (so text readers can refuse repeated
// keys), and the value trees of the nested records, shared by the records and the saved state.
#include <optional>
#include <string>

#include "tr_core/base/json.hpp"
#include "tr_session/manager/session.hpp"

namespace tr_session {

void decode(const tr_core::json::Node& n, Status& out);
void decode(const tr_core::json::Node& n, Mode& out);
void decode(const tr_core::json::Node& n, TitleSource& out);
void decode(const tr_core::json::Node& n, Theme& out);
void decode(const tr_core::json::Node& n, CustomCommand& c);
void decode(const tr_core::json::Node& n, RecentSession& r);
void decode(const tr_core::json::Node& n, Settings& s);

namespace records {

// A text, or null for none.
inline tr_core::json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? tr_core::json::Value(*s) : tr_core::json::Value(nullptr);
}

tr_grade::grade::Mode read_grade(const tr_core::json::Node& n);
// The "worktree" field: missing or null gives none.
std::optional<worktree::Worktree> read_optional_worktree(tr_core::json::Fields& f);
engines::Engine read_engine(const tr_core::json::Node& n);

}  // namespace records
}  // namespace tr_session
