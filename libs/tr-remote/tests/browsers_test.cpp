// The registry of remote browsers: choosing a browser, numbering calls, answers, departures and time limits.
#include "tr_remote/browsers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tr_test.hpp"

namespace {

using tr_core::json::Value;
using tr_remote::browsers::RemoteBrowsers;
using namespace std::chrono_literals;

Value description() { return Value{{"agent", "Chromium"}, {"features", Value::array({"cdp"})}}; }

// A call on its own thread; the result once it returns.
std::future<Value> start_call(const std::shared_ptr<RemoteBrowsers>& registry, const Value& request) {
  return std::async(std::launch::async, [registry, request] { return registry->call(request); });
}

Value failure(const std::string& error) { return Value{{"error", error}, {"ok", false}}; }

TEST(RemoteBrowsers, TokensAndCallNumbersShareOneSequenceAndTheAnswerReachesTheCall) {
  auto registry = RemoteBrowsers::create();
  auto [token, calls] = registry->attach("dev-a", "Laptop", description());
  EXPECT_EQ(token, 0U);
  auto result = start_call(registry, Value{{"action", "navigate"}, {"args", {{"url", "http://x"}}}});
  auto call = calls.recv();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(tr_core::json::write(*call),
            R"({"action":"navigate","args":{"url":"http://x"},"call":1,"type":"browser_call"})");
  registry->answer("dev-a", 1, Value{{"done", true}});
  EXPECT_EQ(result.get(), (Value{{"ok", true}, {"value", {{"done", true}}}}));
}

TEST(RemoteBrowsers, ArgumentsDefaultToAnEmptyObjectAndANullStaysNull) {
  auto registry = RemoteBrowsers::create();
  auto [token, calls] = registry->attach("dev-a", "Laptop", description());
  for (const auto& [request, args] : std::vector<std::pair<Value, Value>>{
           {Value{{"action", "a"}}, Value::object()}, {Value{{"action", "a"}, {"args", nullptr}}, Value()}}) {
    auto result = start_call(registry, request);
    auto call = calls.recv();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ((*call)["args"], args);
    registry->answer("dev-a", (*call)["call"].get<std::uint64_t>(), Value(1));
    EXPECT_EQ(result.get()["value"], Value(1));
  }
}

TEST(RemoteBrowsers, PickChoosesByIdThenByNameInAnyAsciiCaseThenTheOnlyOne) {
  tr_remote::browsers::Browsers browsers;
  auto attach = [&](const std::string& id, const std::string& name) {
    auto channel = tr_remote::browsers::call_channel();
    browsers.emplace(id, tr_remote::browsers::Attached{name, description(), std::move(channel.first), 0});
  };
  using tr_remote::browsers::pick;
  const std::string none =
      "no browser is connected. Install the Tallowreach extension in the browser, and pair it with the code from "
      "Tallowreach → Settings → Phone";
  EXPECT_EQ(tr_test::error_of([&] { pick(browsers, std::nullopt); }), none);
  EXPECT_EQ(tr_test::error_of([&] { pick(browsers, "  "); }), none);
  attach("id-1", "Work Laptop");
  EXPECT_EQ(pick(browsers, std::nullopt), "id-1");
  attach("id-2", "Phone");
  attach("id-3", "phone");
  struct Case {
    std::optional<std::string_view> wanted;
    std::string result;  // an id, or the error
  };
  const std::vector<Case> cases = {
      {std::nullopt, "3 browsers are connected; say which with `browser` (see `list`)"},
      {"", "3 browsers are connected; say which with `browser` (see `list`)"},
      {"  work LAPTOP ", "id-1"},
      {" id-2 ", "id-2"},
      {"ID-2", "no connected browser is called `ID-2`"},
      {" PHONE ", "several browsers are called `PHONE`; use its id"},
      {"Tablet", "no connected browser is called `Tablet`"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = pick(browsers, c.wanted);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.wanted.value_or("(none)");
  }
}

TEST(RemoteBrowsers, TwoAttachedAndNoneNamedFails) {
  auto registry = RemoteBrowsers::create();
  auto a = registry->attach("dev-a", "A", description());
  auto b = registry->attach("dev-b", "B", description());
  EXPECT_EQ(registry->call(Value{{"action", "navigate"}}),
            failure("2 browsers are connected; say which with `browser` (see `list`)"));
}

TEST(RemoteBrowsers, LabelsAreTrimmedAndCutTo80CharactersAndTheListIsSortedByName) {
  auto registry = RemoteBrowsers::create();
  EXPECT_EQ(registry->call(Value{{"action", "list"}}),
            (Value{{"ok", true}, {"value", {{"browsers", Value::array()}}}}));
  std::string long_label;
  for (int i = 0; i < 100; ++i) long_label += "é";
  auto a = registry->attach("dev-a", long_label, description());
  auto b = registry->attach("dev-b", "  Beta \n", description());
  const Value listed = registry->call(Value{{"action", "list"}})["value"]["browsers"];
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0], (Value{{"agent", "Chromium"}, {"features", {"cdp"}}, {"id", "dev-b"}, {"name", "Beta"}}));
  EXPECT_EQ(listed[1]["name"].get<std::string>(), long_label.substr(0, 160));
}

TEST(RemoteBrowsers, TimeLimitIsAWholeNumberOfSecondsBetween1And600Else60) {
  const std::vector<std::pair<Value, std::int64_t>> cases = {
      {Value(0), 1},   {Value(1), 1}, {Value(30), 30},  {Value(600), 600}, {Value(601), 600}, {Value(2.5), 60},
      {Value(-3), 60}, {Value(), 60}, {Value("5"), 60}, {Value(1e2), 60},  {Value(true), 60}, {Value::array(), 60}};
  for (const auto& [secs, limit] : cases) {
    EXPECT_EQ(tr_remote::browsers::call_limit(secs).count(), limit) << secs.dump();
  }
}

TEST(RemoteBrowsers, AnAttachOfANewConnectionReplacesTheOldOneWhoseDetachLeavesItInPlace) {
  auto registry = RemoteBrowsers::create();
  auto [old_token, old_calls] = registry->attach("dev-a", "Old", description());
  auto [new_token, new_calls] = registry->attach("dev-a", "New", description());
  EXPECT_NE(old_token, new_token);
  EXPECT_FALSE(old_calls.recv().has_value());  // the replaced entry's channel is closed
  registry->detach("dev-a", old_token);
  const Value listed = registry->list();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0]["name"], "New");
  registry->detach("dev-a", new_token);
  EXPECT_EQ(registry->list(), Value::array());
}

