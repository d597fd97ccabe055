// Goals and record-id checks.
#include <array>

#include "store/impl.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::store {

using namespace detail;

namespace detail {

std::string join_languages(const std::vector<std::string>& languages) {
  std::string out;
  for (const auto& l : languages) {
    if (!out.empty()) out += ',';
    out += l;
  }
  return out;
}

std::vector<std::string> split_languages(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Start may equal the size after a trailing comma: for "a," it becomes 2, the empty rest is
  // dropped and the loop breaks. "a,,b" gives a and b.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto name = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The indexes follow the order of kGoalColumns, so a column added or moved there must be matched
// here.
model::Goal goal_from_row(const Row& row) {
  model::Goal g;
  g.id = row.text(0);
  g.title = row.text(1);
  g.description = row.text(2);
  g.status = row.word(3, &model::parse_goal_status);
  g.created_at = time_at(row, 4);
  g.updated_at = time_at(row, 5);
  g.repo = row.opt_text(6);
  g.languages = split_languages(row.text(7));
  g.planned_by = row.opt_text(8);
  return g;
}

}  // namespace detail

std::string goal_text(std::string_view title, std::string_view description) {
  std::string joined(text::trim_unicode(title));
  joined += '\n';
  joined += text::trim_unicode(description);
  // The second trim removes the newline left when one side is blank: title "A" with an empty
  // description gives "A", not "A\n".
  return std::string(text::trim_unicode(joined));
}

bool Store::id_taken(std::string_view table, std::string_view id) {
  // The table name is part of the statement, so only the store's own tables are accepted.
  struct Table {
    std::string_view name;
    Sql taken;
  };
  // Each name is paired with a complete statement, so the caller's table name is only compared and
  // never put into SQL.
  static constexpr std::array<Table, 4> kTables{{
      {"goals", "SELECT EXISTS (SELECT 1 FROM goals WHERE id = ?1)"},
      {"tasks", "SELECT EXISTS (SELECT 1 FROM tasks WHERE id = ?1)"},
      {"patterns", "SELECT EXISTS (SELECT 1 FROM patterns WHERE id = ?1)"},
      {"plan_templates", "SELECT EXISTS (SELECT 1 FROM plan_templates WHERE id = ?1)"},
  }};
  const Table* known = nullptr;
  for (const auto& t : kTables)
    if (t.name == table) known = &t;
  if (!known) fail("no record table named {}", table);
  return guard([&] {
    auto st = prepare(impl_->db, known->taken, id);
    // EXISTS yields exactly one row, holding 0 or 1, so the step result needs no check.
    st.executeStep();
    return st.getColumn(0).getInt64() != 0;
  });
}

// The title is checked after trimming, so one made only of whitespace fails before the database is
// touched. A new goal starts as open, with planned_by left unset.
model::Goal Store::create_goal(std::string_view title, std::string_view description,
                               const context::ProjectContext& context) {
  auto trimmed = text::trim_unicode(title);
  if (trimmed.empty()) fail("goal title is empty");
  return guard([&] {
    auto id = model::free_id([&](const std::string& candidate) { return id_taken("goals", candidate); });
    auto now_text = time::format_store(time::now());
    // ?6 is bound once and used twice, which makes created_at and updated_at equal on a new goal.
    exec(impl_->db,
         "INSERT INTO goals (id, title, description, status, repo, languages, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?6)",
         id, trimmed, text::trim_unicode(description), context.repo, join_languages(context.languages), now_text);
    // Reading the row back returns the goal as stored, through the same conversion as any later
    // read.
    return goal(id);
  });
}

model::Goal Store::goal(std::string_view id) {
  return guard([&] {
    auto st = prepare(impl_->db, join<"SELECT ", kGoalColumns, " FROM goals WHERE id = ?1">(), id);
    if (!st.executeStep()) fail("no goal with id {}", text::debug_quote(id));
    return goal_from_row(Row(st));
  });
}

// Each flag switches off one filter: with include_done false and include_archived true, archived
// goals are listed and done ones are not. The SQL names ?2 before ?1, but binding goes by number,
// so include_done stays the first argument. The id breaks ties between goals with the same
// created_at.
std::vector<model::Goal> Store::goals_with(bool include_done, bool include_archived) {
  return guard([&] {
    auto st = prepare(impl_->db,
                      join<"SELECT ", kGoalColumns,
                           " FROM goals WHERE (?2 OR status <> 'archived') AND (?1 OR status <> 'done') "
                           "ORDER BY created_at, id">(),
                      include_done, include_archived);
    std::vector<model::Goal> out;
    while (st.executeStep()) out.push_back(goal_from_row(Row(st)));
    return out;
  });
}

std::vector<model::Goal> Store::goals(bool include_done) { return goals_with(include_done, false); }

void Store::set_goal_status(std::string_view id, model::GoalStatus status) {
  guard([&] {
    auto changed = exec(impl_->db, "UPDATE goals SET status = ?2, updated_at = ?3 WHERE id = ?1", id,
                        model::to_string(status), time::format_store(time::now()));
    // No row changed means the id is unknown; setting the status a goal already has still counts
    // as a change in SQLite.
    if (changed == 0) fail("no goal with id {}", text::debug_quote(id));
  });
}

// Unlike set_goal_status, this leaves updated_at as it was and accepts an unknown id silently.
void Store::set_goal_planned_by(std::string_view id, std::string_view planned_by) {
  guard([&] { exec(impl_->db, "UPDATE goals SET planned_by = ?2 WHERE id = ?1", id, planned_by); });
}

}  // namespace tr_core::store
