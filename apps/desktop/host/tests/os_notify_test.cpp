// System notifications end to end: a notification server of python-dbusmock
// on a session bus of the test's own receives the notices.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "notify/os_notify.hpp"
#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

extern char** environ;

namespace {
namespace os_notify_test {

namespace fs = std::filesystem;
using namespace tr_desktop_lib::notify;
namespace broadcast = tr_core::broadcast;

constexpr const char* kOwnBus = "TR_TEST_OWN_SESSION_BUS";

// The notification server, stopped on destruction. dbusmock is a Debian
// package of the system's Python.
class NotificationServer {
 public:
  explicit NotificationServer(const fs::path& log) {
    std::vector<std::string> argv = {"/usr/bin/python3",    "-m", "dbusmock",  "--template",
                                     "notification_daemon", "-l", log.string()};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  ~NotificationServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The Notify calls in the server's log, from the summary on.
std::vector<std::string> notify_calls(const fs::path& log) {
  std::vector<std::string> out;
  std::string text = tr_test::read_file(log);
  const std::string head = " Notify \"Tallowreach\" 0 \"\" ";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at + head.size(), end - at - head.size()));
  }
  return out;
}

TEST(OsNotifyTest, NoticesReachTheNotificationServer) {
  if (!std::getenv(kOwnBus)) {
    // Run this test again inside a session bus of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tr_test::RunOptions opts;
    opts.env[kOwnBus] = "1";
    auto r = tr_test::run({"/usr/bin/dbus-run-session", "--", fs::read_symlink("/proc/self/exe").string(),
                           fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())},
                          opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }

  tr_test::TempDir dir;
  const fs::path log = dir / "notifications.log";
  NotificationServer server(log);
  ASSERT_TRUE(server.started());
  auto waited =
      tr_test::run({"/usr/bin/gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.Notifications"});
  ASSERT_EQ(waited.status, 0) << waited.err;

  Outlets outlets;
  outlets.main_focused = [] { return true; };
  outlets.show = [](const std::string& title, const std::string& text) {
    tr_desktop_lib::os_notify::show(title, text);
  };
  auto notifier = Notifier::create(std::move(outlets), tr_core::broadcast::channel<Event>(4));
  struct FixedSessions : Sessions {
    std::optional<SessionView> find(const std::string& id) const override {
      return SessionView{id, "api", std::nullopt};
    }
    std::vector<PermissionRequest> permission_requests(const std::string&) const override { return {}; }
  };
  notifier->set_sessions(std::make_shared<FixedSessions>());

  // The main window has the focus: a waiting notice stays in the page, an asked one is shown.
  ASSERT_TRUE(notifier->notify({"s1", "api", std::nullopt}, "api needs you", "Go on?", "waiting"));
  notifier->ask("s2", std::string("Deploy \u00e9t\u00e9"), "  Build is\n\n  green  ");

  auto calls = notify_calls(log);
  ASSERT_EQ(calls.size(), 1u) << tr_test::read_file(log);
  EXPECT_EQ(calls[0].rfind("\"Deploy \u00e9t\u00e9\" \"Build is green\" [", 0), 0u) << calls[0];
}

TEST(OsNotifyTest, NoServerIsAnErrorOfShowing) {
  tr_test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", tr_test::kNoSessionBus);
  EXPECT_THROW(tr_desktop_lib::os_notify::show("t", "b"), tr_core::Error);
}

}  // namespace os_notify_test
}  // namespace
