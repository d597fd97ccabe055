// Match contexts of goals, rules taught by hand, task summaries, planner
// charges and medians.
#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/learn/rules.hpp"

using namespace learn_test;
using namespace tr_core;
using learn::Scope;
using ::testing::HasSubstr;

namespace {

// The defaults give a goal with neither repo nor languages. The id can be the same for all of them
// because these goals go straight into the functions under test and are not put in a store.
model::Goal goal_of(std::string title, std::string description, std::optional<std::string> repo = std::nullopt,
                    std::vector<std::string> languages = {}) {
  model::Goal g;
  g.id = "g1";
  g.title = std::move(title);
  g.description = std::move(description);
  g.repo = std::move(repo);
  g.languages = std::move(languages);
  return g;
}

// Sets just the two fields that the scope cases vary and leaves the rest at their defaults.
// learn::pattern_of, called further down on an outcome, is a different function, so keep the
// qualifier there.
learn::Pattern pattern_of(Scope scope, std::string value) {
  learn::Pattern p;
  p.scope = scope;
  p.scope_value = std::move(value);
  return p;
}

}  // namespace

TEST(MatchContext, ForGoalJoinsTitleAndDescriptionWithALineFeed) {
  // An empty description still leaves the line feed after the title, so the text is "Ship it\n"
  // and not "Ship it".
  auto c = learn::for_goal(goal_of("Ship it", "", std::string("org/app"), {"Rust", "Go"}));
  EXPECT_EQ(c.text, "Ship it\n");
  EXPECT_EQ(c.repo, std::optional<std::string>("org/app"));
  EXPECT_EQ(c.languages, (std::vector<std::string>{"Rust", "Go"}));
  EXPECT_EQ(learn::for_goal(goal_of("T", "two\nlines")).text, "T\ntwo\nlines");

  // Free text goes in unchanged, without the added line feed, and brings no repo or languages.
  auto t = learn::for_text("just text");
  EXPECT_EQ(t.text, "just text");
  EXPECT_FALSE(t.repo);
  EXPECT_TRUE(t.languages.empty());
}

