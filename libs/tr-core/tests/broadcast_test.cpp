// The broadcast channel's receive that a stop request ends.
#include "tr_core/base/broadcast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Broadcast, AStopRequestEndsAWaitingReceiveAndValuesStillComeFirst) {
  auto tx = tr_core::broadcast::channel<int>(2);
  auto rx = tx.subscribe();
  std::stop_source source;
  tx.send(1);
  source.request_stop();
  // A value waiting is taken even after the stop.
  auto first = rx.recv(source.get_token());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<int>(*first), 1);
  EXPECT_FALSE(rx.recv(source.get_token()).has_value());

  // Timed from before the stopper starts its wait, so that a late start of this thread cannot shorten it.
  std::stop_source later;
  const auto started = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    later.request_stop();
  });
  EXPECT_FALSE(rx.recv(later.get_token()).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
}

TEST(Broadcast, AReceiveWithAStopTokenSeesLagAndClose) {
  auto tx = tr_core::broadcast::channel<int>(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  { auto gone = std::move(tx); }
  std::stop_source source;
  auto lagged = rx.recv(source.get_token());
  ASSERT_TRUE(lagged.has_value());
  EXPECT_EQ(std::get<tr_core::broadcast::Lagged>(*lagged).missed, 3U);
  EXPECT_EQ(std::get<int>(*rx.recv(source.get_token())), 3);
  EXPECT_EQ(std::get<int>(*rx.recv(source.get_token())), 4);
  EXPECT_TRUE(std::holds_alternative<tr_core::broadcast::Closed>(*rx.recv(source.get_token())));
}

}  // namespace