TEST(RemoteBrowsers, DetachingEndsEveryWaitingCallOfThatBrowser) {
  auto registry = RemoteBrowsers::create();
  auto [token, calls] = registry->attach("dev-a", "A", description());
  auto first = start_call(registry, Value{{"action", "one"}});
  auto second = start_call(registry, Value{{"action", "two"}});
  ASSERT_TRUE(calls.recv().has_value());
  ASSERT_TRUE(calls.recv().has_value());
  registry->detach("dev-a", token);
  EXPECT_EQ(first.get(), failure("the browser disconnected"));
  EXPECT_EQ(second.get(), failure("the browser disconnected"));
}

TEST(RemoteBrowsers, AnswersFromAnotherDeviceOrForUnknownCallsAreRefusedAndTheCallKeepsWaiting) {
  auto registry = RemoteBrowsers::create();
  auto a = registry->attach("dev-a", "A", description());
  auto b = registry->attach("dev-b", "B", description());
  auto result = start_call(registry, Value{{"action", "click"}, {"browser", "A"}});
  auto call = a.second.recv();
  ASSERT_TRUE(call.has_value());
  const auto number = (*call)["call"].get<std::uint64_t>();
  EXPECT_EQ(tr_test::error_of([&] { registry->answer("dev-b", number, Value(1)); }), "no such action waiting");
  EXPECT_EQ(tr_test::error_of([&] { registry->answer("dev-a", number + 100, Value(1)); }), "no such action waiting");
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  registry->answer("dev-a", number, tr_core::Error("no such element"));
  EXPECT_EQ(result.get(), failure("no such element"));
}

TEST(RemoteBrowsers, ACallNobodyAnswersEndsAtItsLimitAndLeavesNothingWaiting) {
  auto registry = RemoteBrowsers::create();
  auto [token, calls] = registry->attach("dev-a", "A", description());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(registry->call(Value{{"action", "wait"}, {"timeout_secs", 0}}),
            failure("the browser (dev-a) didn't finish `wait` in 1s"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  auto call = calls.recv();
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(tr_test::error_of([&] { registry->answer("dev-a", (*call)["call"].get<std::uint64_t>(), Value(1)); }),
            "no such action waiting");
  EXPECT_TRUE(registry->lock().state.pending.empty());
}

TEST(RemoteBrowsers, ACallToABrowserWhoseReceiverIsGoneFailsAndRegistersNothing) {
  auto registry = RemoteBrowsers::create();
  { auto [token, calls] = registry->attach("dev-a", "A", description()); }
  EXPECT_EQ(registry->call(Value{{"action", "click"}}), failure("the browser disconnected"));
  EXPECT_TRUE(registry->lock().state.pending.empty());
}

}  // namespace