TEST(MatchContext, ScopesOfGoalsFromTheirContext) {
  struct Case {
    model::Goal goal;
    learn::Pattern pattern;
    bool applies;
  };
  // Repos match whatever their case. A language matches either an entry in the goal's list or a
  // whole word of the text, so "kotlinx" and "mykotlin" do not count, and "C++" is found through
  // the list but not in the text. A site covers its subdomains, as docs.shop.example.com does for
  // example.com, and an empty site value matches nothing.
  const std::vector<Case> cases = {
      {goal_of("x", "", std::string("MyOrg/App")), pattern_of(Scope::repo, "myorg/app"), true},
      {goal_of("x", ""), pattern_of(Scope::repo, "myorg/app"), false},
      {goal_of("Port the parser to Kotlin.", ""), pattern_of(Scope::language, "kotlin"), true},
      {goal_of("x", "", std::nullopt, {"Kotlin"}), pattern_of(Scope::language, "kotlin"), true},
      {goal_of("Use kotlinx and mykotlin", ""), pattern_of(Scope::language, "kotlin"), false},
      {goal_of("Write C++ code", ""), pattern_of(Scope::language, "c++"), false},
      {goal_of("x", "", std::nullopt, {"C++"}), pattern_of(Scope::language, "c++"), true},
      {goal_of("x", "see https://docs.shop.example.com/a"), pattern_of(Scope::site, "example.com"), true},
      {goal_of("x", "example.com"), pattern_of(Scope::site, ""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(learn::for_goal(c.goal).applies(c.pattern), c.applies) << c.goal.title << " / " << c.pattern.scope_value;
}

TEST(Median, UpperMiddleOfTheSortedValues) {
  // No values give no median, which callers must tell apart from a median of 0.
  EXPECT_EQ(learn::median({}), std::nullopt);
  EXPECT_EQ(learn::median({7}), 7);
  // Sorted, this is 60, 300, 600, 1200. An even count takes the upper of the two middle values,
  // 600, and not their mean of 450.
  EXPECT_EQ(learn::median({600, 60, 300, 1200}), 600);
  EXPECT_EQ(learn::median({100, 300, 200, 400}), 300);
  EXPECT_EQ(learn::median({5, -1, 3}), 3);
}

TEST(TaskSummary, PiecesInOrder) {
  const auto goal = goal_of("Release 2.0", "");
  model::Task bare;
  bare.title = "Tag the release";
  // Copied after the title is set, so both tasks share it and differ only in the optional pieces.
  model::Task full = bare;
  full.description = "  the tag on main  ";
  // One criterion has no verdict value and the other has true, yet the summary prints both alike.
  full.criteria = {{"tag exists", std::nullopt}, {"CI green", true}};
  full.estimate_minutes = 30;

  struct Case {
    const model::Task* task;
    model::Outcome outcome;
    std::int64_t attempt;
    std::string notes;
    std::optional<std::int64_t> duration;
    std::vector<std::int64_t> similar;
    std::string expected;
  };
  // Durations are in seconds and are shown as whole minutes: 119 becomes 1 min, and the median of
  // 600 becomes 10 min. The cut is towards zero, so -59 gives 0 and not -1. The description keeps
  // its outer spaces while the notes are trimmed.
  const std::vector<Case> cases = {
      {&bare,
       model::Outcome::pass,
       1,
       "",
       std::nullopt,
       {},
       "Goal: Release 2.0\nTask: Tag the release\nResult: pass (attempt 1)\n"},
      {&full,
       model::Outcome::fail,
       3,
       "  flaky runner \n",
       119,
       {600, 60, 300, 1200},
       "Goal: Release 2.0\nTask: Tag the release\nDescription:   the tag on main  \n"
       "Acceptance criterion: tag exists\nAcceptance criterion: CI green\nResult: fail (attempt 3)\n"
       "Notes: flaky runner\nTook 1 min (estimate 30 min); similar past tasks took a median of 10 min\n"},
      // White-space notes add no line; no duration hides the estimate and the median.
      {&full,
       model::Outcome::pass,
       2,
       " \t\n",
       std::nullopt,
       {600},
       "Goal: Release 2.0\nTask: Tag the release\nDescription:   the tag on main  \n"
       "Acceptance criterion: tag exists\nAcceptance criterion: CI green\nResult: pass (attempt 2)\n"},
      {&bare,
       model::Outcome::pass,
       1,
       "",
       -59,
       {},
       "Goal: Release 2.0\nTask: Tag the release\nResult: pass (attempt 1)\nTook 0 min\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(learn::task_summary(goal, *c.task, c.outcome, c.attempt, c.notes, c.duration, c.similar), c.expected);
}

TEST(Lower, FullUnicodeLowerCase) {
  EXPECT_EQ(learn::lower("Repo-X ÄÖ"), "repo-x äö");
  // One character of two bytes becomes two characters of three bytes, so lower-casing can change
  // the length, and offsets into the result do not fit the input.
  EXPECT_EQ(learn::lower("\xC4\xB0"), "i\xCC\x87");  // capital I with dot above
}

// Adds no state to LearnTest; it only gives these tests a suite name of their own.
class LearnRuleTest : public LearnTest {};

TEST_F(LearnRuleTest, TaughtRuleIsTrimmedApprovedAndTheUsers) {
  // The trigger loses more than white space: the leading "When" and the closing colon go too. The
  // guidance is only trimmed, and the scope value is also lower-cased.
  auto outcome =
      learn::learn_rule(store(), "  When deploying the docs:  ", " run make docs first \n", Scope::repo, "  Repo-X ");
  ASSERT_TRUE(std::holds_alternative<learn::Added>(outcome));
  const auto& p = learn::pattern_of(outcome);
  EXPECT_EQ(p.trigger, "deploying the docs");
  EXPECT_EQ(p.guidance, "run make docs first");
  EXPECT_EQ(p.scope, Scope::repo);
  EXPECT_EQ(p.scope_value, "repo-x");
  EXPECT_DOUBLE_EQ(p.confidence, 0.8);
  EXPECT_EQ(p.status, learn::PatternStatus::approved);
  EXPECT_EQ(p.origin, learn::Origin::user);
  EXPECT_TRUE(p.source_episode_ids.empty());
  // Reads the rule back by id and compares it whole, so the returned pattern must equal the stored
  // one in every field that its equality covers.
  EXPECT_EQ(store().pattern(p.id), p);
}

TEST_F(LearnRuleTest, RefusedRulesStoreNothing) {
  // A scope value of nothing but white space counts as missing.
  EXPECT_EQ(error_of([&] { learn::learn_rule(store(), "deploy", "do it", Scope::site, "  \t"); }),
            "a site pattern needs a scope value");
  // A blank trigger is enough for a refusal, even with usable guidance.
  EXPECT_EQ(error_of([&] { learn::learn_rule(store(), " \n ", "do it", Scope::global, ""); }),
            "pattern trigger and guidance must not be empty");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM patterns"), std::vector<std::string>{"0"});
}

TEST_F(LearnRuleTest, ChargingThePlannerLogsOneFailedPlanCall) {
  auto unplanned = make_goal("Never planned");
  // A goal with no recorded planner has nobody to charge, so no call is logged.
  learn::charge_planner(store(), store().goal(unplanned.id), "plan rated down by the user");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM llm_calls"), std::vector<std::string>{"0"});

  auto planned = make_goal("Planned");
  store().set_goal_planned_by(planned.id, "cache");
  // The goal is fetched again because the local copy was made before set_goal_planned_by and lacks
  // the planner.
  learn::charge_planner(store(), store().goal(planned.id), "plan replaced by the user");
  // The planner's name lands in the backend column and the model stays empty. The token counts are
  // NULL, meaning unknown, while the duration is a real 0.
  EXPECT_EQ(sql("SELECT purpose, backend, model, ok, error, input_tokens, output_tokens, duration_ms FROM llm_calls"),
            std::vector<std::string>{"plan|cache||0|plan replaced by the user|NULL|NULL|0"});
}
