// The live socket's "notify" request reaches the attention notifier of the
// running desktop, which answers each request with one line, in order.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {
namespace live_notify_test {

namespace fs = std::filesystem;
using tr_core::json::Value;

TEST(DesktopLiveNotifyTest, NotifyRequestsAreAnsweredInOrder) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Desktop app(home, {"--background"});
  ASSERT_TRUE(tr_desktop_test::eventually([&] { return tr_desktop_test::socket_answers(home / "live.sock"); }))
      << app.err();

  // No tab is open, so the notifier finds none; "show" gets no answer.
  auto answers = tr_desktop_test::socket_exchange(
      home / "live.sock",
      "{\"type\":\"notify\",\"session\":\"tab-7\",\"title\":\"Build\",\"message\":\"done\"}\n"
      "hello\n{\"type\":\"show\"}\n"
      "{\"type\":\"notify\"}\n",
      2);
  ASSERT_EQ(answers.size(), 2u) << app.err();
  EXPECT_EQ(Value::parse(answers[0]),
            (Value{{"ok", false}, {"error", "no Tallowreach session tab-7 is running here"}}));
  EXPECT_EQ(Value::parse(answers[1]), (Value{{"ok", false}, {"error", "no Tallowreach session  is running here"}}));
  EXPECT_TRUE(app.running());
}

// `tr notify` from a terminal of no running session: the desktop's refusal is the command's error.
TEST(DesktopLiveNotifyTest, TrNotifyEndsWithTheDesktopsRefusal) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Desktop app(home, {"--background"});
  ASSERT_TRUE(tr_desktop_test::eventually([&] { return tr_desktop_test::socket_answers(home / "live.sock"); }))
      << app.err();
  tr_test::RunOptions o;
  o.env["TALLOWREACH_HOME"] = home.string();
  o.env["CLAUDE_CODE_SESSION_ID"] = "tab-7";
  auto r = tr_test::run_tr({"notify", "--title", "Build", "done"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: not sent: no Tallowreach session tab-7 is running here\n");
  EXPECT_TRUE(app.running());
}

}  // namespace live_notify_test
}  // namespace
