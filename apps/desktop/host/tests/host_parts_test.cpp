// The events fan-out, the store's asynchronous lock and the bridge's checks.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge.hpp"
#include "base/async_lock.hpp"
#include "page/events.hpp"

namespace {
namespace host_parts_test {

using namespace std::chrono_literals;
using tr_desktop_lib::AsyncLock;
using tr_desktop_lib::Event;
using tr_desktop_lib::Events;

TEST(EventsTest, ReadersGetEveryEventInOrderUntilTheyFallBehind) {
  Events events;
  auto keeping_up = events.subscribe();
  auto behind = events.subscribe();
  for (size_t i = 0; i < Events::kMaxBehind; ++i) {
    events.emit(Event{"session", std::to_string(i)});
    auto e = keeping_up->next(0ms);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->json, std::to_string(i));
  }
  // `behind` holds exactly the limit and is still served.
  EXPECT_FALSE(behind->lagged());
  events.emit(Event{"session", "one too many"});
  EXPECT_TRUE(behind->lagged());
  EXPECT_FALSE(behind->next(0ms));
  events.emit(Event{"session", "later"});
  EXPECT_FALSE(behind->next(0ms));  // nothing more once lagged
  EXPECT_EQ(keeping_up->next(0ms)->json, "one too many");
  EXPECT_EQ(keeping_up->next(0ms)->json, "later");
  EXPECT_FALSE(keeping_up->lagged());
  events.unsubscribe(keeping_up);
  events.emit(Event{"session", "gone"});
  EXPECT_FALSE(keeping_up->next(0ms));
}

TEST(AsyncLockTest, HoldersRunOneAfterAnotherInOrderWithoutHoldingAThread) {
  // A one-thread executor: posted work runs there in order.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::function<void()>> queue;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;
        f = std::move(queue.front());
        queue.erase(queue.begin());
      }
      f();
    }
  });
  AsyncLock lock([&](std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(m);
      queue.push_back(std::move(f));
    }
    cv.notify_all();
  });

  std::vector<int> order;
  AsyncLock::Release first_release;
  lock.lock([&](AsyncLock::Release r) {
    order.push_back(1);
    first_release = std::move(r);  // keeps the lock past this call
  });
  std::atomic<int> done{0};
  lock.lock([&](AsyncLock::Release r) {
    order.push_back(2);
    r();
    ++done;
  });
  lock.lock([&](AsyncLock::Release r) {
    order.push_back(3);
    r();
    ++done;
  });
  // The waiters queue without running; this thread is free meanwhile.
  EXPECT_EQ(order, std::vector<int>{1});
  first_release();
  for (int i = 0; i < 500 && done < 2; ++i) std::this_thread::sleep_for(10ms);
  {
    std::lock_guard<std::mutex> g(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Free again: the next holder runs at once.
  bool ran = false;
  lock.lock([&](AsyncLock::Release r) {
    ran = true;
    r();
  });
  EXPECT_TRUE(ran);
}

TEST(BridgeChecksTest, TokenAndHost) {
  using tr_desktop_lib::bridge::loopback_host;
  using tr_desktop_lib::bridge::same_token;
  EXPECT_TRUE(same_token("0123456789abcdef", "0123456789abcdef"));
  EXPECT_FALSE(same_token("", "0123456789abcdef"));
  EXPECT_FALSE(same_token("0123456789abcdeF", "0123456789abcdef"));
  EXPECT_FALSE(same_token("0123456789abcde", "0123456789abcdef"));
  EXPECT_FALSE(same_token("0123456789abcdef0", "0123456789abcdef"));
  EXPECT_FALSE(same_token(std::string_view("0123456789abcdef\0", 17), "0123456789abcdef"));
  for (const char* host : {"localhost", "localhost:8080", "127.0.0.1", "127.0.0.1:1", "[::1]", "[::1]:443"})
    EXPECT_TRUE(loopback_host(host)) << host;
  for (const char* host :
       {"", "example.com", "127.0.0.2", "localhost.example.com", "[::1]x", "[::2]", "0.0.0.0", "127.0.0.1.nip.io:80"})
    EXPECT_FALSE(loopback_host(host)) << host;
}

}  // namespace host_parts_test
}  // namespace
