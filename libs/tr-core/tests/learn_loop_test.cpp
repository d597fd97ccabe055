// The learning steps: finished tasks, replaced plans and plan ratings.
#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/learn/rules.hpp"

using namespace learn_test;
using namespace tr_core;
using learn::EpisodeKind;
using learn::EpisodeOutcome;
using ::testing::HasSubstr;

namespace {

// Builds one task in the form a planner's JSON answer uses, for the fake model reply in the replan
// test. The empty parent and depends_on keep the tasks flat and independent, so the expected
// summary is just a list of titles.
Value planned(std::string key, std::string title, std::vector<std::string> criteria = {}) {
  Value t = Value::object();
  t["key"] = key;
  t["title"] = title;
  t["description"] = "";
  t["parent"] = "";
  t["depends_on"] = Value::array();
  t["acceptance_criteria"] = criteria;
  t["estimate_minutes"] = 10;
  return t;
}

}  // namespace

// The tests share one pattern: build a goal with linked patterns, note the confidences, run a
// learning step, then compare the stored patterns, the episode and the recorded model calls.
class LoopTest : public LearnTest {
 protected:
  // A goal with two linked patterns and one task; returns (goal, task, pattern ids).
  std::tuple<model::Goal, model::Task, std::vector<std::string>> goal_with_patterns(
      std::optional<std::string> planned_by = std::nullopt) {
    auto goal = make_goal("Release 2.0");
    // Different scopes, so that the store never merges them.
    auto a = add_pattern("tagging a release", "sign the tag", learn::Scope::repo, "r1", 0.5);
    auto b = add_pattern("writing the changelog", "group by area", learn::Scope::repo, "r2", 0.95);
    // The links are what connect a later result to the patterns: finishing a task, rating or
    // replanning under this goal moves the confidence of these two.
    store().set_goal_patterns(goal.id, {a.id, b.id});
    auto tasks = add_tasks(goal.id, {new_task("t", "Tag the release", std::nullopt, {"tag exists"})});
    if (planned_by) store().set_goal_planned_by(goal.id, *planned_by);
    std::vector<std::string> ids{a.id, b.id};
    // Ids are sorted because the tests compare whole vectors with the reported ids, where order
    // counts. The position says nothing about which pattern started at 0.5 and which at 0.95.
    std::sort(ids.begin(), ids.end());
    // The goal is read again so that the returned copy includes the planner set just above; the
    // local copy was made before that.
    return {store().goal(goal.id), tasks[0], ids};
  }

  // Reads the store afresh and keeps the order of ids, so a vector taken before a step can be
  // compared with one taken after it, index by index.
  std::vector<double> confidences(const std::vector<std::string>& ids) {
    std::vector<double> out;
    for (const auto& id : ids) out.push_back(store().pattern(id).confidence);
    return out;
  }
};

TEST_F(LoopTest, APassingTaskReinforcesCountsAUseAndRecordsItsEpisode) {
  auto [goal, task, ids] = goal_with_patterns();
  // Starting the task first is what gives the episode a duration. The failing-task test skips this
  // step and expects none.
  store().set_task_status(task.id, model::TaskStatus::in_progress);
  const auto before = confidences(ids);
  auto completion = store().complete_task(task.id, model::Outcome::pass, "");

  auto learned = learn::task_finished(store(), no_model(), completion, "", true);

  EXPECT_EQ(learned.reinforced, ids);
  EXPECT_TRUE(learned.weakened.empty());
  const auto after = confidences(ids);
  // The cap matters for one of the two: 0.5 rises to 0.6, while 0.95 + 0.1 would be 1.05 and stops
  // at 1.0. As the id order is not known here, both checks apply the cap.
  EXPECT_NEAR(after[0], std::min(1.0, before[0] + 0.1), 1e-9);
  EXPECT_NEAR(after[1], std::min(1.0, before[1] + 0.1), 1e-9);
  for (const auto& id : ids) EXPECT_EQ(store().pattern(id).uses, 1);

  const auto e = store().episode(learned.episode_id);
  EXPECT_EQ(e.kind, EpisodeKind::task);
  EXPECT_EQ(e.outcome, EpisodeOutcome::pass);
  EXPECT_EQ(e.goal_id, goal.id);
  EXPECT_EQ(e.task_id, task.id);
  EXPECT_EQ(e.patterns_used, ids);
  ASSERT_TRUE(e.duration_secs.has_value());
  EXPECT_GE(*e.duration_secs, 0);
  // The expected text comes from the same summary function, given attempt count 1, empty notes and
  // no similar durations, so this checks the inputs passed to it rather than the wording.
  EXPECT_EQ(e.summary, learn::task_summary(goal, completion.task, model::Outcome::pass, 1, "", e.duration_secs, {}));
  ASSERT_TRUE(e.details.is_object());
  EXPECT_EQ(e.details["attempts"].size(), 1u);
  EXPECT_EQ(e.details["criteria"], json::parse(R"([{"met":true,"text":"tag exists"}])"));
  EXPECT_TRUE(e.details["estimate_minutes"].is_null());
  EXPECT_TRUE(e.details["similar_durations_secs"].is_array());
  // A quick, quiet pass teaches nothing: reflected at once, without a model.
  EXPECT_TRUE(e.reflected_at.has_value());
  EXPECT_FALSE(learned.reflect_error);
}

