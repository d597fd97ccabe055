// The shared output forms: first lines, pattern lines, learning reports and plans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.hpp"
#include "tr_core/learn/loop.hpp"
#include "tr_core/planner.hpp"

namespace {

using tr_core::learn::Pattern;
using tr_core::learn::Scope;

// Checks the text made by the shared printing functions, calling them inside the test process with
// hand-built values, so no store, model server or executable takes part. The describe functions
// return strings that are compared directly, while print_learning and print_plan write to the
// standard streams, so capture runs them and hands back both streams as one Printed. The pattern
// and task builders fix ids and wording, which lets the expected text be written out in full.
struct Printed {
  std::string out;
  std::string err;
};

// Both captures start before f runs, which keeps the two streams apart. f must return normally and
// must not call capture itself: googletest allows one capture per stream at a time, and the two
// Get calls are what end them.
template <class F>
Printed capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Printed p;
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CmdsForms, FirstLine) {
  struct Case {
    std::string text, want;
  };
  // A carriage return goes only when a line feed follows it: "one\r\ntwo" gives "one", but "one\r"
  // stays whole, and so does the inner one of "a\rb\nc".
  for (const Case& c : {Case{"", ""}, Case{"one", "one"}, Case{"one\ntwo", "one"}, Case{"one\r\ntwo", "one"},
                        Case{"one\r", "one\r"}, Case{"\nrest", ""}, Case{"a\rb\nc", "a\rb"}}) {
    EXPECT_EQ(tr_cli::first_line(c.text), c.want) << c.text;
  }
}

// Leaves the status at its default, which the expected lines show as pending.
Pattern pattern(Scope scope, std::string value, double confidence) {
  Pattern p;
  p.id = "p1";
  p.trigger = "writing SQL";
  p.guidance = "bind every value";
  p.scope = scope;
  p.scope_value = std::move(value);
  p.confidence = confidence;
  return p;
}

TEST(CmdsForms, PatternAndChangeLines) {
  EXPECT_EQ(tr_cli::describe(pattern(Scope::global, "", 1.0)), "p1 (pending, 1.00) When writing SQL: bind every value");
  // Confidence is rounded to two decimals, 0.456 to 0.46, and the repo scope adds its value in
  // brackets.
  EXPECT_EQ(tr_cli::describe(pattern(Scope::repo, "demo", 0.456)),
            "p1 (pending, 0.46) When writing SQL: bind every value [repo: demo]");
  auto p = pattern(Scope::language, "rust", 0.5);
  std::string line = tr_cli::describe(p);
  EXPECT_EQ(tr_cli::describe_change(tr_core::learn::Added{p}), "Learned (review with `tr patterns inbox`): " + line);
  EXPECT_EQ(tr_cli::describe_change(tr_core::learn::Merged{p}), "Reinforced: " + line);
  EXPECT_EQ(tr_cli::describe_change(tr_core::learn::MatchesRejected{p}), "Skipped (you rejected this before): " + line);
}

TEST(CmdsForms, LearningReport) {
  tr_core::learn::Learned nothing;
  nothing.reinforced = {"p1"};
  nothing.episode_id = 4;
  auto quiet = capture([&] { tr_cli::print_learning(nothing); });
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  tr_core::learn::Learned full;
  auto p = pattern(Scope::global, "", 0.5);
  full.outcomes = {tr_core::learn::Added{p}, tr_core::learn::Merged{p}};
  // Two lines, to show that just the first one reaches the notice on stderr.
  full.reflect_error = "model down\nsecond line";
  full.pruned = 1;
  auto printed = capture([&] { tr_cli::print_learning(full); });
  EXPECT_EQ(printed.out, tr_cli::describe_change(full.outcomes[0]) + "\n" + tr_cli::describe_change(full.outcomes[1]) +
                             "\nPruned 1 stale pattern.\n");
  EXPECT_EQ(printed.err, "Reflection deferred (model down); run `tr reflect` later.\n");

  full.outcomes.clear();
  full.reflect_error.reset();
  full.pruned = 3;
  EXPECT_EQ(capture([&] { tr_cli::print_learning(full); }).out, "Pruned 3 stale patterns.\n");
}

tr_core::model::Task task(std::string id, std::string title, std::optional<std::string> parent = std::nullopt,
                          std::vector<std::string> after = {}) {
  tr_core::model::Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.parent_id = std::move(parent);
  t.depends_on = std::move(after);
  return t;
}

TEST(CmdsForms, PlanHeadingsAndTasks) {
  tr_core::planner::PlanResult plan;
  // The children of aaa are indented four columns deeper than it. ddd is not in the plan, yet it
  // is still printed by its id.
  plan.tasks = {task("aaa", "Login"), task("bbb", "Form", "aaa"), task("ccc", "Session", "aaa", {"bbb", "ddd"})};
  plan.model = "qwen";
  plan.backend = tr_core::llm::BackendKind::local;
  const std::string tasks = "  ○ aaa  Login\n      ○ bbb  Form\n      ○ ccc  Session  after bbb, ddd\n";

  struct Case {
    std::size_t patterns;
    std::string suffix;
  };
  for (const Case& c : {Case{0, ""}, Case{1, ", using 1 learned pattern"}, Case{3, ", using 3 learned patterns"}}) {
    // The heading depends on how many ids there are, so repeated ones will do: zero drops the
    // suffix and one takes the singular.
    plan.pattern_ids.assign(c.patterns, "p");
    auto printed = capture([&] { tr_cli::print_plan(plan); });
    EXPECT_EQ(printed.out, "Planned 3 tasks with local model (qwen)" + c.suffix + ":\n" + tasks);
    EXPECT_EQ(printed.err, "");
  }

  plan.pattern_ids.clear();
  plan.backend = tr_core::llm::BackendKind::claude;
  plan.model = "claude-x";
  plan.failures = {{tr_core::llm::BackendKind::local, "connection refused\ndetails"}};
  auto escalated = capture([&] { tr_cli::print_plan(plan); });
  EXPECT_EQ(escalated.err, "  local model failed, escalated: connection refused\n");
  EXPECT_EQ(escalated.out, "Planned 3 tasks with Claude (claude-x):\n" + tasks);

  plan.failures.clear();
  // Copied before the resize drops the two children for the singular heading; the cache case
  // further down needs them back.
  const auto all = plan.tasks;
  plan.tasks.resize(1);
  EXPECT_EQ(capture([&] { tr_cli::print_plan(plan); }).out, "Planned 1 task with Claude (claude-x):\n  ○ aaa  Login\n");
  plan.tasks = all;
  plan.backend = tr_core::llm::BackendKind::cache;
  plan.model = "";
  plan.reused_from = "Ship the login page";
  // Rounded to a whole percentage: 0.876 prints as 88%.
  plan.similarity = 0.876f;
  EXPECT_EQ(capture([&] { tr_cli::print_plan(plan); }).out,
            "Planned 3 tasks from an earlier goal like this one: \"Ship the login page\" (88% alike), no model "
            "needed:\n" +
                tasks);
}

}  // namespace
