// The process-wide worker pool: every chunk once, failures reaching the caller,
// nested sections, the cap of free cores under concurrent callers.
#include "tr_core/base/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace parallel = tr_core::parallel;

TEST(Parallel, EveryItemRunsOnceInItsChunk) {
  struct Case {
    std::size_t n, grain;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{7, 3}, Case{5, 100}, Case{1000, 1}, Case{1000, 64}}) {
    std::vector<std::atomic<int>> runs(c.n);
    std::atomic<bool> bad_chunk{false};
    parallel::for_each(c.n, c.grain, [&](std::size_t begin, std::size_t end) {
      if (begin % c.grain != 0 || end != std::min(c.n, begin + c.grain)) bad_chunk = true;
      for (std::size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
    });
    EXPECT_FALSE(bad_chunk) << c.n << " by " << c.grain;
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of " << c.n;
  }
}

TEST(Parallel, WorkersJoinACallerAlone) {
  if (parallel::cores() < 2) GTEST_SKIP() << "one core";
  // Item 0 waits until a second thread has run an item: only a helper can.
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> runners;
  parallel::for_each(4 * parallel::cores(), 1, [&](std::size_t begin, std::size_t) {
    std::unique_lock lock(m);
    runners.insert(std::this_thread::get_id());
    cv.notify_all();
    if (begin == 0) cv.wait(lock, [&] { return runners.size() >= 2; });
  });
  EXPECT_GE(runners.size(), 2u);
}

TEST(Parallel, AFailureReachesTheCallerAndThePoolGoesOn) {
  const std::size_t n = 64 * parallel::cores();
  std::vector<std::atomic<int>> runs(n);
  try {
    parallel::for_each(n, 1, [&](std::size_t begin, std::size_t) {
      runs[begin].fetch_add(1);
      if (begin == 13) throw std::runtime_error("item 13 failed");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 13 failed");
  }
  EXPECT_EQ(runs[13].load(), 1);
  for (auto& r : runs) EXPECT_LE(r.load(), 1);
  // The failed section gave back its cores: the next one runs everything.
  std::atomic<std::size_t> count{0};
  parallel::for_each(n, 1, [&](std::size_t, std::size_t) { count.fetch_add(1); });
  EXPECT_EQ(count.load(), n);
}

TEST(Parallel, NestedSectionsFinish) {
  const std::size_t outer = 4 * parallel::cores();
  std::atomic<std::size_t> inner_items{0};
  std::atomic<int> failures{0};
  parallel::for_each(outer, 1, [&](std::size_t, std::size_t) {
    parallel::for_each(100, 7, [&](std::size_t begin, std::size_t end) {
      inner_items.fetch_add(end - begin);
      // A failure inside a nested section reaches the enclosing body.
      if (begin == 0) {
        try {
          parallel::for_each(3, 1, [](std::size_t b, std::size_t) {
            if (b == 2) throw std::runtime_error("deep");
          });
        } catch (const std::runtime_error&) {
          failures.fetch_add(1);
        }
      }
    });
  });
  EXPECT_EQ(inner_items.load(), outer * 100);
  EXPECT_EQ(failures.load(), static_cast<int>(outer));
}

TEST(Parallel, ConcurrentCallersNeverRunMoreThreadsThanCores) {
  const std::size_t cores = parallel::cores();
  const std::size_t callers = std::max<std::size_t>(3, cores / 2);
  std::atomic<std::size_t> inside{0}, most{0}, items{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 30; ++round)
        parallel::for_each(4 * cores, 1, [&](std::size_t, std::size_t) {
          const std::size_t now = inside.fetch_add(1) + 1;
          for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
          while (std::chrono::steady_clock::now() < until) {
          }
          items.fetch_add(1);
          inside.fetch_sub(1);
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(items.load(), callers * 30 * 4 * cores);
  EXPECT_LE(most.load(), std::max(cores, callers));
}

TEST(Parallel, ALoneCallerGetsHelpersSoonAfterABurstOfCallers) {
  const std::size_t cores = parallel::cores();
  if (cores < 2) GTEST_SKIP() << "one core";
  // Twice as many callers as cores, all in at once: each one's share is its own core.
  const std::size_t callers = 2 * cores;
  std::mutex m;
  std::condition_variable cv;
  std::size_t inside = 0;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      parallel::Busy busy;
      std::unique_lock lock(m);
      ++inside;
      cv.notify_all();
      cv.wait(lock, [&] { return inside == callers; });
    });
  for (auto& th : threads) th.join();
  // Well after the burst, a lone caller is not held to that share: item 0
  // waits for a second thread, which only a helper can be.
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  std::set<std::thread::id> runners;
  parallel::for_each(4 * cores, 1, [&](std::size_t begin, std::size_t) {
    std::unique_lock lock(m);
    runners.insert(std::this_thread::get_id());
    cv.notify_all();
    if (begin == 0) cv.wait_for(lock, std::chrono::seconds(10), [&] { return runners.size() >= 2; });
  });
  EXPECT_GE(runners.size(), 2u);
}

TEST(Parallel, BusyThreadsTakeTheirCores) {
  // With every other core held by a busy thread, a section runs on its caller alone.
  const std::size_t cores = parallel::cores();
  std::mutex m;
  std::condition_variable cv;
  std::size_t holding = 0;
  bool release = false;
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i + 1 < cores; ++i)
    holders.emplace_back([&] {
      parallel::Busy busy;
      std::unique_lock lock(m);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding + 1 == cores; });
  }
  std::atomic<int> elsewhere{0};
  const auto me = std::this_thread::get_id();
  parallel::for_each(16 * cores, 1, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
  });
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& th : holders) th.join();
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(Parallel, ALimitOfOneKeepsTheWorkOnTheCaller) {
  parallel::Limit one(1);
  const auto me = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  parallel::for_each(64, 1, [&](std::size_t, std::size_t) {
    parallel::for_each(8, 1, [&](std::size_t, std::size_t) {
      if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
    });
  });
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(Parallel, CoresFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) allowed.push_back(c);
  EXPECT_EQ(parallel::detail::count_cores(),
            std::min<std::size_t>(allowed.size(), std::thread::hardware_concurrency()));
  for (std::size_t want : {std::size_t{1}, std::size_t{2}}) {
    if (allowed.size() < want) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(parallel::detail::count_cores(), want);
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
