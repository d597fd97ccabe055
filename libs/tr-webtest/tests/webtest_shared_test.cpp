// The microbrowser target on a real headless Chromium: the session that
// browser.json publishes is used and never ended, and a stale one is replaced
// through the open_browser request that a listener on live.sock answers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "learn_fixture.hpp"
#include "tr_browser/driver.hpp"
#include "tr_core/config.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_test.hpp"
#include "tr_webtest/mod.hpp"
#include "webtest_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace webtest = tr_webtest;
namespace wd = tr_browser::webdriver;
namespace drv = tr_browser::driver;
using learn_test::error_of;
using tr_core::json::Value;
using webtest_fixture::LoopServer;
using webtest_fixture::RecordingProxy;

// The app's side of live.sock: keeps every line and answers open_browser by publishing `answer`.
class AppListener {
 public:
  AppListener(fs::path socket, fs::path browser_json) : json_(std::move(browser_json)) {
    fd_ = tr_test::listen_unix(socket);
    thread_ = std::thread([this] { serve(); });
  }
  AppListener(const AppListener&) = delete;
  AppListener& operator=(const AppListener&) = delete;
  ~AppListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  void publish(std::optional<tr_browser::browse::Shared> record) {
    std::lock_guard g(lock_);
    answer_ = std::move(record);
  }
  // Done on each open_browser before it is answered.
  void on_open(std::function<void()> f) {
    std::lock_guard g(lock_);
    on_open_ = std::move(f);
  }
  std::vector<std::string> lines() {
    std::lock_guard g(lock_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char chunk[4096];
      for (ssize_t n; (n = ::read(c, chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1))
          on_line(buf.substr(0, nl));
      }
      ::close(c);
    }
  }
  void on_line(const std::string& line) {
    std::lock_guard g(lock_);
    lines_.push_back(line);
    const bool open = tr_core::json::parse(line).value("type", "") == "open_browser";
    if (open && on_open_) on_open_();
    if (open && answer_) {
      // Pretty, with the final line feed the app writes.
      std::ofstream(json_) << tr_browser::browse::write(*answer_) << "\n";
    }
  }
  fs::path json_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::optional<tr_browser::browse::Shared> answer_;
  std::function<void()> on_open_;
};

class SharedBrowser : public learn_test::LearnTest {
 protected:
  static void SetUpTestSuite() {
    pages_ = std::make_unique<LoopServer>([](httplib::Server& s) {
      s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>Shared</title><h1>here</h1>", "text/html");
      });
    });
    driver_home_ = fs::temp_directory_path() / ("tr-shared-" + std::to_string(::getpid()));
    fs::create_directories(driver_home_);
    driver_ = std::make_unique<drv::Driver>(
        drv::Driver::start({}, drv::Place::resolve(driver_home_, tr_core::Environment::from_process())));
    const std::string port = driver_->url().substr(driver_->url().rfind(':') + 1);
    proxy_ = std::make_unique<RecordingProxy>("127.0.0.1", std::stoi(port));
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    driver_.reset();
    pages_.reset();
    std::error_code ec;
    fs::remove_all(driver_home_, ec);
  }

  // A browser of "the app": a session behind the recording proxy.
  static wd::Session app_browser() {
    return wd::Session::create(proxy_->url(), drv::capabilities({}, driver_->browser(), false, false));
  }

  fs::path side_file() {
    namespace side = tr_browser::side;
    const fs::path path = home_.path() / "shared.side";
    std::ofstream(path) << tr_browser::side::to_text(
        tr_browser::side::SideProject::single("Shared page", pages_->url() + "/",
                                              {tr_browser::side::SideCommand::make("open", "/", ""),
                                               tr_browser::side::SideCommand::make("assertTitle", "Shared", "")}));
    return path;
  }

  webtest::TestOptions options(const fs::path& side) {
    webtest::TestOptions o;
    o.side = side;
    o.target = tr_browser::target::Microbrowser{};
    o.visual = false;
    o.reflect = false;
    return o;
  }

  static std::size_t deletes() {
    std::size_t n = 0;
    for (const auto& s : proxy_->seen()) n += s.method == "DELETE";
    return n;
  }

  fs::path browser_json() const { return home_.path() / "browser.json"; }

  static inline std::unique_ptr<LoopServer> pages_;
  static inline fs::path driver_home_;
  static inline std::unique_ptr<drv::Driver> driver_;
  static inline std::unique_ptr<RecordingProxy> proxy_;
};

