// The process-wide worker pool: every chunk once, failures reaching the caller,
// nested sections, the cap of free cores under concurrent callers, limits held
// by nested sections, idle workers asleep, sections of steps and of chains.
#include "tr_core/base/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace parallel = tr_core::parallel;

// Threads that each hold a core as callers (parallel::Busy) from construction,
// once all are in, until release() or the end.
class BusyHolders {
 public:
  explicit BusyHolders(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        parallel::Busy busy;
        std::unique_lock lock(m_);
        ++holding_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      });
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return holding_ == threads_.size(); });
  }
  ~BusyHolders() { release(); }
  BusyHolders(const BusyHolders&) = delete;
  BusyHolders& operator=(const BusyHolders&) = delete;

  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& th : threads_)
      if (th.joinable()) th.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t holding_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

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

TEST(Parallel, ConcurrentCallersRunEveryItem) {
  const std::size_t cores = parallel::cores();
  const std::size_t callers = std::max<std::size_t>(3, cores / 2);
  std::atomic<std::size_t> items{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 30; ++round)
        parallel::for_each(4 * cores, 1, [&](std::size_t, std::size_t) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
          while (std::chrono::steady_clock::now() < until) {
          }
          items.fetch_add(1);
        });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(items.load(), callers * 30 * 4 * cores);
}

