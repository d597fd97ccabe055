/*
 * Turns a finished task, a replaced plan or a user's rating into learning. Each of the three entry
 * points moves the confidence of the goal's patterns, describes the event in an episode and
 * records it. They then hand over to reflect_episode, which reads the episode back through the id
 * stored in Learned, so recording has to come first. Learned gathers the effects along the way and
 * is returned to the caller.
 */
#include "tr_core/learn/loop.hpp"

#include <chrono>

#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/learn/reflector.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/llm/router.hpp"

namespace tr_core::learn {

namespace {

using model::TaskStatus;

// Moves the goal's patterns by `delta` and lists them in the report.
std::vector<std::string> adjust(store::Store& store, const std::string& goal_id, bool up, bool count_use,
                                Learned& learned) {
  // The ids are returned as well as reported, because callers store them in the episode as the
  // patterns behind the plan.
  auto ids = store.goal_patterns(goal_id);
  store.adjust_patterns(ids, up ? kReinforce : kWeaken, count_use);
  (up ? learned.reinforced : learned.weakened) = ids;
  return ids;
}

// Whole seconds from start to end, 0 when negative; only for a finished task
// with both times.
std::optional<std::int64_t> task_duration(const model::Task& task) {
  if (task.status != TaskStatus::done || !task.started_at || !task.completed_at) return std::nullopt;
  // The cast drops fractions, so 59.9 seconds count as 59.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*task.completed_at - *task.started_at).count();
  return secs < 0 ? 0 : secs;
}

bool is_open(TaskStatus s) { return s == TaskStatus::todo || s == TaskStatus::in_progress || s == TaskStatus::blocked; }

}  // namespace

// Needs learned.episode_id to be set. With reflect off, an episode worth reflecting on stays
// unmarked and so remains in unreflected_episodes; one not worth it is marked at once either way.
void reflect_episode(store::Store& store, const llm::Router& router, Learned& learned, bool reflect) {
  // Upkeep runs on each event, even with reflect off. Since callers adjust confidence first, an
  // unapproved pattern weakened below the pruning threshold by this event can be deleted right
  // here.
  learned.pruned = store.maintain_patterns(std::chrono::system_clock::now()).second;
  const WorkEpisode episode = store.episode(learned.episode_id);
  if (!reflector::should_reflect(episode)) {
    store.mark_reflected(episode.id);
    return;
  }
  if (!reflect) return;
  try {
    learned.outcomes = reflector::reflect(store, router, episode);
  } catch (const std::exception& e) {
    // The episode is already recorded, so a failed reflection is reported as text instead of
    // failing the whole call.
    learned.reflect_error = Error::from(e).chain(": ");
  }
}

Learned task_finished(store::Store& store, const llm::Router& router, const store::Completion& completion,
                      std::string_view notes, bool reflect) {
  const model::Task& task = completion.task;
  const model::Goal goal = store.goal(task.goal_id);
  Learned learned;
  // Any status other than done is treated as a failure and weakens the patterns.
  const bool done = task.status == TaskStatus::done;
  const auto ids = adjust(store, goal.id, done, true, learned);
  const auto duration = task_duration(task);
  const auto attempts = store.attempts(task.id);

  std::vector<std::int64_t> similar;
  std::optional<embed::Vector> title_vector;
  try {
    title_vector = embed::embed(task.title);
  } catch (const std::exception&) {
    // Without a vector there are no similar tasks to compare with.
  }
  // Asked before this episode is recorded, so the task's own duration is not among those it is
  // compared with. Only the embedding above may fail quietly; an error from the store still
  // reaches the caller.
  if (title_vector) similar = store.similar_task_durations(*title_vector);

  const auto outcome = done ? model::Outcome::pass : model::Outcome::fail;
  NewEpisode episode;
  episode.kind = EpisodeKind::task;
  episode.goal_id = goal.id;
  episode.task_id = task.id;
  episode.outcome = done ? EpisodeOutcome::pass : EpisodeOutcome::fail;
  episode.summary = task_summary(goal, task, outcome, completion.attempts, notes, duration, similar);
  episode.details = json::Value::object();
  episode.details["attempts"] = attempts;
  episode.details["criteria"] = task.criteria;
  episode.details["estimate_minutes"] =
      task.estimate_minutes ? json::Value(*task.estimate_minutes) : json::Value(nullptr);
  episode.details["similar_durations_secs"] = similar;
  episode.duration_secs = duration;
  episode.patterns_used = ids;
  // The title is also what the search above embeds, so later tasks are matched title against
  // title.
  episode.embed_text = task.title;
  learned.episode_id = store.record_episode(episode);

  reflect_episode(store, router, learned, reflect);
  return learned;
}

std::pair<planner::PlanResult, Learned> plan_replaced(store::Store& store, const llm::Router& router,
                                                      std::string_view goal_id, std::string_view reason, bool reflect) {
  const model::Goal goal = store.goal(goal_id);
  // Tasks and pattern ids are read before planning, so that they describe the outgoing plan and
  // not the new one.
  const auto old_tasks = store.tasks_for_goal(goal.id);
  const auto ids = store.goal_patterns(goal.id);

  // Planning comes before any penalty: if it throws, no pattern is weakened here and no replan
  // episode is recorded.
  planner::PlanResult plan = planner::plan_goal(store, router, goal_id, true);

  Learned learned;
  // The false leaves the use count and last-use time alone, since a replaced plan is not a fresh
  // use of its patterns.
  store.adjust_patterns(ids, kWeaken, false);
  learned.weakened = ids;
  charge_planner(store, goal, "plan replaced by the user");

  std::vector<std::string> replaced;
  // Tasks that are no longer open, such as finished ones, are not reported as replaced.
  for (const auto& t : old_tasks)
    if (is_open(t.status)) replaced.push_back(t.title);
  std::vector<std::string> added;
  for (const auto& t : plan.tasks) added.push_back(t.title);

  std::string summary = fmt::format("The user replaced the plan for goal \"{}\".\n", goal.title);
  if (const auto r = text::trim_unicode(reason); !r.empty()) summary += fmt::format("User's reason: {}\n", r);
  summary +=
      fmt::format("Replaced tasks:\n- {}\nNew tasks:\n- {}\n", fmt::join(replaced, "\n- "), fmt::join(added, "\n- "));

  NewEpisode episode;
  episode.kind = EpisodeKind::replan;
  episode.goal_id = goal.id;
  episode.outcome = EpisodeOutcome::corrected;
  episode.summary = std::move(summary);
  episode.details = json::Value::object();
  episode.details["new"] = added;
  episode.details["old_planned_by"] = goal.planned_by ? json::Value(*goal.planned_by) : json::Value(nullptr);
  // The details keep the reason as given, while the summary trims it and leaves out a blank one.
  episode.details["reason"] = std::string(reason);
  episode.details["replaced"] = replaced;
  episode.patterns_used = ids;
  episode.embed_text = goal.title;
  learned.episode_id = store.record_episode(episode);

  reflect_episode(store, router, learned, reflect);
  return {std::move(plan), std::move(learned)};
}

// The id may name a task or a goal and is tried as a task first. Any error in that lookup means
// "not a task", so an id that is neither fails in the goal lookup that follows.
Learned plan_feedback(store::Store& store, const llm::Router& router, std::string_view id, bool up,
                      std::string_view notes, bool reflect) {
  std::optional<model::Task> task;
  try {
    task = store.task(id);
  } catch (const std::exception&) {
    // Not a task: the rating is on a goal's plan.
  }
  const model::Goal goal = store.goal(task ? std::string_view(task->goal_id) : id);

  Learned learned;
  const auto ids = adjust(store, goal.id, up, false, learned);
  // Only a thumbs down on the whole plan counts against the planner; one on a single task just
  // weakens the goal's patterns.
  if (!up && !task) charge_planner(store, goal, "plan rated down by the user");

  const std::string subject = task ? fmt::format("task \"{}\" (goal \"{}\")", task->title, goal.title)
                                   : fmt::format("the plan for goal \"{}\"", goal.title);
  std::string summary = fmt::format("The user rated {} {}.\n", subject, up ? "thumbs up" : "thumbs down");
  if (const auto n = text::trim_unicode(notes); !n.empty()) summary += fmt::format("User's comment: {}\n", n);

  NewEpisode episode;
  episode.kind = EpisodeKind::feedback;
  episode.goal_id = goal.id;
  if (task) episode.task_id = task->id;
  episode.outcome = up ? EpisodeOutcome::up : EpisodeOutcome::down;
  episode.summary = std::move(summary);
  episode.details = json::Value::object();
  episode.details["notes"] = std::string(notes);
  episode.patterns_used = ids;
  episode.embed_text = task ? task->title : goal.title;
  learned.episode_id = store.record_episode(episode);

  reflect_episode(store, router, learned, reflect);
  return learned;
}

}  // namespace tr_core::learn
