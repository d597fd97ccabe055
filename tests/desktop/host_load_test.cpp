// The desktop under a steady stream of host calls through the test bridge, while its
// own page makes its calls too: it answers every call and keeps running.
#include <random>

#include <gtest/gtest.h>

#include "host_load.hpp"

namespace {
namespace host_load_test {

using tr_desktop_test::load::HostLoad;

TEST(HostLoadTest, TabRoundsInALoopLeaveTheDesktopRunning) {
  HostLoad load;
  for (int round = 0; round < 300; ++round) ASSERT_TRUE(load.round()) << "round " << round << ": " << load.why();
  EXPECT_TRUE(load.alive()) << load.why();
  EXPECT_EQ(load.failed_calls(), 0u);
  EXPECT_GT(load.events(), 300u);
}

TEST(HostLoadTest, SessionCommandsWithHostileArgumentsLeaveTheDesktopRunning) {
  HostLoad load;
  std::mt19937_64 random(41);
  for (int call = 0; call < 1500; ++call) ASSERT_TRUE(load.fuzz_call(random)) << "call " << call << ": " << load.why();
  EXPECT_TRUE(load.alive()) << load.why();
  // Most of them are refused, some get through.
  EXPECT_GT(load.failed_calls(), 0u);
  EXPECT_LT(load.failed_calls(), load.calls());
}

}  // namespace host_load_test
}  // namespace