TEST(Parallel, HelpersStepOutWhenCallersComeIn) {
  const std::size_t cores = parallel::cores();
  if (cores < 2) GTEST_SKIP() << "one core";
  // A lone caller gets helpers; then one busy caller per core comes in. Each
  // helper may start at most the one chunk it was already reaching for, and
  // the caller runs the rest.
  std::mutex m;
  std::condition_variable cv;
  bool crowded = false;
  std::size_t late = 0;
  std::set<std::thread::id> helpers;
  // Past the hold of callers seen by earlier tests, so that the caller gets helpers.
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  // Every chunk begun before the crowd waits for it, so that the section is
  // still running when the callers are in.
  std::thread caller([&] {
    const auto me = std::this_thread::get_id();
    parallel::for_each(400 * cores, 1, [&](std::size_t, std::size_t) {
      {
        std::unique_lock lock(m);
        if (std::this_thread::get_id() == me) {
          cv.wait(lock, [&] { return crowded; });
        } else {
          if (crowded) ++late;
          helpers.insert(std::this_thread::get_id());
          cv.notify_all();
          cv.wait(lock, [&] { return crowded; });
        }
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !helpers.empty(); })) << "no helper came";
  }
  BusyHolders holders(cores);
  {
    std::lock_guard lock(m);
    crowded = true;
  }
  cv.notify_all();
  caller.join();
  holders.release();
  EXPECT_LE(late, cores - 1) << "chunks helpers started after the callers came in";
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
  BusyHolders holders(cores - 1);
  std::atomic<int> elsewhere{0};
  const auto me = std::this_thread::get_id();
  parallel::for_each(16 * cores, 1, [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
  });
  holders.release();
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

// Counts the threads inside bodies at once, however deep their sections nest.
class Inside {
 public:
  void enter() {
    if (depth_++ > 0) return;
    const std::size_t now = inside_.fetch_add(1) + 1;
    for (std::size_t seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
  }
  void leave() {
    if (--depth_ == 0) inside_.fetch_sub(1);
  }
  std::size_t most() const { return most_.load(); }

 private:
  static thread_local int depth_;
  std::atomic<std::size_t> inside_{0}, most_{0};
};
thread_local int Inside::depth_ = 0;

void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(Parallel, ALimitHoldsForNestedSections) {
  const std::size_t cores = parallel::cores();
  if (cores < 3) GTEST_SKIP() << "fewer than three cores";
  // Past the hold on the callers of earlier tests, so that every core is this test's.
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
  struct Case {
    std::size_t limit;
    std::size_t inner_limit;  // 0: none; else a Limit inside the outer sections
  };
  for (const Case c : {Case{2, 0}, Case{cores - 1, 0}, Case{2, cores}, Case{3, 2}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " then " + std::to_string(c.inner_limit));
    Inside inside;
    std::atomic<std::size_t> leaves{0};
    std::atomic<bool> cap_above{false};
    {
      parallel::Limit limit(c.limit);
      EXPECT_EQ(parallel::cap(), c.limit);
      parallel::for_each(8, 1, [&](std::size_t, std::size_t) {
        inside.enter();
        std::optional<parallel::Limit> inner;
        if (c.inner_limit) inner.emplace(c.inner_limit);
        if (parallel::cap() > c.limit) cap_above.store(true);
        parallel::for_each(8, 1, [&](std::size_t, std::size_t) {
          inside.enter();
          parallel::for_each(4, 1, [&](std::size_t, std::size_t) {
            inside.enter();
            spin_for(std::chrono::microseconds(100));
            leaves.fetch_add(1);
            inside.leave();
          });
          inside.leave();
        });
        inside.leave();
      });
    }
    EXPECT_EQ(leaves.load(), 8u * 8 * 4);
    EXPECT_FALSE(cap_above.load());
    EXPECT_LE(inside.most(), c.limit);
    EXPECT_GE(inside.most(), 2u);
  }
  // The limits are gone and gave back every thread they took: a section
  // without one gets every core again.
  EXPECT_EQ(parallel::cap(), cores);
  Inside inside;
  std::mutex m;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  parallel::for_each(4 * cores, 1, [&](std::size_t, std::size_t) {
    inside.enter();
    std::unique_lock lock(m);
    cv.notify_all();
    cv.wait_until(lock, deadline, [&] { return inside.most() == cores; });
    lock.unlock();
    inside.leave();
  });
  EXPECT_EQ(inside.most(), cores);
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

TEST(Parallel, IdleWorkersUseNoProcessorTime) {
  if (parallel::cores() < 2) GTEST_SKIP() << "one core";
  // Sections that wake every worker, each followed by a pause of the caller:
  // whatever the process spends beyond the sections is idle workers at work.
  constexpr int kRounds = 50;
  constexpr auto kPause = std::chrono::microseconds(2000);
  std::atomic<std::size_t> items{0};
  const double cpu0 = cpu_seconds();
  double busy = 0;
  for (int round = 0; round < kRounds; ++round) {
    const double before = cpu_seconds();
    parallel::for_each(4 * parallel::cores(), 1, [&](std::size_t, std::size_t) {
      spin_for(std::chrono::microseconds(50));
      items.fetch_add(1);
    });
    busy += cpu_seconds() - before;
    std::this_thread::sleep_for(kPause);
  }
  const double idle_cpu = cpu_seconds() - cpu0 - busy;
  EXPECT_EQ(items.load(), kRounds * 4 * parallel::cores());
  // Well under one core's time over the pauses.
  EXPECT_LT(idle_cpu, 0.25 * kRounds * std::chrono::duration<double>(kPause).count()) << idle_cpu << " s";
}

TEST(Parallel, StepsRunInOrderAndEachChunkOnce) {
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;
  };
  const std::size_t many = 8 * parallel::cores();
  const Case cases[] = {
      {"none", {}},
      {"one chunk", {1}},
      {"steps without chunks among others", {0, 3, 0, 0, many, 1, 0}},
      {"many short steps", std::vector<std::size_t>(60, parallel::cores() + 1)},
      {"one wide step between narrow ones", {1, many, 1, many}},
  };
  for (const auto& c : cases)
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}, parallel::cores()}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads));
      const std::size_t n = c.chunks.size();
      std::vector<std::unique_ptr<std::atomic<int>[]>> runs;
      for (auto k : c.chunks) runs.push_back(std::make_unique<std::atomic<int>[]>(k));
      std::vector<std::atomic<std::size_t>> started(n + 1), finished(n);
      std::atomic<int> early{0};
      parallel::steps(
          n, threads, [&](std::size_t s) { return c.chunks[s]; },
          [&](std::size_t s, std::size_t chunk) {
            started[s].fetch_add(1);
            // Every earlier step has finished and no later one has begun.
            for (std::size_t e = 0; e < s; ++e)
              if (finished[e].load() != c.chunks[e]) early.fetch_add(1);
            if (started[s + 1].load() != 0) early.fetch_add(1);
            runs[s][chunk].fetch_add(1);
            if (chunk % 3 == 0) spin_for(std::chrono::microseconds(20));
            finished[s].fetch_add(1);
          });
      EXPECT_EQ(early.load(), 0);
      for (std::size_t s = 0; s < n; ++s)
        for (std::size_t k = 0; k < c.chunks[s]; ++k) ASSERT_EQ(runs[s][k].load(), 1) << "step " << s << " chunk " << k;
    }
}

// Runs a section within a limit, its bodies running sections nested in them,
// and checks that it keeps to the limit; section(body) calls body in every
// unit of work of one.
void expect_kept_to_a_limit(const std::function<void(const std::function<void()>&)>& section) {
  const std::size_t cap = std::min<std::size_t>(3, parallel::cores());
  Inside inside;
  parallel::Limit limit(cap);
  section([&] {
    inside.enter();
    parallel::for_each(4, 1, [&](std::size_t, std::size_t) {
      inside.enter();
      spin_for(std::chrono::microseconds(30));
      inside.leave();
    });
    inside.leave();
  });
  EXPECT_LE(inside.most(), cap);
}

// Checks that run() throws the runtime_error `what`.
void expect_failure(const std::function<void()>& run, const char* what) {
  try {
    run();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), what);
  }
}

