/*
 * Checks when a Runtime starts and ends threads, which runtime a thread sees as current, and what
 * shutdown waits for. Much of the evidence is the thread count of the test process, taken before
 * and after a step, so other code must not start or end threads meanwhile. Work reaches the
 * runtime through block_on on the calling thread, a post to io() for the workers, or
 * spawn_blocking. Promises, atomics and a condition variable bring the results back to the test
 * thread.
 */
#include "tr_core/base/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using tr_core::runtime::Runtime;

// Linux keeps one directory per live thread under /proc/self/task, so the entries add up to the
// thread count, the caller included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, BlockOnRunsOnTheCallerWithoutStartingThreads) {
  auto before = thread_count();
  Runtime rt;
  Runtime* seen = nullptr;
  std::thread::id ran_on;
  rt.block_on([&] {
    seen = Runtime::current();
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(seen, &rt);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(thread_count(), before);

  // An exception leaves through block_on to the caller, and the current runtime is cleared on that
  // path too.
  EXPECT_THROW(rt.block_on([] { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, NestedBlockOnRestoresTheOuterRuntime) {
  Runtime outer;
  Runtime inner;
  Runtime* after_inner = nullptr;
  outer.block_on([&] {
    inner.block_on([&] { EXPECT_EQ(Runtime::current(), &inner); });
    after_inner = Runtime::current();
  });
  EXPECT_EQ(after_inner, &outer);
}

TEST(Runtime, WorkersStartOnFirstUseAndStopForGood) {
  auto before = thread_count();
  Runtime rt;
  std::promise<Runtime*> on_worker;
  asio::post(rt.io(), [&] { on_worker.set_value(Runtime::current()); });
  // get() blocks until the posted handler has run, so a worker surely exists when the threads are
  // counted next.
  EXPECT_EQ(on_worker.get_future().get(), &rt);
  EXPECT_GT(thread_count(), before);

  rt.shutdown();
  EXPECT_EQ(thread_count(), before);
  rt.shutdown();
  // After shutdown, asking for io() must not bring the workers back.
  rt.io();
  EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, BlockingWorkNeverWaitsForOtherBlockingWorkAndIdleThreadsEnd) {
  // More jobs than the runtime has workers, each waiting until all have begun: a
  // fixed pool would leave some waiting behind the others.
  Runtime rt;
  // Starts the workers now, so that the baseline includes them and later growth comes from
  // blocking threads.
  asio::post(rt.io(), [] {});
  const auto with_workers = thread_count();
  // With 8 hardware threads n is 2 * 8 + 3 = 19. hardware_concurrency() may return 0; then n is 2
  // * 2 + 3 = 7.
  const std::size_t n = 2 * std::max(2u, std::thread::hardware_concurrency()) + 3;
  std::mutex mutex;
  std::condition_variable all_in;
  std::size_t begun = 0;
  std::size_t saw_all = 0;
  std::size_t on_runtime = 0;
  std::size_t ended = 0;
  for (std::size_t i = 0; i < n; ++i) {
    rt.spawn_blocking([&] {
      std::unique_lock lock(mutex);
      ++begun;
      on_runtime += Runtime::current() == &rt ? 1 : 0;
      all_in.notify_all();
      // Waiting releases the mutex, which lets the other jobs count themselves in. The limit turns
      // a job stuck behind others into a wrong saw_all instead of a hang.
      if (all_in.wait_for(lock, std::chrono::seconds(20), [&] { return begun == n; })) ++saw_all;
      ++ended;
      all_in.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // The jobs write to this test's locals, so it waits for their end, after which the counts are
    // final.
    all_in.wait(lock, [&] { return ended == n; });
  }
  EXPECT_EQ(saw_all, n);
  EXPECT_EQ(on_runtime, n);
  EXPECT_GT(thread_count(), with_workers);
  // Their threads end once idle for a while.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_count() > with_workers && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(thread_count(), with_workers);
}

TEST(Runtime, ShutdownWaitsForBlockingWorkUnderWayAndLaterWorkIsDropped) {
  auto before = thread_count();
  Runtime rt;
  std::promise<void> begun;
  std::atomic<bool> finished = false;
  rt.spawn_blocking([&] {
    begun.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  // Without this wait shutdown could come before the job began, and the test would say nothing
  // about work under way.
  begun.get_future().wait();
  rt.shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(thread_count(), before);

  std::atomic<bool> ran = false;
  rt.spawn_blocking([&] { ran = true; });
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(ran);
}

}  // namespace
