// The operation handlers for paired devices, over a real store.
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "commands/hooks.hpp"
#include "tr_core/config.hpp"
#include "tr_team/lib/teams.hpp"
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

// Calls the handler and waits for its answer, which may come from another thread.
Answer answer_of(const tr_desktop_lib::OpHandler& hook, const std::string& op, Value args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  hook(op, std::move(args), [promise](bool ok, Value value) { promise->set_value(Answer{ok, std::move(value)}); });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(HooksTest, TeamHookWithoutTeams) {
  tr_test::TempDir dir;
  auto hook = tr_desktop_lib::team_api_hook(nullptr, nullptr, tr_core::Home::at(dir.path()));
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
      {"team", {{"name", "teams_list"}}, "`teams_list` is not available from a phone"},
      {"team", {{"name", "library_publish"}}, "`library_publish` is not available from a phone"},
      {"teams", {{"name", 7}}, "`` is not available from a phone"},
      {"goals", Value::array(), "`` is not available from a phone"},
  };
  for (const auto& c : cases) {
    auto got = answer_of(hook, c.op, c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.value, c.error) << c.op << " " << c.args.dump();
  }
}

TEST(HooksTest, TeamHookRunsTheTeamCommandsAndTheLibrarysReaders) {
  tr_test::TempDir dir;
  const auto home = tr_core::Home::at(dir.path());
  auto teams = std::make_shared<tr_team::Teams>(tr_team::Teams::open(home, dir / "ledger.db"));
  auto hook = tr_desktop_lib::team_api_hook(teams, nullptr, home);

  auto created =
      answer_of(hook, "teams", {{"name", "teams_create"}, {"args", {{"name", "Web"}, {"member_name", "A"}}}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  const std::string web = created.value["team"]["id"];
  auto listed = answer_of(hook, "teams", {{"name", "teams_list"}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_EQ(listed.value["teams"][0]["id"], web);
  // Refused from a phone even with teams: the team stays and its backup stays off.
  for (const char* name : {"teams_backup_set", "teams_restore", "teams_forget"}) {
    auto refused = answer_of(hook, "teams", {{"name", name}, {"args", {{"team", web}, {"dir", dir.path().string()}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, fmt::format("`{}` is not available from a phone", name));
  }
  EXPECT_TRUE(std::filesystem::exists(teams->path(web)));
  EXPECT_EQ(teams->view(web).backup, std::nullopt);
  auto leave = answer_of(hook, "teams", {{"name", "teams_leave"}, {"args", Value::array()}});
  EXPECT_FALSE(leave.ok);
  EXPECT_EQ(leave.value, R"(missing argument "team")");

  // The library's readers answer for the home.
  auto library = answer_of(hook, "team", {{"name", "library_list"}});
  ASSERT_TRUE(library.ok) << library.value.dump();
  EXPECT_EQ(library.value["collections"], Value::array());
  auto search = answer_of(hook, "team", {{"name", "library_search"}, {"args", {{"query", "x"}}}});
  ASSERT_TRUE(search.ok) << search.value.dump();
  EXPECT_EQ(search.value["hits"], Value::array());
}

}  // namespace hooks_test
}  // namespace