TEST_F(LoopTest, AFailedTaskWeakensAndKeepsTheReflectionErrorAsText) {
  auto [goal, task, ids] = goal_with_patterns();
  const auto before = confidences(ids);
  auto completion = store().complete_task(task.id, model::Outcome::fail, "  the signing key expired ");

  auto learned = learn::task_finished(store(), no_model(), completion, "  the signing key expired ", true);

  EXPECT_EQ(learned.weakened, ids);
  const auto after = confidences(ids);
  // No floor is needed in the expected value, since 0.5 drops to 0.3 and 0.95 to 0.75.
  EXPECT_NEAR(after[0], before[0] - 0.2, 1e-9);
  EXPECT_NEAR(after[1], before[1] - 0.2, 1e-9);
  // With reflection on and no model, the failure comes back as text instead of an exception, so
  // the weakened patterns and the episode are kept.
  ASSERT_TRUE(learned.reflect_error);
  EXPECT_THAT(*learned.reflect_error, HasSubstr("no LLM backend available for reflect"));
  const auto e = store().episode(learned.episode_id);
  EXPECT_EQ(e.outcome, EpisodeOutcome::fail);
  EXPECT_FALSE(e.duration_secs);
  // The notes went in with spaces around them; the summary holds them trimmed.
  EXPECT_THAT(e.summary, HasSubstr("\nNotes: the signing key expired\n"));
  // A failed reflection leaves the episode unmarked, so it still counts as not yet reflected.
  EXPECT_FALSE(e.reflected_at);
  EXPECT_TRUE(learned.outcomes.empty());
}

TEST_F(LoopTest, TheReflectorsPatternsReachTheReport) {
  auto [goal, task, ids] = goal_with_patterns();
  auto completion = store().complete_task(task.id, model::Outcome::fail, "");
  // The reply must be in place before task_finished runs, because reflection calls the model
  // within that call.
  fake_.reply_json("/api/chat", ollama_reply(answer_with({proposal("signing a tag", "check the key's expiry first",
                                                                   "site", "keys.example.com")})));

  auto learned = learn::task_finished(store(), local_model(), completion, "", true);

  ASSERT_EQ(learned.outcomes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<learn::Added>(learned.outcomes[0]));
  // A pattern proposed by the reflector is stored as pending, not as approved.
  EXPECT_EQ(learn::pattern_of(learned.outcomes[0]).status, learn::PatternStatus::pending);
  EXPECT_FALSE(learned.reflect_error);
  EXPECT_TRUE(store().episode(learned.episode_id).reflected_at);
}