TEST_F(SharedBrowser, ThePublishedSessionRunsTheTestsAndStaysOpen) {
  const auto app = app_browser();
  std::ofstream(browser_json()) << tr_browser::browse::write({proxy_->url(), app.session_id()});  // no final line feed
  const auto side = side_file();
  const auto before = deletes();
  const auto reports = webtest::run_test(store(), no_model(), tr_core::config::Config{}, where_, options(side));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].run.status, "pass") << tr_core::json::write(webtest::run_value(reports[0].run));
  EXPECT_EQ(deletes(), before);
  EXPECT_EQ(app.title(), "Shared");  // the app's browser is still there, on the test's page
  const auto events = tr_core::telemetry::pending_in(home_.path());
  EXPECT_EQ(events, std::vector<std::string>{R"({"e":"microbrowser_run","ep":"{\"outcome\":\"pass\"}"})"});
  app.quit();
}

TEST_F(SharedBrowser, AStaleRecordIsRemovedAndTheAppAskedOnceToOpenItsBrowser) {
  const auto fresh = app_browser();
  std::ofstream(browser_json()) << tr_browser::browse::write({proxy_->url(), "0123456789abcdef"});
  AppListener app(webtest::live_socket_path(where_), browser_json());
  app.publish(tr_browser::browse::Shared{proxy_->url(), fresh.session_id()});
  auto o = options(side_file());
  o.live = webtest::connect_live(webtest::live_socket_path(where_));
  ASSERT_TRUE(o.live);
  const auto before = deletes();
  const auto reports = webtest::run_test(store(), no_model(), tr_core::config::Config{}, where_, o);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].run.status, "pass");
  EXPECT_EQ(deletes(), before);
  EXPECT_EQ(webtest::shared(where_).session, fresh.session_id());
  std::vector<std::string> asks;
  for (const auto& line : app.lines())
    if (line.find("open_browser") != std::string::npos) asks.push_back(line);
  EXPECT_EQ(asks, std::vector<std::string>{R"({"type":"open_browser","url":")" + pages_->url() + "/\"}"});
  fresh.quit();
}

// The .side file is read once, before any browser is asked for: one replaced while the app opens its browser
// changes nothing of the run.
TEST_F(SharedBrowser, TheSideFileIsReadOnceARun) {
  const auto fresh = app_browser();
  std::ofstream(browser_json()) << tr_browser::browse::write({proxy_->url(), "0123456789abcdef"});
  const auto side = side_file();
  AppListener app(webtest::live_socket_path(where_), browser_json());
  app.publish(tr_browser::browse::Shared{proxy_->url(), fresh.session_id()});
  app.on_open([&] { std::ofstream(side) << "{"; });
  auto o = options(side);
  o.live = webtest::connect_live(webtest::live_socket_path(where_));
  ASSERT_TRUE(o.live);
  const auto reports = webtest::run_test(store(), no_model(), tr_core::config::Config{}, where_, o);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].run.name, "Shared page");
  EXPECT_EQ(reports[0].run.status, "pass") << tr_core::json::write(webtest::run_value(reports[0].run));
  EXPECT_EQ(tr_test::read_file(side), "{");  // replaced, and not read again
  fresh.quit();
}

TEST_F(SharedBrowser, WithoutTheAppTheMessagesSayWhatToOpen) {
  const auto side = side_file();
  // Nothing published and no app: the missing record is the message.
  EXPECT_EQ(error_of([&] { (void)webtest::open_shared(where_, options(side), webtest::prepare(options(side))); }),
            "no shared browser is open; open one in Tallowreach (Microbrowser → Browse) first");
  // A dead record and an app that never answers: the wait ends at its limit.
  std::ofstream(browser_json()) << tr_browser::browse::write({proxy_->url(), "0123456789abcdef"});
  AppListener silent(webtest::live_socket_path(where_), browser_json());
  auto o = options(side);
  o.live = webtest::connect_live(webtest::live_socket_path(where_));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      error_of([&] { (void)webtest::open_shared(where_, o, webtest::prepare(o), std::chrono::milliseconds(1000)); }),
      "the shared browser was closed; open it again in Tallowreach (Microbrowser → Browse)");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(1000 + 300 + 2000));
  EXPECT_FALSE(fs::exists(browser_json()));
  EXPECT_EQ(error_of([&] { (void)webtest::open_in_app(where_, {.target = tr_browser::target::Microbrowser{}}, {}); }),
            "the Tallowreach app isn't running");
}

}  // namespace
