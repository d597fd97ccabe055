// The page's `privacy` and `privacy_set` host commands: what config.toml and DO_NOT_TRACK allow, and the switch
// that stops counting at once and is saved in config.toml.
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>

#include "commands/commands.hpp"
#include "tr_core/config.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_test.hpp"

namespace {
namespace privacy_command_test {

using Json = nlohmann::json;

// Member order matters here: the work callback given to state posts to runtime, and commands is
// built from state, home, context and runtime. Members are destroyed in reverse, so commands goes
// first and runtime outlives the state that posts to it.
struct Desk {
  explicit Desk(tr_core::config::TelemetryConfig usage, tr_core::config::UpdaterConfig updates = {})
      : context(tr_desktop_lib::build_context(usage, updates)) {
    // The counting switch is set through a free function, not kept in the Desk, so each Desk sets
    // it from its own config. Otherwise a value left by an earlier case would decide what this one
    // counts.
    tr_core::telemetry::set_counting(usage.on());
  }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    // The callback holds its own share of the promise, so the promise lives until the answer has
    // been given, whichever thread gives it.
    auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto future = answer->get_future();
    commands.invoke(tr_desktop_lib::Call{name, std::move(args), {"main", true}}, [answer](bool ok, Json v) {
      answer->set_value({ok, std::move(v)});
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return future.get();
  }
  // Reads the events pending under the home folder, so a test sees what was really recorded and
  // not just what a command replied.
  std::size_t counted() const { return tr_core::telemetry::pending_in(home.dir).size(); }

  tr_test::TempDir dir;
  tr_core::Home home = tr_core::Home::at(dir.path() / "home");
  tr_core::runtime::Runtime runtime;
  tr_desktop_lib::AppState state = tr_desktop_lib::AppState::open(
      home, tr_core::config::Config{}, [this](std::function<void()> work) { asio::post(runtime.io(), work); });
  tr_desktop_lib::Context context;
  tr_desktop_lib::Commands commands{state, home, context, runtime};
};

TEST(PrivacyCommand, SaysWhatConfigTomlAndTheEnvironmentAllow) {
  struct Case {
    tr_core::config::TelemetryConfig usage;
    tr_core::config::UpdaterConfig updates;
    Json want;
  };
  // Counting needs an endpoint and no do_not_track: the third case still names its service but
  // reports usage_counts false. Updates are on in the case that gives both an address and a key.
  const Case cases[] = {
      {{}, {}, {{"usage_counts", false}, {"service", nullptr}, {"do_not_track", false}, {"updates", false}}},
      {{.endpoint = "https://collect.example"},
       {"https://updates.example/latest.json", "a2V5"},
       {{"usage_counts", true}, {"service", "https://collect.example"}, {"do_not_track", false}, {"updates", true}}},
      {{.endpoint = "https://collect.example", .do_not_track = true},
       {},
       {{"usage_counts", false}, {"service", "https://collect.example"}, {"do_not_track", true}, {"updates", false}}},
  };
  for (const auto& c : cases) {
    Desk desk(c.usage, c.updates);
    EXPECT_EQ(desk.call("privacy"), std::make_pair(true, c.want));
  }
}

TEST(PrivacyCommand, TheSwitchStopsCountingAtOnceAndIsSaved) {
  Desk desk({.endpoint = "https://collect.example"});
  ASSERT_TRUE(desk.call("telemetry_panel", {{"panel", "memory"}}).first);
  EXPECT_EQ(desk.counted(), 1u);

  auto [ok, state] = desk.call("privacy_set", {{"usage_counts", false}});
  ASSERT_TRUE(ok) << state.dump();
  EXPECT_EQ(state["usage_counts"], false);
  // The config is loaded afresh from the home folder, so this proves that the switch was written
  // out and not just changed in memory.
  EXPECT_FALSE(tr_core::config::Config::load(desk.home).telemetry.enabled);
  ASSERT_TRUE(desk.call("telemetry_panel", {{"panel", "memory"}}).first);
  // The panel command still succeeds while counting is off, but the total stays at 1. The event
  // recorded before the switch is kept.
  EXPECT_EQ(desk.counted(), 1u);

  EXPECT_EQ(desk.call("privacy_set", {{"usage_counts", true}}).second["usage_counts"], true);
  EXPECT_TRUE(tr_core::config::Config::load(desk.home).telemetry.enabled);
  ASSERT_TRUE(desk.call("telemetry_panel", {{"panel", "memory"}}).first);
  EXPECT_EQ(desk.counted(), 2u);

  // A string where a boolean belongs makes the command fail.
  EXPECT_EQ(desk.call("privacy_set", {{"usage_counts", "no"}}).first, false);
}

TEST(PrivacyCommand, TheSwitchCannotCountWithoutAServiceOrWithDoNotTrack) {
  for (const auto& usage :
       {tr_core::config::TelemetryConfig{},
        tr_core::config::TelemetryConfig{.endpoint = "https://collect.example", .do_not_track = true}}) {
    Desk desk(usage);
    // The reply carries the effective state, not the requested one: true is asked for and false
    // comes back.
    EXPECT_EQ(desk.call("privacy_set", {{"usage_counts", true}}).second["usage_counts"], false);
    ASSERT_TRUE(desk.call("telemetry_panel", {{"panel", "memory"}}).first);
    EXPECT_EQ(desk.counted(), 0u);
  }
}

}  // namespace privacy_command_test
}  // namespace
