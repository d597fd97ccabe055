// The desktop application end to end: the real executable on a virtual X
// display, driven through the live socket and its home folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "desktop_process.hpp"
#include "tr_test.hpp"

namespace {
namespace desktop_test {

using tr_desktop_test::Desktop;
using tr_desktop_test::eventually;
namespace fs = std::filesystem;

// A desktop that has finished its start-up: its window exists and its live
// socket answers.
struct Running {
  Running(const fs::path& home, tr_desktop_test::Display& x, const std::vector<std::string>& args = {})
      : app(home, args) {
    bool ready = eventually([&] {
      window = x.find_window(app.pid(), "Tallowreach");
      return window != 0 && tr_desktop_test::socket_answers(home / "live.sock");
    });
    EXPECT_TRUE(ready) << app.err();
  }
  Desktop app;
  unsigned long window = 0;
};

TEST(DesktopTest, SecondStartBringsTheFirstForwardAndExitsZero) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running first(home, x, {"--background"});
  ASSERT_NE(first.window, 0u);
  EXPECT_FALSE(x.viewable(first.window));  // "--background": no window comes forward
  EXPECT_TRUE(fs::exists(home / "app.lock"));

  Desktop quiet(home, {"--background"});
  EXPECT_EQ(quiet.wait(), 0) << quiet.err();
  Desktop second(home);
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_TRUE(eventually([&] { return x.viewable(first.window); }));
  // The second starts left the running instance's socket in place.
  EXPECT_TRUE(tr_desktop_test::socket_answers(home / "live.sock"));
  EXPECT_TRUE(first.app.running());
}

TEST(DesktopTest, ClosingHidesTheWindowAndShowBringsItBack) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running app(home, x);
  ASSERT_NE(app.window, 0u);
  ASSERT_TRUE(eventually([&] { return x.viewable(app.window); }));
  for (int round = 0; round < 2; ++round) {
    x.request_close(app.window);
    EXPECT_TRUE(eventually([&] { return !x.viewable(app.window); }));
    EXPECT_TRUE(app.app.running());
    ASSERT_TRUE(tr_desktop_test::socket_send(home / "live.sock", "not json\n{\"type\":\"show\"}\n"));
    EXPECT_TRUE(eventually([&] { return x.viewable(app.window); }));
  }
}

TEST(DesktopTest, KilledInstanceBlocksNoLaterStart) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  {
    Running first(home, x);
    first.app.kill(SIGKILL);
    ASSERT_TRUE(first.app.wait().has_value());
  }
  ASSERT_TRUE(fs::exists(home / "live.sock"));  // left behind, as is app.lock
  Running next(home, x);
  ASSERT_NE(next.window, 0u);
  EXPECT_TRUE(eventually([&] { return x.viewable(next.window); }));
  EXPECT_TRUE(next.app.running());
}

TEST(DesktopTest, StartWithoutTheLockLeavesTheRunningSocketAlone) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running first(home, x, {"--background"});
  // The running instance keeps its lock on the moved file; the next start
  // finds a folder where app.lock was and cannot take any lock.
  fs::rename(home / "app.lock", home / "app.lock.held");
  fs::create_directory(home / "app.lock");

  Running second(home, x, {"--background"});
  EXPECT_TRUE(eventually([&] { return second.app.err().find("microbrowser is off: ") != std::string::npos; }))
      << second.app.err();
  EXPECT_NE(second.app.err().find("couldn't take the app lock: "), std::string::npos);
  EXPECT_TRUE(second.app.running());

  // The first instance still answers on live.sock: a show reaches it.
  ASSERT_TRUE(tr_desktop_test::socket_send(home / "live.sock", "{\"type\":\"show\"}\n"));
  EXPECT_TRUE(eventually([&] { return x.viewable(first.window); }));
  EXPECT_FALSE(x.viewable(second.window));
}

TEST(DesktopTest, UnusableHomeEndsTheStartWith101) {
  tr_test::TempDir dir;
  tr_test::write_file(dir / "file", "x");
  Desktop app(dir / "file" / "home");
  EXPECT_EQ(app.wait(), 101);
  EXPECT_NE(app.err().find("Tallowreach failed to start: "), std::string::npos) << app.err();
}

TEST(DesktopTest, ServicesOutsideThisBuildSayOnceThatTheyAreOff) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  // std::cerr writes each piece of a line on its own: wait for the whole of the last line.
  ASSERT_TRUE(eventually([&] {
    return app.app.err().find("web push is off: Web Push is not part of this build yet\n") != std::string::npos;
  })) << app.app.err();
  std::string err = app.app.err();
  for (const std::string line : {"teams are off: the team store is not part of this build yet\n",
                                 "web push is off: Web Push is not part of this build yet\n"}) {
    auto at = err.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << line;
  }
  // The sync node starts, and with it the port file.
  EXPECT_TRUE(eventually([&] { return fs::exists(home / "sync" / "port"); })) << app.app.err();
  EXPECT_EQ(app.app.err().find("sync is off"), std::string::npos) << app.app.err();
}

TEST(DesktopTest, SyncSettingsThatDoNotReadLeaveTheDesktopRunningWithoutSync) {
  tr_test::TempDir dir;
  fs::path home = dir / "home";
  tr_test::write_file(
      home / "config.toml",
      "[telemetry]\nendpoint = \"http://127.0.0.1:9\"\n[sync]\nrelay_urls = [\"http://relay.example\"]\n");
  tr_desktop_test::Display x;
  Running app(home, x, {"--background"});
  const std::string line =
      "sync is off: sync.relay_urls: http://relay.example must use https:// (plain http only for a relay on this "
      "computer)\n";
  ASSERT_TRUE(eventually([&] { return app.app.err().find(line) != std::string::npos; })) << app.app.err();
  EXPECT_FALSE(fs::exists(home / "sync" / "port"));
}

}  // namespace desktop_test
}  // namespace
