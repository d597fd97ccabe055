// The desktop's shared browser: the agents'
// brief and the tool it names, and the clean-up of a browser an earlier run left,
// against a real chromedriver and Chromium.
#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "browser/microbrowser.hpp"
#include "serving.hpp"
#include "tr_browser/browse.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_test.hpp"

namespace {
namespace microbrowser_test {

namespace fs = std::filesystem;
namespace mb = tr_desktop_lib::microbrowser;
using Json = tr_core::json::Value;

TEST(MicrobrowserBrief, NamesTheToolAndTheRecordingWhereTheAgentReadsThem) {
  // Holds a blank inside quotes followed by a switch, so the brief has to take the command over as
  // it stands; quoting it again would break it.
  const std::string tool = "'/opt/t r/tallowreach' tr";
  const std::string notify = mb::brief_text(tool, std::nullopt);
  // Searching backwards from position 0 can only match at the start, which makes this a test of
  // the prefix.
  EXPECT_EQ(notify.rfind("Notifications: ", 0), 0u) << notify;
  EXPECT_NE(notify.find("run `'/opt/t r/tallowreach' tr notify \"<one or two sentences>\"`"), std::string::npos);
  // Without a recording path the brief is about notifications alone.
  EXPECT_EQ(notify.find("testing"), std::string::npos);

  const std::string both = mb::brief_text(tool, "/home/u/.tallowreach/browser-recording.side");
  EXPECT_EQ(both.rfind("Tallowreach testing: ", 0), 0u) << both;
  EXPECT_NE(both.find("run with `" + tool + " test --side <file> --no-visual --no-reflect`"), std::string::npos);
  EXPECT_NE(both.find("`" + tool + " runs` lists past runs"), std::string::npos);
  EXPECT_NE(both.find("recorded as a .side file at /home/u/.tallowreach/browser-recording.side; read it"),
            std::string::npos);
  EXPECT_NE(both.find("\"tests\": [{\"name\", \"commands\": [{\"command\", \"target\", \"value\"}]}]"),
            std::string::npos);
  // With a recording the testing part comes first, and the notification text follows unchanged
  // after a blank line.
  EXPECT_TRUE(both.ends_with("\n\n" + notify));
}

TEST(MicrobrowserBrief, TheToolIsTheOneInsideTheApplicationElseTheBareName) {
  tr_test::TempDir dir;
  const fs::path bin = dir / "app" / "bin";
  fs::create_directories(bin);
  // An empty folder and an empty path both end at the bare name, which leaves the lookup to the
  // shell.
  EXPECT_EQ(mb::tr_command(bin), "tr");
  EXPECT_EQ(mb::tr_command(""), "tr");

  // The link named "tr" leads to the executable, which is the tool behind its switch.
  tr_test::write_file(bin / "tallowreach", "");
  // The target is relative, so it is found beside the link itself.
  fs::create_symlink("tallowreach", bin / "tr");
  // The folder is made canonical because the command names the resolved path; a temporary folder
  // may itself lie behind a link.
  const std::string beside = "'" + fs::canonical(bin).string() + "/tallowreach' tr";
  EXPECT_EQ(mb::tr_command(bin), beside);
  // A path with `..` in it leads to the same command.
  EXPECT_EQ(mb::tr_command(bin / ".." / "bin"), beside);

  // A tool of its own in the application's library folder comes first.
  fs::create_directories(dir / "app" / "lib" / "Tallowreach" / "bin");
  tr_test::write_file(dir / "app" / "lib" / "Tallowreach" / "bin" / "tr", "");
  // The link in bin still exists here, so this shows which of the two wins. It is a tool by
  // itself, so no switch follows the quoted path.
  EXPECT_EQ(mb::tr_command(bin), "'" + fs::canonical(dir / "app").string() + "/lib/Tallowreach/bin/tr'");
}

TEST(MicrobrowserBrief, TestsAreWantedUnlessTheirSwitchIsOff) {
  // Only an explicit off for this switch says no. An empty file, another switch that is off, and a
  // settings path that cannot be read as a file all leave the tests wanted.
  struct Case {
    const char* settings;  // the memory settings file; null: a folder where it should be
    bool wanted;
  };
  for (const Case& c : {Case{"", true}, Case{"TR_AGENT_WEB_TESTS=off\n", false}, Case{"TR_AGENT_WEB_TESTS=on\n", true},
                        Case{"TR_AGENT_RECALL=off\n", true}, Case{nullptr, true}}) {
    tr_test::TempDir dir;
    tr_core::Home home = tr_core::Home::at(dir.path());
    fs::create_directories(home.memory_env.parent_path());
    if (c.settings)
      tr_test::write_file(home.memory_env, c.settings);
    else
      fs::create_directories(home.memory_env);
    EXPECT_EQ(mb::tests_wanted(home), c.wanted) << (c.settings ? c.settings : "(a folder)");
  }
}

// Plays the next run of the desktop: a host with no browser of its own, and a home in which a case
// leaves the record of an earlier one.
class MicrobrowserLeftover : public ::testing::Test {
 protected:
  tr_test::TempDir dir_;
  mb::Host host_ = mb::Host::make(tr_core::Home::at(dir_.path()));
  fs::path shared() const { return dir_ / "browser.json"; }
};

TEST_F(MicrobrowserLeftover, AStaleRecordIsRemovedWithoutWaitingForItsServer) {
  // A port nothing listens on: the attach fails at once.
  std::ofstream(shared()) << tr_browser::browse::write({"http://127.0.0.1:9", "gone"});
  const auto started = std::chrono::steady_clock::now();
  mb::clear_leftover(host_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(shared()));
  EXPECT_FALSE(host_.slot->browser.has_value());
  // Taking the lock succeeds only if the clean-up let go of it; the next line gives it back.
  EXPECT_TRUE(host_.slot->mu.try_lock()) << "the slot is released";
  host_.slot->mu.unlock();
}

TEST_F(MicrobrowserLeftover, TheSessionTheRecordNamesIsEnded) {
  namespace drv = tr_browser::driver;
  namespace wd = tr_browser::webdriver;
  drv::Driver driver = drv::Driver::start(tr_core::config::TestConfig{},
                                          drv::Place::resolve(dir_.path(), tr_core::Environment::from_process()));
  // A real session, opened outside the host, stands for the one left behind. Asking for its
  // address shows that it is alive before the clean-up.
  const wd::Session session = wd::Session::create(
      driver.url(), drv::capabilities(tr_core::config::TestConfig{}, driver.browser(), false, false));
  (void)session.current_url();
  std::ofstream(shared()) << tr_browser::browse::write({driver.url(), session.session_id()});

  mb::clear_leftover(host_);

  EXPECT_FALSE(fs::exists(shared()));
  // The driver object is still in scope and was not stopped by this test, so the check is about
  // the session: attaching to it or using it has to fail.
  EXPECT_ANY_THROW((void)wd::Session::attach(driver.url(), session.session_id()).current_url());
}

// The running processes that a driver start of the home marked, and Chrome on the
// home's profile (Chrome rewrites its environment; its argument stays).
std::vector<int> marked_by(const fs::path& home) {
  const std::string entry = tr_browser::driver::marker(home);
  // The NUL that ends an argument in cmdline is part of the pattern, so a longer path that merely
  // begins like this one does not match. The marker in environ is searched the same way.
  const std::string profile = "--user-data-dir=" + (home / "browser-profile").string() + '\0';
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Process folders have purely numeric names; entries such as self are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = tr_test::proc_file(e.path() / "environ");
    const std::string st = tr_test::proc_file(e.path() / "stat");
    // The state letter follows the process name, which stands in brackets and may itself contain
    // brackets and blanks. Searching from the end finds the real closing one: in `12 (a) b) S 1`
    // it is the second.
    const auto close = st.rfind(") ");
    // A zombie has ended and only waits to be collected by its parent, so it does not count as
    // running.
    if (close != std::string::npos && st.compare(close + 2, 1, "Z") == 0) continue;
    const std::string args = tr_test::proc_file(e.path() / "cmdline");
    if (text.find(entry + '\0') != std::string::npos || args.find(profile) != std::string::npos)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Serves a one-page site on a free local port and gives the host a home of its own. serving_ is
// declared after server_, so it is destroyed first, while the server still exists.
class MicrobrowserSite : public ::testing::Test {
 protected:
  MicrobrowserSite() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Start</title><p>one</p>", "text/html");
    });
    // The route is set and the port known before serving starts, so a case can open the page at
    // once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_.emplace(server_);
  }
  // The body runs before the members are destroyed, so the browser is ended while its home folder
  // and the site still exist.
  ~MicrobrowserSite() override { mb::detach_when_notified(*host_.slot); }
  MicrobrowserSite(const MicrobrowserSite&) = delete;
  MicrobrowserSite& operator=(const MicrobrowserSite&) = delete;
  std::string site() const { return fmt::format("http://127.0.0.1:{}/", port_); }