TEST_F(LoopTest, WithoutReflectionAWorthyEpisodeWaits) {
  auto [goal, task, ids] = goal_with_patterns();
  auto completion = store().complete_task(task.id, model::Outcome::fail, "");
  // A working model is passed on purpose: the empty request list below then shows that the false
  // flag, not a missing model, held reflection back.
  auto learned = learn::task_finished(store(), local_model(), completion, "", false);
  EXPECT_FALSE(learned.reflect_error);
  EXPECT_FALSE(store().episode(learned.episode_id).reflected_at);
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(LoopTest, UpkeepPrunesWeakUnapprovedPatterns) {
  auto [goal, task, ids] = goal_with_patterns();
  // This pattern is not linked to the goal, so the passing task does not lift its 0.1 before
  // upkeep looks at it.
  auto weak =
      add_pattern("stale advice", "ignore it", learn::Scope::language, "cobol", 0.1, learn::PatternStatus::pending);
  auto completion = store().complete_task(task.id, model::Outcome::pass, "");
  auto learned = learn::task_finished(store(), no_model(), completion, "", false);
  // Exactly one is removed: the linked patterns, now at 0.6 and 1.0, stay.
  EXPECT_EQ(learned.pruned, 1u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM patterns WHERE id = '" + weak.id + "'"), std::vector<std::string>{"0"});
}

TEST_F(LoopTest, ThumbsDownOnAPlanChargesItsPlannerButNotOnATask) {
  auto [goal, task, ids] = goal_with_patterns("local");
  const auto before = confidences(ids);

  // The same function takes a task id or a goal id. Both ratings weaken the goal's patterns, but
  // the planner is charged for the goal rating alone.
  auto on_task = learn::plan_feedback(store(), no_model(), task.id, false, "", true);
  EXPECT_EQ(on_task.weakened, ids);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'plan'"), std::vector<std::string>{"0"});
  auto e = store().episode(on_task.episode_id);
  EXPECT_EQ(e.kind, EpisodeKind::feedback);
  EXPECT_EQ(e.outcome, EpisodeOutcome::down);
  EXPECT_EQ(e.task_id, task.id);
  EXPECT_EQ(e.summary, "The user rated task \"Tag the release\" (goal \"Release 2.0\") thumbs down.\n");
  EXPECT_EQ(e.details, json::parse(R"({"notes":""})"));

  auto on_goal = learn::plan_feedback(store(), no_model(), goal.id, false, "  too many steps ", true);
  // The charge is a failed plan call stored under the goal's planner; the helper joins the columns
  // with a bar.
  EXPECT_EQ(sql("SELECT backend, ok, error FROM llm_calls WHERE purpose = 'plan'"),
            std::vector<std::string>{"local|0|plan rated down by the user"});
  e = store().episode(on_goal.episode_id);
  EXPECT_FALSE(e.task_id);
  EXPECT_EQ(e.summary,
            "The user rated the plan for goal \"Release 2.0\" thumbs down.\nUser's comment: too many steps\n");
  // Details keep the comment exactly as typed, while the summary above trims it.
  EXPECT_EQ(e.details, json::parse(R"({"notes":"  too many steps "})"));
  // Uses are not counted by ratings; two ratings lower twice.
  const auto after = confidences(ids);
  // Two ratings of 0.2 each take 0.5 to 0.1 and 0.95 to 0.55, so the floor at zero is not reached.
  EXPECT_NEAR(after[0], std::max(0.0, before[0] - 0.4), 1e-9);
  EXPECT_EQ(store().pattern(ids[0]).uses, 0);
}

TEST_F(LoopTest, ThumbsUpReinforcesWithoutCharge) {
  auto [goal, task, ids] = goal_with_patterns("claude");
  // A comment of nothing but whitespace counts as none: the summary gets no comment line and the
  // episode needs no reflection.
  auto learned = learn::plan_feedback(store(), no_model(), goal.id, true, " \n", true);
  EXPECT_EQ(learned.reinforced, ids);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM llm_calls"), std::vector<std::string>{"0"});
  auto e = store().episode(learned.episode_id);
  EXPECT_EQ(e.outcome, EpisodeOutcome::up);
  EXPECT_EQ(e.summary, "The user rated the plan for goal \"Release 2.0\" thumbs up.\n");
  // Nothing to learn from a silent thumbs up.
  EXPECT_TRUE(e.reflected_at);
  EXPECT_FALSE(learned.reflect_error);
}

TEST_F(LoopTest, RatingAnUnknownIdChangesNothing) {
  auto [goal, task, ids] = goal_with_patterns();
  const auto before = confidences(ids);
  // An id that matches neither a task nor a goal ends in the goal lookup's error, thrown before
  // any pattern or episode is written.
  EXPECT_THAT(error_of([&] { learn::plan_feedback(store(), no_model(), "nope42", false, "", true); }),
              HasSubstr("no goal with id"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"0"});
  EXPECT_EQ(confidences(ids), before);
}

TEST_F(LoopTest, ReplacingAPlanWeakensChargesAndRecordsTheChange) {
  auto [goal, task, ids] = goal_with_patterns("cache");
  const auto before = confidences(ids);
  fake_.reply_json("/api/chat",
                   ollama_reply(Value{{"tasks", Value::array({planned("a", "Write notes", {"notes exist"}),
                                                              planned("b", "Publish", {"it is live"})})}}));

  // The false flag turns off reflection alone; the model is still needed here to make the new
  // plan.
  auto [plan, learned] = learn::plan_replaced(store(), local_model(), goal.id, "  wrong order ", false);

  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(learned.weakened, ids);
  EXPECT_NEAR(confidences(ids)[0], before[0] - 0.2, 1e-9);
  EXPECT_EQ(store().pattern(ids[0]).uses, 0);
  // The charge goes to the planner of the old plan. Filtering on ok = 0 keeps a successful call
  // for the new plan out of the result.
  EXPECT_EQ(sql("SELECT backend, error FROM llm_calls WHERE purpose = 'plan' AND ok = 0"),
            std::vector<std::string>{"cache|plan replaced by the user"});
  const auto e = store().episode(learned.episode_id);
  EXPECT_EQ(e.kind, EpisodeKind::replan);
  EXPECT_EQ(e.outcome, EpisodeOutcome::corrected);
  EXPECT_FALSE(e.task_id);
  EXPECT_EQ(e.summary,
            "The user replaced the plan for goal \"Release 2.0\".\nUser's reason: wrong order\n"
            "Replaced tasks:\n- Tag the release\nNew tasks:\n- Write notes\n- Publish\n");
  EXPECT_EQ(e.details, json::parse(R"({"new":["Write notes","Publish"],"old_planned_by":"cache",)"
                                   R"("reason":"  wrong order ","replaced":["Tag the release"]})"));
  // Corrections are always worth a lesson; without reflection the episode waits.
  EXPECT_FALSE(e.reflected_at);
}

TEST_F(LoopTest, APlannerFailureEndsTheReplanBeforeAnythingIsLearned) {
  auto [goal, task, ids] = goal_with_patterns("local");
  const auto before = confidences(ids);
  // Unlike a failed reflection, a failed planning call throws. Planning comes first, so the old
  // plan's patterns keep their confidence and no episode is recorded.
  EXPECT_THAT(error_of([&] { learn::plan_replaced(store(), no_model(), goal.id, "", true); }),
              HasSubstr("no LLM backend available for plan"));
  EXPECT_EQ(confidences(ids), before);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"0"});
}
