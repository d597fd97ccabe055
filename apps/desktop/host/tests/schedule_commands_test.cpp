// The page's schedule commands through the host command table: arguments checked by the
// table, the bodies on "schedules.json" of the home folder, failures in the system's words,
// and the records in the replies with their keys in written order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "tr_test.hpp"

namespace {
namespace schedule_commands_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The fixture runs commands on a home folder of its own. The runtime is declared before the state
// because the state's work callback spawns onto it, and commands comes last because it is built
// from the four members before it.
class ScheduleCommands : public testing::Test {
 protected:
  // The reply as the page gets it, keys in the order the command gave them.
  std::pair<bool, Ordered> reply(const std::string& name, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<std::pair<bool, Ordered>>>();
    auto future = answer->get_future();
    // The value is taken as ordered JSON, because the default JSON type sorts object keys and
    // would lose the order the key test compares.
    commands.invoke(tr_desktop_lib::Call{name, std::move(args), {"main", true}}, [answer](bool ok, Ordered v) {
      answer->set_value({ok, std::move(v)});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    return future.get();
  }
  // The same call as reply(), converted to plain JSON. Ordered objects compare unequal when their
  // keys differ in order, so content checks use this form and can list keys freely.
  std::pair<bool, Json> invoke(const std::string& name, Json args = Json::object()) {
    auto [ok, value] = reply(name, std::move(args));
    return {ok, Json(value)};
  }

  tr_test::TempDir dir;
  tr_core::Home home = tr_core::Home::at(dir.path() / "home");
  tr_core::runtime::Runtime runtime;
  tr_desktop_lib::AppState state = tr_desktop_lib::AppState::open(
      home, tr_core::config::Config{}, [this](std::function<void()> work) { runtime.spawn_blocking(work); });
  tr_desktop_lib::Context context = tr_desktop_lib::build_context({.endpoint = "https://t.example"});
  tr_desktop_lib::Commands commands{state, home, context, runtime};
};

TEST_F(ScheduleCommands, AddListCancelAndTheSettingsGoThroughTheFile) {
  // The prompt has spaces around it to show that it is trimmed. start_at is null, yet the reply
  // must hold a string there: with "weekdays" and "07:00" the command works out the first start
  // itself.
  const Json request = {{"prompt", " Run the tests "}, {"cwd", dir.path().string()}, {"start_at", nullptr},
                        {"idle_minutes", 15u},         {"repeat", "weekdays"},       {"time_of_day", "07:00"}};
  auto [ok, added] = invoke("schedule_add", request);
  ASSERT_TRUE(ok) << added.dump();
  EXPECT_EQ(added["prompt"], "Run the tests");
  EXPECT_EQ(added["repeat"], "weekdays");
  EXPECT_EQ(added["state"], "pending");
  EXPECT_TRUE(added["start_at"].is_string()) << added.dump();
  // The record in the reply, the one in the list and the one in the file must be equal, so a field
  // that is returned but not stored fails here.
  EXPECT_EQ(invoke("schedule_list"), std::make_pair(true, Json::array({added})));
  EXPECT_EQ(Json::parse(tr_test::read_file(home.dir / "schedules.json"))["items"][0], added);

  // Each bad request starts again from the good one, so a single field is at fault and the message
  // can be matched exactly.
  Json bad = request;
  bad["idle_minutes"] = 0u;
  // 0 is the nearest value below the accepted range of 1 to 720.
  EXPECT_EQ(invoke("schedule_add", bad), std::make_pair(false, Json("close after between 1 and 720 idle minutes")));
  bad = request;
  bad.erase("time_of_day");
  // A weekday repeat cannot do without a time of day. A request with repeat "once" and a null time
  // is accepted in the key order test below.
  EXPECT_EQ(invoke("schedule_add", bad), std::make_pair(false, Json("pick the time of day")));
  EXPECT_EQ(invoke("schedule_cancel", {{"id", "nope"}}), std::make_pair(false, Json("no schedule nope")));
  // Cancelling answers with the record itself, now "done" with a note, and does not leave the
  // reply empty.
  const auto cancelled = invoke("schedule_cancel", {{"id", added["id"]}});
  EXPECT_EQ(cancelled.second["note"], "Cancelled");
  EXPECT_EQ(cancelled.second["state"], "done");

  // Nothing has been saved yet, so these are the defaults. Both ends of the window are null, which
  // the next check relies on.
  EXPECT_EQ(invoke("schedule_settings").second, (Json{{"default_folder", ""},
                                                      {"default_idle_minutes", 15},
                                                      {"enabled", true},
                                                      {"max_running", 2},
                                                      {"window_from", nullptr},
                                                      {"window_to", nullptr}}));
  // The stored window_to is still null, so sending window_from alone would leave a window with one
  // end, and the save is refused.
  EXPECT_EQ(invoke("schedule_settings_save", {{"settings", {{"window_from", 9}}}}),
            std::make_pair(false, Json("set both ends of the hours to run, or neither")));
  EXPECT_EQ(invoke("schedule_settings_save", {{"settings", {{"max_running", "many"}}}}).first, false);
  // The window may run past midnight: from 22 to 6 is accepted although the start is the larger
  // number.
  const auto saved = invoke("schedule_settings_save", {{"settings", {{"window_from", 22}, {"window_to", 6}}}});
  ASSERT_TRUE(saved.first) << saved.second.dump();
  EXPECT_EQ(saved.second["window_from"], 22);
  // Reading the settings again shows that the save was kept and not just echoed.
  EXPECT_EQ(invoke("schedule_settings").second, saved.second);
}

TEST_F(ScheduleCommands, TheRepliesGiveEachRecordsKeysInTheirWrittenOrder) {
  const std::vector<std::string> schedule = {"id",           "prompt", "cwd",         "start_at",
                                             "idle_minutes", "repeat", "time_of_day", "state",
                                             "session_id",   "runs",   "created_at",  "note"};
  const std::vector<std::string> settings = {"enabled",     "default_idle_minutes", "default_folder",
                                             "max_running", "window_from",          "window_to"};
  // Collects the keys in iteration order, which for ordered JSON is insertion order. Comparing the
  // vectors therefore catches a moved key as well as a missing or extra one.
  const auto keys = [](const Ordered& record) {
    std::vector<std::string> out;
    for (auto it = record.begin(); it != record.end(); ++it) out.push_back(it.key());
    return out;
  };
  const auto [ok, added] = reply("schedule_add", {{"prompt", "Run the tests"},
                                                  {"cwd", dir.path().string()},
                                                  {"start_at", nullptr},
                                                  {"idle_minutes", 15u},
                                                  {"repeat", "once"},
                                                  {"time_of_day", nullptr}});
  ASSERT_TRUE(ok) << added.dump();
  EXPECT_EQ(keys(added), schedule);
  const Ordered listed = reply("schedule_list").second;
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(keys(listed[0]), schedule);
  EXPECT_EQ(keys(reply("schedule_cancel", {{"id", added["id"]}}).second), schedule);
  EXPECT_EQ(keys(reply("schedule_settings").second), settings);
  // An empty settings object is a valid save, and the reply is still the full record with its six
  // keys.
  EXPECT_EQ(keys(reply("schedule_settings_save", {{"settings", Json::object()}}).second), settings);
}

TEST_F(ScheduleCommands, ASlowSetUpCheckHoldsNoOtherCommandUp) {
  // A Claude that never answers its version keeps each check waiting for its limit. More
  // such checks than the runtime has workers, and a quick command still answers at once.
  const fs::path stalled = dir.path() / "claude";
  // exec replaces the shell with sleep, so there is one process to stop and no child left behind
  // the script.
  tr_test::write_file(stalled, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(stalled, fs::perms::owner_all);
  // With 8 hardware threads this gives 10 checks. hardware_concurrency may return 0 when the
  // number is unknown, and the floor of 2 then gives 4.
  const std::size_t checks = std::max(2u, std::thread::hardware_concurrency()) + 2;
  std::vector<std::future<bool>> answers;
  for (std::size_t i = 0; i < checks; ++i) {
    auto answer = std::make_shared<std::promise<bool>>();
    answers.push_back(answer->get_future());
    commands.invoke(tr_desktop_lib::Call{"setup_status", Json{{"claudePath", stalled.string()}}, {"main", true}},
                    [answer](bool ok, const Ordered&) { answer->set_value(ok); });
  }
  // The clock starts after the checks have been handed over, so it times the quick command alone.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(invoke("schedule_list").first);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // A wait of zero seconds just looks at the state. If the first check had already finished, the
  // quick answer above would prove nothing about waiting checks.
  EXPECT_EQ(answers.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the checks were still waiting for Claude";
  // The answers are collected before the test ends, so no check is still running when the fixture
  // is torn down. A check whose program hung still answers with success, since the hang is part of
  // the status it reports.
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_TRUE(a.get());
  }
}

}  // namespace schedule_commands_test
}  // namespace