  tr_test::TempDir dir_;
  mb::Host host_ = mb::Host::make(tr_test::in_process_environment(tr_core::Home::at(dir_.path())));
  httplib::Server server_;
  int port_ = 0;
  // Optional because serving can start only after the constructor has bound the port.
  std::optional<tr_test::Serving> serving_;
};

TEST_F(MicrobrowserSite, APhoneSeesTheSameBrowserAsThePage) {
  int others = 0;
  // Stands for the handler of operations the browser does not take itself. It counts its calls and
  // returns what it was given, so a case can see both whether and how it was reached.
  const auto other = [&](const std::string& name, const Json& args) {
    ++others;
    return Json{{"name", name}, {"args", args}};
  };
  const Json opened = mb::handle_op(host_, "browse", Json{{"action", "open"}, {"url", site()}}, other);
  ASSERT_EQ(opened["open"], true) << opened.dump();
  const Json page = mb::browse(host_, Json{{"action", "status"}});
  const Json phone = mb::handle_op(host_, "browse", Json{{"action", "status"}}, other);
  EXPECT_EQ(phone, page);
  EXPECT_EQ(page["open"], true);
  EXPECT_EQ(mb::handle_op(host_, "browse", Json{{"action", "state"}}, other)["url"], site());
  // None of the browse calls went to the other handler; the test_runs call below is the first that
  // does, with its arguments unchanged.
  EXPECT_EQ(others, 0);
  EXPECT_EQ(mb::handle_op(host_, "test_runs", Json{{"limit", 1}}, other),
            (Json{{"name", "test_runs"}, {"args", {{"limit", 1}}}}));
  EXPECT_EQ(others, 1);
}

TEST_F(MicrobrowserSite, TheExitStepEndsTheDriverAndTheBrowser) {
  ASSERT_EQ(mb::browse(host_, Json{{"action", "open"}, {"url", site()}})["open"], true);
  EXPECT_TRUE(fs::exists(dir_ / "browser.json"));
  // Shows that the search does find the processes; without this an empty result after the exit
  // step would prove nothing.
  EXPECT_FALSE(marked_by(dir_.path()).empty());

  mb::detach_when_notified(*host_.slot);

  EXPECT_FALSE(host_.slot->browser.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "browser.json"));
  // Compared with an empty list, so that a failure prints the ids of the processes left over.
  EXPECT_EQ(marked_by(dir_.path()), std::vector<int>{});
  // A second exit step finds the slot empty.
  mb::detach_when_notified(*host_.slot);
}

}  // namespace microbrowser_test
}  // namespace
