// The operation handlers for paired devices, over a real store.
#include <deque>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "commands/hooks.hpp"
#include "tr_core/config.hpp"
#include "tr_test.hpp"

namespace {
namespace hooks_test {

using tr_core::json::Value;
using tr_desktop_lib::AppState;
using tr_desktop_lib::AsyncLock;

struct Answer {
  bool ok;
  Value value;
};

// Calls the handler and keeps its answer, when it gave one.
std::optional<Answer> call(const tr_desktop_lib::OpHandler& hook, const std::string& op, Value args,
                           std::optional<Answer>* later = nullptr) {
  auto answer = std::make_shared<std::optional<Answer>>();
  hook(op, std::move(args), [answer, later](bool ok, Value value) {
    *answer = Answer{ok, std::move(value)};
    if (later) *later = **answer;
  });
  return *answer;
}

TEST(HooksTest, ProjectsHookRunsOnlyTheGoalAndTaskActions) {
  tr_test::TempDir dir;
  auto home = tr_core::Home::at(dir.path());
  std::deque<std::function<void()>> posted;
  AppState state = AppState::open(home, tr_core::config::Config{},
                                  [&](std::function<void()> work) { posted.push_back(std::move(work)); });
  auto hook = tr_desktop_lib::core_api_hook(state, home);

  for (const char* name : {"today", "status", "feedback", "patterns", "test_runs", "screenshot", "teams_list", ""}) {
    auto got = call(hook, name, Value::object());
    ASSERT_TRUE(got) << name;
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->value, fmt::format("`{}` is not available from a phone", name));
  }

  auto added = call(hook, "add_goal", {{"text", "Ship the notifier"}});
  ASSERT_TRUE(added && added->ok) << (added ? added->value.dump() : "no answer");
  auto listed = call(hook, "goals", Value::object());
  ASSERT_TRUE(listed && listed->ok);
  EXPECT_NE(listed->value.dump().find("Ship the notifier"), std::string::npos) << listed->value.dump();

  auto failed = call(hook, "add_task", {{"goal_id", "no-such-goal"}, {"title", "x"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_TRUE(failed->value.is_string());
}

TEST(HooksTest, ProjectsHookWaitsForTheStoreLock) {
  tr_test::TempDir dir;
  auto home = tr_core::Home::at(dir.path());
  std::deque<std::function<void()>> posted;
  AppState state = AppState::open(home, tr_core::config::Config{},
                                  [&](std::function<void()> work) { posted.push_back(std::move(work)); });
  auto hook = tr_desktop_lib::core_api_hook(state, home);

  AsyncLock::Release release;
  state.store_lock->lock([&](AsyncLock::Release r) { release = std::move(r); });
  std::optional<Answer> later;
  EXPECT_FALSE(call(hook, "add_goal", {{"text", "Waits its turn"}}, &later));
  EXPECT_FALSE(later);
  release();
  ASSERT_EQ(posted.size(), 1u);
  posted.front()();
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->ok) << later->value.dump();
  // The hook let the lock go: the next holder runs at once.
  bool next = false;
  state.store_lock->lock([&](AsyncLock::Release r) {
    next = true;
    r();
  });
  EXPECT_TRUE(next);
}

TEST(HooksTest, TeamHookWithoutTeams) {
  auto hook = tr_desktop_lib::team_api_hook();
  struct Case {
    const char* op;
    Value args;
    std::string error;
  };
  const Case cases[] = {
      {"teams", {{"name", "teams_list"}, {"args", Value::object()}}, "teams are not available"},
      {"teams", {{"name", "teams_create"}}, "teams are not available"},
      {"teams", {{"name", "teams_backup_set"}}, "`teams_backup_set` is not available from a phone"},
      {"teams", {{"name", "teams_restore"}}, "`teams_restore` is not available from a phone"},
      {"teams", {{"name", "teams_forget"}}, "`teams_forget` is not available from a phone"},
      {"teams", {{"name", "library_search"}}, "`library_search` is not available from a phone"},
      {"team", {{"name", "library_search"}, {"args", {{"query", "x"}}}}, "unknown team command `library_search`"},
      {"team", {{"name", "library_list"}}, "unknown team command `library_list`"},
      {"team", {{"name", "library_sync"}}, "unknown team command `library_sync`"},
      {"team", {{"name", "teams_list"}}, "`teams_list` is not available from a phone"},
      {"team", {{"name", "library_publish"}}, "`library_publish` is not available from a phone"},
      {"teams", {{"name", 7}}, "`` is not available from a phone"},
      {"goals", Value::array(), "`` is not available from a phone"},
  };
  for (const auto& c : cases) {
    auto got = call(hook, c.op, c.args);
    ASSERT_TRUE(got) << c.op << " " << c.args.dump();
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->value, c.error) << c.op << " " << c.args.dump();
  }
}

}  // namespace hooks_test
}  // namespace
