// Plan templates: finished plans kept for reuse, matched by goal text.
#include <cmath>
#include <unordered_set>

#include "store/impl.hpp"
#include "store/vectors.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/embed.hpp"

namespace tr_core::store {

using namespace detail;

namespace {

// Saves the plans of finished goals as templates, finds the one closest to a new goal's text and
// counts how templates do. use_template links a goal to a template, and later successes and
// failures of the goal are counted through that link. A goal without a link can instead become a
// template itself when it finishes. Matching compares embedding vectors, which make sense only
// between vectors of the same embedder, so each row names its embedder and outdated ones are
// renewed before a search.
std::optional<std::string> template_of(SQLite::Database& db, std::string_view goal_id) {
  auto st = prepare(db, "SELECT template_id FROM goal_templates WHERE goal_id = ?1");
  bind_all(st, goal_id);
  if (!st.executeStep()) return std::nullopt;
  return Row(st).text(0);
}

// Embeds again the goal texts whose vectors another embedder made.
void refresh_template_vectors(SQLite::Database& db) {
  // IS NOT, unlike <>, also picks rows whose embedder is NULL.
  refresh_vectors<std::string>(
      db, "SELECT id, goal_text FROM plan_templates WHERE embedder IS NOT ?1 ORDER BY id",
      [&](const std::string& id, const std::string& text, const embed::Vector& vector, const std::string& current) {
        // The condition on goal_text keeps a vector from being stored for a text that has changed
        // since it was embedded.
        exec(db, "UPDATE plan_templates SET embedding = ?2, embedder = ?3 WHERE id = ?1 AND goal_text = ?4", id,
             Blob{vector}, current, text);
      });
}

}  // namespace

// The member names have to agree with those new_tasks_to_json writes, or stored plans can no
// longer be read.
void decode(const json::Node& n, NewTask& t) {
  json::Fields f(n, "NewTask",
                 {"key", "parent_key", "title", "description", "depends_on", "criteria", "estimate_minutes"});
  t.key = f.required<std::string>("key");
  t.parent_key = f.optional<std::string>("parent_key");
  t.title = f.required<std::string>("title");
  t.description = f.required<std::string>("description");
  t.depends_on = f.required<std::vector<std::string>>("depends_on");
  t.criteria = f.required<std::vector<std::string>>("criteria");
  t.estimate_minutes = f.optional<std::int64_t>("estimate_minutes");
}

std::string new_tasks_to_json(const std::vector<NewTask>& tasks) {
  json::Writer w;
  w.begin_array();
  for (const auto& t : tasks) {
    TR_JSON_FIELDS(w.begin_object(), t, key, parent_key, title, description, depends_on, criteria, estimate_minutes)
        .end_object();
  }
  w.end_array();
  return w.take();
}

std::vector<NewTask> new_tasks_from_json(std::string_view text) { return json::read_text<std::vector<NewTask>>(text); }

void Store::record_plan_template(std::string_view goal_id) {
  auto& db = impl_->db;
  auto existing = guard([&] { return template_of(db, goal_id); });
  // A goal that came from a template adds to that template's count and does not store a second
  // plan.
  if (existing) {
    guard([&] { exec(db, "UPDATE plan_templates SET successes = successes + 1 WHERE id = ?1", *existing); });
    return;
  }
  auto failed = guard([&] {
    auto st = prepare(db,
                      "SELECT COUNT(*) FROM attempts a JOIN tasks t ON t.id = a.task_id "
                      "WHERE t.goal_id = ?1 AND a.outcome = 'fail'");
    bind_all(st, goal_id);
    st.executeStep();
    return Row(st).integer(0);
  });
  auto tasks = tasks_for_goal(goal_id);
  // A single failed attempt on any of the goal's tasks keeps the plan from becoming a template.
  if (failed > 0 || tasks.empty()) return;
  auto g = goal(goal_id);

  // Cancelled tasks are left out, and so are references to them, so that the
  // stored plan can be inserted again as it is.
  std::unordered_set<std::string_view> kept;
  for (const auto& t : tasks)
    if (t.status != model::TaskStatus::cancelled) kept.insert(t.id);
  std::vector<NewTask> plan;
  for (const auto& t : tasks) {
    if (!kept.count(t.id)) continue;
    NewTask nt;
    // The old task ids serve as keys within the plan; insert_batch draws new ids when it is used.
    // If B was cancelled and C depends on A and B, the plan holds A and C, with C depending on A
    // alone.
    nt.key = t.id;
    if (t.parent_id && kept.count(*t.parent_id)) nt.parent_key = t.parent_id;
    nt.title = t.title;
    nt.description = t.description;
    for (const auto& d : t.depends_on)
      if (kept.count(d)) nt.depends_on.push_back(d);
    // Only the text is kept, so that criteria start without a verdict in the next goal.
    for (const auto& c : t.criteria) nt.criteria.push_back(c.text);
    nt.estimate_minutes = t.estimate_minutes;
    plan.push_back(std::move(nt));
  }

  auto text = goal_text(g.title, g.description);
  auto vector = embed::embed(text);
  guard([&] {
    exec(db,
         "INSERT INTO plan_templates (id, goal_text, repo, embedding, tasks, source_goal, created_at, embedder) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
         model::new_id(), text, g.repo, Blob{vector}, new_tasks_to_json(plan), g.id, time::format_store(time::now()),
         embed::embedder().id());
  });
}

std::optional<std::pair<PlanTemplate, float>> Store::match_template(std::string_view goal_text_value,
                                                                    const std::optional<std::string>& repo,
                                                                    float min_similarity) {
  auto vector = embed::embed(goal_text_value);
  return guard([&]() -> std::optional<std::pair<PlanTemplate, float>> {
    // Must come before the query, which takes only rows of the current embedder and would miss the
    // others.
    refresh_template_vectors(impl_->db);
    // A template with as many failures as successes is no longer offered: 3 to 2 qualifies, 2 to 2
    // does not.
    auto st = prepare(impl_->db,
                      "SELECT id, goal_text, source_goal, tasks, uses, successes, failures, embedding, repo "
                      "FROM plan_templates WHERE successes > failures AND embedder = ?1");
    bind_all(st, embed::embedder().id());
    std::optional<std::pair<PlanTemplate, float>> best;
    while (st.executeStep()) {
      Row row(st);
      PlanTemplate t;
      t.id = row.text(0);
      t.goal_text = row.text(1);
      t.source_goal = row.text(2);
      auto tasks_text = row.text(3);
      t.uses = row.integer(4);
      t.successes = row.integer(5);
      t.failures = row.integer(6);
      auto stored = row.floats(7);
      auto template_repo = row.opt_text(8);
      try {
        // A plan that cannot be read is emptied and then passed over by the check below, so one
        // bad row does not end the search.
        t.tasks = new_tasks_from_json(tasks_text);
      } catch (const std::exception&) {
        t.tasks.clear();
      }
      // The repo rules a template out only when both sides name one and they differ.
      if (template_repo && repo && *template_repo != *repo) continue;
      float similarity = embed::cosine(vector, stored);
      if (std::isnan(similarity) || !(similarity >= min_similarity) || t.tasks.empty()) continue;
      // The strict comparison keeps the first of equals: with a minimum of 0.8 and similarities
      // 0.82, 0.91 and 0.91, the second template wins.
      if (!best || similarity > best->second) best.emplace(std::move(t), similarity);
    }
    return best;
  });
}

void Store::use_template(std::string_view goal_id, std::string_view template_id) {
  guard([&] {
    exec(impl_->db, "UPDATE plan_templates SET uses = uses + 1 WHERE id = ?1", template_id);
    // OR REPLACE lets a goal be linked again to another template, which then gets its successes
    // and failures.
    exec(impl_->db, "INSERT OR REPLACE INTO goal_templates (goal_id, template_id) VALUES (?1, ?2)", goal_id,
         template_id);
  });
}

std::optional<std::string> Store::goal_template(std::string_view goal_id) {
  return guard([&] { return template_of(impl_->db, goal_id); });
}

// Does nothing for a goal without a template, so complete_task can call it after any failed
// attempt.
void Store::template_failed(std::string_view goal_id) {
  guard([&] {
    if (auto id = template_of(impl_->db, goal_id))
      exec(impl_->db, "UPDATE plan_templates SET failures = failures + 1 WHERE id = ?1", *id);
  });
}

}  // namespace tr_core::store
