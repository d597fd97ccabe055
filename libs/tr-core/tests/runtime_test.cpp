#include "tr_core/base/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using tr_core::runtime::Runtime;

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
  EXPECT_EQ(on_worker.get_future().get(), &rt);
  EXPECT_GT(thread_count(), before);

  rt.shutdown();
  EXPECT_EQ(thread_count(), before);
  rt.shutdown();
  rt.io();
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
