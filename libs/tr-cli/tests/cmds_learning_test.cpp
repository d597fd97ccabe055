// The feedback, learn, reflect and episodes commands, run through the real
// executable against a fresh home folder and a local model server.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cmds_fixture.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/learn/patterns.hpp"
#include "tr_core/model.hpp"

namespace {

using namespace cmds_test;
using tr_core::learn::EpisodeKind;
using tr_core::learn::EpisodeOutcome;
using tr_core::learn::WorkEpisode;
using tr_core::model::Goal;
using tr_core::model::Task;
using tr_core::store::NewTask;

// Drives the commands that record experience and turn it into patterns, and checks both their
// output and what they leave in the store. A rating or a finished task becomes an episode,
// reflection sends episodes to the model server, and the returned lessons are added, merged or
// matched with rejected patterns. Tests set the server's answer before running a command, then
// read episodes, patterns and usage counts back from the same store file. The two constants here
// surround the reason in the notice printed when reflection fails, a case in which the command
// itself still succeeds.
const std::string kDeferred = "Reflection deferred (all LLM backends failed for reflect: ";
const std::string kDeferredEnd = "); run `tr reflect` later.\n";

// Helpers that seed the store directly, so a test can start from a planned goal, a linked pattern
// or a waiting episode without running the commands that normally make them.
class CmdsLearning : public CmdsFixture {
 protected:
  // Goal "Ship login", planned by the given backend, with the task "Form".
  std::pair<Goal, Task> goal_with_task(const std::optional<std::string>& planned_by = "claude") {
    return with_store([&](Store& s) {
      auto goal = s.create_goal("Ship login", "", tr_core::context::ProjectContext{});
      // Names the backend that a bad plan rating is charged to; with nullopt the goal is left
      // without a planner.
      if (planned_by) s.set_goal_planned_by(goal.id, *planned_by);
      std::vector<NewTask> batch(1);
      batch[0].key = "f";
      batch[0].title = "Form";
      auto tasks = s.insert_tasks(goal.id, batch);
      // The goal is read again because the local copy dates from before set_goal_planned_by and
      // would lack the planner.
      return std::make_pair(s.goal(goal.id), tasks.at(0));
    });
  }

  // A pattern given to the goal's planner.
  Pattern linked_pattern(const Goal& goal, double confidence) {
    // Approved and tied to a site, and then listed as used by the goal's plan, so that ratings of
    // the goal or its task have a pattern whose confidence can move.
    auto p = seed_pattern("checkout pages", "mock the payment provider", confidence, PatternStatus::approved,
                          Scope::site, "pay.example.com");
    with_store([&](Store& s) {
      s.set_goal_patterns(goal.id, {p.id});
      return 0;
    });
    return p;
  }

  WorkEpisode last_episode() {
    auto list = with_store([](Store& s) { return s.episodes(1); });
    // EXPECT does not stop the test, and ASSERT cannot be used in a function that returns a value,
    // so an empty list yields a blank episode instead of an index out of range.
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? WorkEpisode{} : list[0];
  }

  // Failed "plan" calls logged against a backend.
  std::int64_t plan_charges(const std::string& backend) {
    std::int64_t failed = 0;
    for (const auto& u : with_store([](Store& s) { return s.llm_usage(); }))
      if (u.purpose == "plan" && u.backend == backend) failed += u.calls - u.ok;
    return failed;
  }

