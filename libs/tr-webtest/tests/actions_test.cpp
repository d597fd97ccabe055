// The action API as the front doors serve it: the web tests' actions and every other one.
#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_webtest/actions.hpp"
#include "tr_webtest/test_run.hpp"

using namespace learn_test;
using namespace tr_core;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Sends actions through the same dispatch call with the fixture's store and a router that has no
// model, so nothing here depends on an answer from one.
class ActionsTest : public LearnTest {
 protected:
  ActionsTest() : router_(no_model()) {}

  Value call(std::string_view name, const Value& args = Value::object()) {
    return tr_webtest::actions::dispatch(store(), router_, where_, name, args);
  }

  tr_core::llm::Router router_;
};

}  // namespace

TEST_F(ActionsTest, TestRunsNewestFirstWithinTheirCount) {
  tr_core::learn::NewEpisode e;
  e.kind = tr_core::learn::EpisodeKind::web_test;
  e.summary = "web test";
  e.embed_text = "web test";
  // All 25 runs share this one episode, as the listing looks at runs and not at how many episodes
  // there are.
  const auto episode_id = store().record_episode(e);
  // The time is read once and the runs are spaced a second apart from it, which gives run24 the
  // latest time and makes the order certain.
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 25; ++i) {
    tr_webtest::TestRun run;
    run.id = "run" + std::to_string(i);
    run.url = "http://127.0.0.1/";
    run.verify = "it loads";
    run.name = "loads";
    run.status = i % 2 ? "fail" : "pass";
    run.episode_id = episode_id;
    run.created_at = std::chrono::time_point_cast<std::chrono::microseconds>(base + std::chrono::seconds(i));
    // Only the newest run gets the optional parts, so the first two results show one row with them
    // filled and one with nulls.
    if (i == 24) {
      run.side_path = "/tmp/t.side";
      run.task_id = std::nullopt;
      run.outcome.steps.push_back({0, "open", "/", "", true, std::nullopt, 12});
      run.outcome.screenshots = {"/tmp/shot.png"};
      run.visual = tr_webtest::VisualVerdict{"pass", {"minor"}};
    }
    tr_webtest::record_run(store(), run);
  }

  // A missing, negative, fractional or textual count falls back to 20.
  for (const Value& args : {Value::object(), tr_core::json::parse(R"({"count":-1})"),
                            tr_core::json::parse(R"({"count":1.5})"), tr_core::json::parse(R"({"count":"3"})")})
    EXPECT_EQ(call("test_runs", args)["runs"].size(), 20u) << args;
  // A count above the number of stored runs returns them all, while 0 is taken at its word and
  // returns none.
  EXPECT_EQ(call("test_runs", tr_core::json::parse(R"({"count":250})"))["runs"].size(), 25u);
  EXPECT_EQ(tr_core::json::write(call("test_runs", tr_core::json::parse(R"({"count":0})"))), R"({"runs":[]})");

  const Value runs = call("test_runs", tr_core::json::parse(R"({"count":2})"))["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], "run24");
  EXPECT_EQ(runs[1]["id"], "run23");
  EXPECT_TRUE(runs[1]["visual"].is_null());
  EXPECT_TRUE(runs[1]["side_path"].is_null());
  EXPECT_TRUE(runs[1]["task_id"].is_null());
  const auto written = tr_core::json::write(runs[0]);
  // The time depends on the clock, so only the start of that field is compared. The rest is
  // matched as exact text, with the keys in alphabetical order.
  EXPECT_THAT(written, StartsWith(R"({"created_at":")"));
  EXPECT_THAT(written,
              HasSubstr(R"("episode_id":)" + std::to_string(episode_id) +
                        R"(,"id":"run24","name":"loads",)"
                        R"("outcome":{"console_errors":[],"final_url":"","log":[],"network_failures":[],)"
                        R"("passed":false,"screenshots":["/tmp/shot.png"],"steps":[{"command":"open",)"
                        R"("error":null,"index":0,"ms":12,"ok":true,"target":"/","value":""}],"title":""},)"
                        R"("side_path":"/tmp/t.side","status":"pass","task_id":null,"url":"http://127.0.0.1/",)"
                        R"("verify":"it loads","visual":{"issues":["minor"],"verdict":"pass"}})"));
}

TEST_F(ActionsTest, EveryOtherActionIsTheCoresOwn) {
  store().create_goal("Ship it", "", {});
  EXPECT_EQ(call("goals")["goals"].size(), 1u);
  // A name that neither the web tests nor the core knows ends in the core's error.
  EXPECT_EQ(error_of([&] { call("no_such_action"); }), "unknown command \"no_such_action\"");
}