TEST(Parallel, StepsStopAtAFailureAndKeepToTheLimit) {
  const std::size_t cores = parallel::cores();
  std::atomic<int> after{0};
  expect_failure(
      [&] {
        parallel::steps(
            10, cores, [&](std::size_t) { return 2 * cores; },
            [&](std::size_t s, std::size_t chunk) {
              if (s > 3) after.fetch_add(1);
              if (s == 3 && chunk == 1) throw std::runtime_error("step 3 failed");
            });
      },
      "step 3 failed");
  EXPECT_EQ(after.load(), 0);
  expect_kept_to_a_limit([&](const std::function<void()>& body) {
    parallel::steps(
        20, cores, [&](std::size_t) { return cores; }, [&](std::size_t, std::size_t) { body(); });
  });
}

TEST(Parallel, ChainsRunEachLinkOnceAfterTheOneBefore) {
  struct Case {
    const char* name;
    std::size_t count, links;
  };
  const std::size_t cores = parallel::cores();
  const Case cases[] = {
      {"no chains", 0, 3},
      {"no links", 3, 0},
      {"one chain", 1, 5},
      {"fewer chains than threads", cores / 2 + 1, 4},
      {"a few chains a thread", 3 * cores + 1, 6},
  };
  for (const auto& c : cases)
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}, cores}) {
      SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads));
      // Per chain: the links finished, and whether one runs now.
      std::vector<std::atomic<std::size_t>> done(c.count);
      std::vector<std::atomic<bool>> running(c.count);
      std::vector<std::atomic<int>> runs(c.count * c.links);
      std::atomic<int> wrong{0};
      parallel::chains(c.count, c.links, threads, [&](std::size_t chain, std::size_t link) {
        if (running[chain].exchange(true) || done[chain].load() != link) wrong.fetch_add(1);
        runs[chain * c.links + link].fetch_add(1);
        if ((chain + link) % 3 == 0) spin_for(std::chrono::microseconds(50));
        done[chain].store(link + 1);
        running[chain].store(false);
      });
      EXPECT_EQ(wrong.load(), 0);
      for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "link " << i;
    }
}

// A slow link holds up its own chain only: the other chains go on past it.
TEST(Parallel, ChainsGoOnPastASlowLinkOfAnother) {
  if (parallel::cores() < 3) GTEST_SKIP() << "fewer than three cores";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> done(4, 0);
  std::size_t passed = 0;
  parallel::chains(4, 10, 3, [&](std::size_t chain, std::size_t link) {
    std::unique_lock lock(m);
    if (chain == 0 && link == 0) {
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return done[1] >= 2; });
      passed = done[1];
    }
    ++done[chain];
    cv.notify_all();
  });
  EXPECT_GE(passed, 2u);
  EXPECT_EQ(done, std::vector<std::size_t>(4, 10));
}

// A link held up holds up no other chain: the other thread runs every other
// chain to its end meanwhile, the chains furthest behind first, and the held
// chain goes on once its link is let go.
TEST(Parallel, ChainsRunEveryOtherChainPastAHeldLinkFurthestBehindFirst) {
  if (parallel::cores() < 2) GTEST_SKIP() << "one core";
  constexpr std::size_t kChains = 4, kLinks = 5;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::size_t, std::size_t>> finished;
  bool others_ended = false;
  parallel::chains(kChains, kLinks, 2, [&](std::size_t chain, std::size_t link) {
    std::unique_lock lock(m);
    if (chain == 0 && link == 0)
      others_ended =
          cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished.size() == (kChains - 1) * kLinks; });
    finished.emplace_back(chain, link);
    cv.notify_all();
  });
  EXPECT_TRUE(others_ended);
  std::vector<std::pair<std::size_t, std::size_t>> expected;
  for (std::size_t link = 0; link < kLinks; ++link)
    for (std::size_t chain = 1; chain < kChains; ++chain) expected.emplace_back(chain, link);
  for (std::size_t link = 0; link < kLinks; ++link) expected.emplace_back(0, link);
  EXPECT_EQ(finished, expected);
}

TEST(Parallel, ChainsStopAtAFailureAndKeepToTheLimit) {
  const std::size_t cores = parallel::cores();
  std::atomic<int> after{0};
  expect_failure(
      [&] {
        parallel::chains(2 * cores, 8, cores, [&](std::size_t chain, std::size_t link) {
          if (chain == 1 && link > 2) after.fetch_add(1);
          if (chain == 1 && link == 2) throw std::runtime_error("link 2 of chain 1 failed");
        });
      },
      "link 2 of chain 1 failed");
  EXPECT_EQ(after.load(), 0);
  expect_kept_to_a_limit([&](const std::function<void()>& body) {
    parallel::chains(2 * cores, 10, cores, [&](std::size_t, std::size_t) { body(); });
  });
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