  std::int64_t record(const std::string& summary, EpisodeKind kind = EpisodeKind::feedback,
                      EpisodeOutcome outcome = EpisodeOutcome::up) {
    // Writes the episode straight to the store, so no reflection runs and it stays open for `tr
    // reflect`. The summary also serves as the text to embed.
    return with_store([&](Store& s) {
      tr_core::learn::NewEpisode e;
      e.kind = kind;
      e.outcome = outcome;
      e.summary = summary;
      e.embed_text = summary;
      return s.record_episode(e);
    });
  }
};

// ---- tr feedback ----

TEST_F(CmdsLearning, FeedbackOnTaskOrPlanRecordsTheEpisodeAndChargesOnlyADownRatedPlan) {
  auto [goal, task] = goal_with_task();
  auto linked = linked_pattern(goal, 0.5);
  struct Case {
    bool on_task;
    bool up;
    std::string subject;
    std::int64_t charges_after;
    double confidence_after;
  };
  const std::string task_subject = "task \"Form\" (goal \"Ship login\")";
  const std::string plan_subject = "the plan for goal \"Ship login\"";
  // The rows build on each other, as the pattern and the charges carry over. From 0.5, a thumbs up
  // adds 0.1 and a thumbs down takes 0.2: 0.6, 0.4, 0.5, 0.3. Reordering the rows would change the
  // expected numbers.
  const std::vector<Case> cases = {
      {true, true, task_subject, 0, 0.6},
      {true, false, task_subject, 0, 0.4},
      {false, true, plan_subject, 0, 0.5},
      {false, false, plan_subject, 1, 0.3},
  };
  for (const auto& c : cases) {
    // The command takes one id for both kinds: a task id rates the task, a goal id rates its plan.
    const std::string id = c.on_task ? task.id : goal.id;
    SCOPED_TRACE(id + (c.up ? " up" : " down"));
    auto r = tr({"feedback", id, c.up ? "up" : "down", "--no-reflect"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Recorded ") + (c.up ? "👍" : "👎") + " for " + id + ".\n");
    EXPECT_EQ(r.err, "");

    auto e = last_episode();
    EXPECT_EQ(e.kind, EpisodeKind::feedback);
    EXPECT_EQ(e.outcome, c.up ? EpisodeOutcome::up : EpisodeOutcome::down);
    EXPECT_EQ(e.goal_id, goal.id);
    EXPECT_EQ(e.task_id, c.on_task ? std::optional<std::string>(task.id) : std::nullopt);
    EXPECT_EQ(e.summary, "The user rated " + c.subject + (c.up ? " thumbs up" : " thumbs down") + ".\n");
    EXPECT_EQ(e.details, tr_core::json::parse(R"({"notes":""})"));
    EXPECT_EQ(e.patterns_used, std::vector<std::string>{linked.id});
    // A plain thumbs up teaches nothing and is done with; a down waits for `tr reflect`.
    EXPECT_EQ(e.reflected_at.has_value(), c.up);

    // Counts over the whole test so far. It stays at 0 through the thumbs down on the task and
    // reaches 1 only when the plan itself is rated down.
    EXPECT_EQ(plan_charges("claude"), c.charges_after);
    auto now = pattern(linked.id);
    // Compared with a tolerance because steps such as 0.1 have no exact binary form and small
    // errors add up over the rows.
    EXPECT_NEAR(now.confidence, c.confidence_after, 1e-9);
    EXPECT_EQ(now.uses, 0) << "a rating counts no use";
  }
  EXPECT_EQ(model_.requests(), 0u);
}

TEST_F(CmdsLearning, FeedbackReflectsAtOnceAndPrintsWhatWasLearned) {
  auto [goal, task] = goal_with_task();
  // Set before the command runs, since without --no-reflect the rating is reflected on in the same
  // run.
  model_.answer(reflect_answer({{"the login form is slow", "profile the form handler first", "global", "", 0.9}}));

  auto r = tr({"feedback", task.id, "down", "--notes", "  far too slow  "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(model_.requests(), 1u);

  auto e = last_episode();
  // The comment is trimmed for the summary, while the details keep the notes exactly as typed,
  // with the spaces on both ends.
  EXPECT_EQ(e.summary,
            "The user rated task \"Form\" (goal \"Ship login\") thumbs down.\nUser's comment: far too slow\n");
  EXPECT_EQ(e.details, tr_core::json::parse(R"({"notes":"  far too slow  "})"));
  EXPECT_TRUE(e.reflected_at.has_value());

  auto patterns = all_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  const auto& learned = patterns[0];
  EXPECT_EQ(learned.status, PatternStatus::pending);
  // Ties the lesson to the episode just recorded, so its origin can be traced.
  EXPECT_EQ(learned.source_episode_ids, std::vector<std::int64_t>{e.id});
  EXPECT_EQ(r.out,
            "Recorded 👎 for " + task.id + ".\nLearned (review with `tr patterns inbox`): " + describe(learned) + "\n");

  // The task's planner is not charged for a task rating.
  EXPECT_EQ(plan_charges("claude"), 0);
}

TEST_F(CmdsLearning, FeedbackPrintsMergedAndSkippedLessons) {
  auto [goal, task] = goal_with_task();
  // Both known patterns sit on different sites with different texts, so the store adds them
  // separately and each lesson can match just one of them.
  auto known = seed_pattern("the form loses input", "keep the draft in local storage", 0.5, PatternStatus::approved,
                            Scope::site, "a.example.com");
  auto refused = seed_pattern("the form is slow", "drop the validation", 0.6, PatternStatus::rejected, Scope::site,
                              "b.example.com");
  // The first lesson writes the site with a capital A and must still reach the known pattern, so
  // the case of the site makes no difference to the match.
  model_.answer(reflect_answer({{known.trigger, known.guidance, "site", "A.example.com", 0.6},
                                {refused.trigger, refused.guidance, "site", "b.example.com", 0.6}}));

  auto r = tr({"feedback", task.id, "down"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Still two: one lesson strengthened a pattern and the other met a rejection, so neither created
  // a new one.
  ASSERT_EQ(all_patterns().size(), 2u);
  auto merged = pattern(known.id);
  EXPECT_GT(merged.confidence, known.confidence);
  // Outcomes print in the order of the model's answer. Both patterns are read back after the run,
  // so the lines must show the new confidence.
  EXPECT_EQ(r.out, "Recorded 👎 for " + task.id + ".\nReinforced: " + describe(merged) +
                       "\nSkipped (you rejected this before): " + describe(pattern(refused.id)) + "\n");
}

TEST_F(CmdsLearning, LearnedTextPrintsEscaped) {
  auto [goal, task] = goal_with_task();
  // The guidance is split into two literals because the 0 after \x9B is a hex digit and would be
  // taken into the escape.
  model_.answer(reflect_answer({{"the page \x1b[2J",
                                 "wait for \xC2\x9B"
                                 "0m",
                                 "site", "a.example.com\x07", 0.9}}));
  auto r = tr({"feedback", task.id, "down", "--notes", "slow \x1b]52;c;eA==\x07"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto patterns = all_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  const auto& p = patterns[0];
  EXPECT_EQ(p.trigger, "the page \x1b[2J");
  // The confidence comes from the stored pattern, so the test fixes just its two-decimal form. The
  // site value is escaped like the trigger and the guidance.
  const std::string line = fmt::format(
      "{} (pending, {:.2f}) When the page \\x1b[2J: wait for \\u009b0m [site: a.example.com\\x07]", p.id, p.confidence);
  EXPECT_EQ(r.out, "Recorded 👎 for " + task.id + ".\nLearned (review with `tr patterns inbox`): " + line + "\n");

  auto list = tr({"patterns", "list"});
  EXPECT_EQ(list.out, line + "\n");
  auto episodes = tr({"episodes"});
  EXPECT_NE(episodes.out.find("\n    User's comment: slow \\x1b]52;c;eA==\\x07\n"), std::string::npos) << episodes.out;
  // A rule typed by the user passes through the same printing, so control characters in both
  // halves of the rule must come out visible too.
  auto taught = tr({"learn", "When \x1b[H here, do \x07 that"});
  ASSERT_EQ(taught.status, 0) << taught.err;
  EXPECT_NE(taught.out.find(" When \\x1b[H here: do \\x07 that\n"), std::string::npos) << taught.out;
  for (const auto* out : {&r.out, &list.out, &episodes.out, &taught.out}) EXPECT_TRUE(terminal_safe(*out)) << *out;
}

TEST_F(CmdsLearning, FeedbackNotesOfOnlySpacesAddNoComment) {
  auto [goal, task] = goal_with_task();
  // No --no-reflect here, yet the model is not asked: notes of only spaces count as none, which
  // makes this a plain thumbs up.
  auto r = tr({"feedback", task.id, "up", "--notes", "   "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Recorded 👍 for " + task.id + ".\n");
  auto e = last_episode();
  EXPECT_EQ(e.summary, "The user rated task \"Form\" (goal \"Ship login\") thumbs up.\n");
  // The details still keep the three spaces as given; just the summary leaves the comment out.
  EXPECT_EQ(e.details, tr_core::json::parse(R"({"notes":"   "})"));
  EXPECT_EQ(model_.requests(), 0u);
}

TEST_F(CmdsLearning, FeedbackWithoutReflectionLeavesThePendingEpisodeAndPrunes) {
  auto [goal, task] = goal_with_task();
  // Stale: not approved and below 0.2.
  seed_pattern("flaky network tests", "retry once", 0.1, PatternStatus::pending, Scope::site, "a.example.com");
  seed_pattern("slow builds", "use the cache", 0.15, PatternStatus::pending, Scope::site, "b.example.com");

  auto r = tr({"feedback", task.id, "down", "--notes", "wrong field", "--no-reflect"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Pruning runs although reflection was turned off, and it takes both seeded patterns, 0.1 and
  // 0.15, as each is pending and under the limit.
  EXPECT_EQ(r.out, "Recorded 👎 for " + task.id + ".\nPruned 2 stale patterns.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(model_.requests(), 0u);
  EXPECT_TRUE(all_patterns().empty());

  auto e = last_episode();
  EXPECT_FALSE(e.reflected_at.has_value());
  auto listed = tr({"episodes", "-n", "1"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Pending here means that the episode has not been reflected on yet. Each line of the summary is
  // indented by four spaces under the heading.
  EXPECT_EQ(listed.out, "#" + std::to_string(e.id) + " " + utc_minute(e.created_at) +
                            " feedback [down] pending\n    The user rated task \"Form\" (goal \"Ship login\") "
                            "thumbs down.\n    User's comment: wrong field\n");

  // The same pattern can be seeded again because the earlier one was pruned; otherwise the store
  // could merge the two and seed_pattern would report a failure.
  seed_pattern("slow builds", "use the cache", 0.1, PatternStatus::pending, Scope::site, "b.example.com");
  auto one = tr({"feedback", goal.id, "up", "--no-reflect"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "Recorded 👍 for " + goal.id + ".\nPruned 1 stale pattern.\n");
}

TEST_F(CmdsLearning, FailedReflectionIsDeferredNamingEachModelAndItsError) {
  auto [goal, task] = goal_with_task();
  struct Case {
    std::string answer;
    std::string reason;
  };
  // Three stages of reading an answer: text that is no JSON, valid JSON with a value out of range,
  // and a lesson that lacks a field. In the first, the t could begin `true`, but the h after it
  // does not fit, hence column 2.
  for (const auto& c :
       {Case{"this is not JSON", "local: model output is not valid JSON: expected ident at line 1 column 2"},
        Case{reflect_answer({{"a", "b", "global", "", 1.5}}), "local: confidence 1.5 outside 0..1"},
        Case{R"({"patterns":[{"trigger":"a","guidance":"b"}]})",
             "local: output did not match schema: missing field `scope`"}}) {
    SCOPED_TRACE(c.answer);
    model_.answer(c.answer);
    auto r = tr({"feedback", goal.id, "down"});
    // The rating is already stored, so a reflection that fails must not turn the command into a
    // failure. The notice on stderr tells the user how to catch up.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Recorded 👎 for " + goal.id + ".\n");
    EXPECT_EQ(r.err, kDeferred + c.reason + kDeferredEnd);
    // Each round records a new episode and this looks at the newest. It has to stay open, or `tr
    // reflect` would pass it by.
    EXPECT_FALSE(last_episode().reflected_at.has_value());
  }
  EXPECT_TRUE(all_patterns().empty());
}

TEST_F(CmdsLearning, FeedbackOnAnUnknownIdFailsWithTheGoalLookup) {
  goal_with_task();
  auto r = tr({"feedback", "zzzzzz", "up"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // An id that fits neither a task nor a goal is reported with the goal message, even if the user
  // meant a task.
  EXPECT_EQ(r.err, "Error: " + store_error([](Store& s) { s.goal("zzzzzz"); }) + "\n");
  // The lookup has to fail before anything is written, or a mistyped id would leave an episode
  // that belongs to nothing.
  EXPECT_TRUE(with_store([](Store& s) { return s.episodes(10).empty(); }));
}

// ---- tr learn ----

TEST_F(CmdsLearning, LearnSplitsWhenRules) {
  struct Case {
    std::vector<std::string> args;
    std::string trigger;  // before the store cleans it
    std::string guidance;
  };
  // A rule splits at the first comma after a leading "when " in upper or lower case, and later
  // commas stay in the guidance. If there is no comma, or either half would be empty, the whole
  // trimmed text serves as both trigger and guidance. "whenever" does not count as "when". An
  // explicit --when supplies the trigger and leaves the rule unsplit.
  const std::vector<Case> cases = {
      {{"When deploying on Fridays, run the smoke tests first"}, "deploying on Fridays", "run the smoke tests first"},
      {{"  WHEN a, b  "}, "a", "b"},
      {{"when testing shop.example.com, wait for #app, then click"},
       "testing shop.example.com",
       "wait for #app, then click"},
      {{"when deploying run the tests"}, "when deploying run the tests", "when deploying run the tests"},
      {{"when , run the tests"}, "when , run the tests", "when , run the tests"},
      {{" when deploying,  "}, "when deploying,", "when deploying,"},
      {{"when "}, "when", "when"},
      {{"whenever it rains, take an umbrella"},
       "whenever it rains, take an umbrella",
       "whenever it rains, take an umbrella"},
      {{"When x, y", "--when", "  on Fridays "}, "  on Fridays ", "When x, y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"learn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tr(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto patterns = all_patterns();
    ASSERT_EQ(patterns.size(), 1u);
    const auto& p = patterns[0];
    // The expected trigger goes through the store's own cleaning, so the table can show just how
    // the command splits the text.
    EXPECT_EQ(p.trigger, tr_core::learn::patterns::clean_trigger(c.trigger));
    EXPECT_EQ(p.guidance, c.guidance);
    // What the user teaches needs no review, so it starts as approved, whereas lessons from
    // reflection start as pending.
    EXPECT_EQ(p.status, PatternStatus::approved);
    EXPECT_EQ(p.origin, tr_core::learn::Origin::user);
    EXPECT_DOUBLE_EQ(p.confidence, 0.8);
    EXPECT_EQ(p.scope, Scope::global);
    EXPECT_EQ(r.out, "Learned " + describe(p) + "\n");
    // Removed so that the next case meets an empty store; a leftover could be merged with a
    // similar rule and would break the count of one.
    with_store([&](Store& s) {
      s.delete_pattern(p.id);
      return 0;
    });
  }
}

TEST_F(CmdsLearning, LearnScopes) {
  const std::string invalid =
      "Error: scope must be global, repo:<name>, language:<name> or site:<domain>\n\nCaused by:\n"
      "    invalid Scope: ";
  struct Bad {
    std::string scope;
    std::string err;
  };
  // A known scope without a value gets an example of how to write it, and spaces after the colon
  // do not count as a value. An unknown name is quoted back as typed. Names are matched by case,
  // so Repo and GLOBAL are refused.
  for (const auto& c : {Bad{"repo", "Error: scope repo needs a value, e.g. repo:example\n"},
                        Bad{" site:   ", "Error: scope site needs a value, e.g. site:example\n"},
                        Bad{"language:", "Error: scope language needs a value, e.g. language:example\n"},
                        Bad{"Repo:x", invalid + "Repo\n"}, Bad{" GLOBAL ", invalid + "GLOBAL\n"},
                        Bad{"lang:rust", invalid + "lang\n"}}) {
    auto r = tr({"learn", "When deploying, run the tests", "--scope", c.scope});
    EXPECT_EQ(r.status, 1) << c.scope;
    EXPECT_EQ(r.out, "") << c.scope;
    EXPECT_EQ(r.err, c.err) << c.scope;
  }
  // The scope is checked before anything is stored, so not one of the refused calls may leave a
  // pattern behind.
  EXPECT_TRUE(all_patterns().empty());

  struct Good {
    std::string scope;
    Scope stored;
    std::string value;
  };
  // Spaces around the scope and its value are trimmed and the value is stored in lower case.
  // global needs no value but keeps one that is given.
  for (const auto& c : {Good{"global:foo", Scope::global, "foo"}, Good{" repo: My-Repo ", Scope::repo, "my-repo"},
                        Good{"language:Rust", Scope::language, "rust"}, Good{" global ", Scope::global, ""}}) {
    SCOPED_TRACE(c.scope);
    auto r = tr({"learn", "When deploying, run the tests", "--scope", c.scope});
    ASSERT_EQ(r.status, 0) << r.err;
    auto patterns = all_patterns();
    ASSERT_EQ(patterns.size(), 1u);
    const auto& p = patterns[0];
    EXPECT_EQ(p.scope, c.stored);
    EXPECT_EQ(p.scope_value, c.value);
    EXPECT_EQ(r.out, "Learned " + describe(p) + "\n");
    // The cases share one rule text, so each pattern is deleted before the next case; a global one
    // could otherwise be merged with the following one.
    with_store([&](Store& s) {
      s.delete_pattern(p.id);
      return 0;
    });
  }
  // The scope shows in the pattern line unless global.
  auto r = tr({"learn", "When deploying, run the tests", "--scope", " repo: My-Repo "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto id = all_patterns().at(0).id;
  EXPECT_EQ(r.out, "Learned " + id + " (approved, 0.80) When deploying: run the tests [repo: my-repo]\n");
}

TEST_F(CmdsLearning, LearnAddsMergesAndRespectsRejections) {
  const std::string rule = "When the CI cache is cold, warm it with `make deps` first";
  auto added = tr({"learn", rule});
  ASSERT_EQ(added.status, 0) << added.err;
  auto first = all_patterns();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(added.out, "Learned " + describe(first[0]) + "\n");

  // The same rule again must find the pattern by its content and raise its confidence, not add a
  // second one beside it.
  auto merged = tr({"learn", rule});
  ASSERT_EQ(merged.status, 0) << merged.err;
  auto second = all_patterns();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_GT(second[0].confidence, first[0].confidence);
  EXPECT_EQ(merged.out, "Updated existing pattern " + describe(second[0]) + "\n");

  // Rejects the pattern directly in the store, so that teaching the same rule a third time meets
  // the rejection.
  with_store([&](Store& s) { return s.set_pattern_status(first[0].id, PatternStatus::rejected); });
  auto rejected = tr({"learn", rule});
  ASSERT_EQ(rejected.status, 0) << rejected.err;
  auto third = all_patterns();
  ASSERT_EQ(third.size(), 1u);
  // Teaching a rejected rule again does not bring it back. The command still succeeds and tells
  // the user what stood in the way.
  EXPECT_EQ(third[0].status, PatternStatus::rejected);
  EXPECT_EQ(rejected.out, "Matches a pattern you rejected earlier: " + describe(third[0]) + "\n");
}

// ---- tr reflect ----

TEST_F(CmdsLearning, ReflectWithNothingToDo) {
  auto r = tr({"reflect"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Nothing to reflect on.\n");
  // With no open episode there is nothing to send, so the command must not ask the model at all.
  EXPECT_EQ(model_.requests(), 0u);
}

TEST_F(CmdsLearning, ReflectGoesThroughEveryUnreflectedEpisodeInOrder) {
  // The plain thumbs up would teach nothing, yet `tr reflect` still asks about it.
  auto failing = record("The user rated task \"Quokka\" thumbs up.\n");
  // Each summary holds a word of its own, Quokka, Wombat or Numbat, so the server can tell the
  // requests apart.
  auto quiet = record("The user rated task \"Wombat\" thumbs down.\n", EpisodeKind::feedback, EpisodeOutcome::down);
  auto teaching = record("Task Numbat failed twice.\n", EpisodeKind::task, EpisodeOutcome::fail);
  // The first two answers are bound to a word in the request, and the plain answer serves the
  // remaining episode. The unusable one comes first in order, which shows that a failure does not
  // stop the episodes after it.
  model_.answer_when("Quokka", "no JSON here");
  model_.answer_when("Wombat", reflect_answer({}));
  model_.answer(reflect_answer({{"numbat tasks fail", "split numbat tasks in two", "global", "", 0.5}}));

  auto r = tr({"reflect"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(model_.requests(), 3u);
  auto patterns = all_patterns();
  ASSERT_EQ(patterns.size(), 1u);
  // The lesson must name the episode it came from, not the first or the last one tried in the run.
  EXPECT_EQ(patterns[0].source_episode_ids, std::vector<std::int64_t>{teaching});
  const std::string failed = "episode " + std::to_string(failing) +
                             ": failed: all LLM backends failed for reflect: local: model output is not valid JSON: "
                             "expected ident at line 1 column 2\n";
  // Results are listed in the order of recording, oldest first. An answer without lessons prints
  // as nothing new and still settles its episode.
  EXPECT_EQ(r.out, failed + "episode " + std::to_string(quiet) + ": nothing new\n" + "episode " +
                       std::to_string(teaching) +
                       ": Learned (review with `tr patterns inbox`): " + describe(patterns[0]) + "\n");

  // Only the failed episode is left for the next run.
  auto left = with_store([](Store& s) { return s.unreflected_episodes(); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, failing);
  auto again = tr({"reflect"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The server still gives the unusable answer for this episode, so the second run repeats just
  // that line; the settled episodes do not show up again.
  EXPECT_EQ(again.out, failed);
}

// ---- tr episodes ----

TEST_F(CmdsLearning, EpisodesListNewestFirstInUtc) {
  EXPECT_EQ(tr({"episodes"}).out, "");
  // Mixes carriage returns, a blank line and a final line feed, while the next summary has no line
  // feed at its end; both must print cleanly.
  auto first = record("first line\r\n\r\nsecond line\r\n", EpisodeKind::task, EpisodeOutcome::pass);
  auto second = record("no final line feed", EpisodeKind::web_test, EpisodeOutcome::fail);
  with_store([&](Store& s) {
    s.mark_reflected(first);
    return 0;
  });
  auto stored = with_store([](Store& s) { return s.episodes(10); });
  ASSERT_EQ(stored.size(), 2u);
  // Fixes the newest-first order of the store, which the indexes 0 and 1 below rely on.
  ASSERT_EQ(stored[0].id, second);

  const std::string newest = "#" + std::to_string(second) + " " + utc_minute(stored[0].created_at) +
                             " web_test [fail] pending\n    no final line feed\n";
  // The carriage returns are gone, the blank line keeps its four spaces of indent, and the final
  // line feed does not open a fourth line.
  const std::string oldest = "#" + std::to_string(first) + " " + utc_minute(stored[1].created_at) +
                             " task [pass] reflected\n    first line\n    \n    second line\n";
  // Fourteen hours east of UTC: local time would show a different hour.
  const std::map<std::string, std::optional<std::string>> far_east = {{"TZ", "XYZ-14"}};
  auto all = tr({"episodes"}, std::nullopt, far_east);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, newest + oldest);

  EXPECT_EQ(tr({"episodes", "-n", "1"}, std::nullopt, far_east).out, newest);
  // A limit of zero is valid and prints nothing on either stream, although two episodes are
  // stored.
  auto none = tr({"episodes", "-n", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
}

}  // namespace
