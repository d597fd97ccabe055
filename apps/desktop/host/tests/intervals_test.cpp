// The intervals a test sets for the desktop's background passes.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/intervals.hpp"
#include "tr_test.hpp"

namespace {

using namespace std::chrono_literals;
using tr_desktop_lib::intervals::Intervals;
using tr_desktop_lib::intervals::parse;

TEST(IntervalsTest, EntriesReplaceTheirDefaultsAndLeaveTheOthers) {
  EXPECT_EQ(parse(""), Intervals{});
  EXPECT_EQ(parse("schedule_tick=250,schedule_minute=8000,usage_fresh=0,paired_devices=200,team_sync=3600000"),
            (Intervals{.schedule_tick = 250ms,
                       .schedule_minute = 8s,
                       .usage_fresh = 0ms,
                       .paired_devices = 200ms,
                       .team_sync = 1h}));
  Intervals usage;
  usage.usage_fresh = 2s;
  EXPECT_EQ(parse("usage_fresh=2000"), usage);
}

TEST(IntervalsTest, AWrongEntryIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tick=5",
       "TR_TEST_INTERVALS: `tick=5` is not one of schedule_tick, schedule_minute, usage_fresh, "
       "paired_devices, team_sync with \"=\" and milliseconds"},
      {"schedule_tick",
       "TR_TEST_INTERVALS: `schedule_tick` is not one of schedule_tick, schedule_minute, "
       "usage_fresh, paired_devices, team_sync with \"=\" and milliseconds"},
      {"usage_fresh=", "TR_TEST_INTERVALS: `` is not a whole number of milliseconds"},
      {"usage_fresh=2s", "TR_TEST_INTERVALS: `2s` is not a whole number of milliseconds"},
      {"usage_fresh=-1", "TR_TEST_INTERVALS: `-1` is not a whole number of milliseconds"},
      {"usage_fresh=99999999999", "TR_TEST_INTERVALS: `99999999999` is not a whole number of milliseconds"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(tr_test::message_of([&] { parse(text); }), message) << text;
}

}  // namespace
