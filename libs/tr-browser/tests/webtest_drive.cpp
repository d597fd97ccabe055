// Drives one page in headless Chromium the way a test run does: starts the driver, opens a session, works the
// page and ends both. Modes: "pass" and "fail" run to their end, "wait" holds the page until SIGINT or SIGTERM,
// "time" prints how long the start, the new session and the first command took, and a .side file runs the
// commands of its first test (a few of them, against PAGE_URL as the base). Never installed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "tr_browser/driver.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/platform.hpp"

namespace drv = tr_browser::driver;
namespace wd = tr_browser::webdriver;

namespace {

// Ends the session and the driver before the process goes.
void release_all(std::optional<drv::Driver>& driver, std::optional<wd::Session>& session) {
  // The session goes first because quitting it needs a driver that still answers. A failed quit is
  // swallowed so that the driver is released all the same, and both optionals end up empty.
  if (session) {
    try {
      session->quit();
    } catch (const std::exception&) {
    }
    session.reset();
  }
  driver.reset();
}

// Milliseconds with their fraction, from a clock that never goes back.
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The session's strategy and value for a recorded locator.
std::pair<std::string, std::string> locator(const std::string& target) {
  // The first matching prefix wins and is cut off: "css=.a" becomes the selector ".a", and "id=q"
  // becomes "#q". A target with none of these prefixes is taken whole as a CSS selector.
  const std::pair<const char*, const char*> prefixes[] = {
      {"id=", "css selector"}, {"css=", "css selector"}, {"xpath=", "xpath"}, {"linkText=", "link text"}};
  for (const auto& [prefix, strategy] : prefixes) {
    if (target.starts_with(prefix)) {
      std::string value = target.substr(std::string_view(prefix).size());
      if (std::string_view(prefix) == "id=") value = "#" + value;
      return {strategy, value};
    }
  }
  return {"css selector", target};
}

// Runs the commands of the first test in their recorded order and throws at the first one that
// fails, so that main prints the reason and exits with 1.
void run_side(const wd::Session& session, const std::string& file, const std::string& base) {
  const tr_core::json::Value project =
      tr_core::json::parse(tr_core::platform::read_whole(file, tr_core::platform::FinalLink::follow));
  for (const auto& c : project.at("tests").at(0).at("commands")) {
    const std::string command = c.at("command").get<std::string>();
    const std::string target = c.at("target").get<std::string>();
    std::string value = c.at("value").get<std::string>();
    // The target of an open is a path to put after the base and not a locator, so this command is
    // done before any element is looked up.
    if (command == "open") {
      session.open(base + target);
      continue;
    }
    const auto [strategy, what] = locator(target);
    const std::string id = session.find(strategy, what);
    if (command == "click") {
      session.click(id);
    } else if (command == "mouseOver" || command == "doubleClick") {
      session.click_at(id, command == "doubleClick");
    } else if (command == "type") {
      session.request(wd::Method::post, "/element/" + id + "/clear", tr_core::json::Value::object());
      session.type_text(id, value);
    } else if (command == "sendKeys") {
      // Each recorded placeholder, 12 characters long, is replaced by the three UTF-8 bytes of
      // U+E007, WebDriver's code for the Enter key. The search starts again from the front until
      // none is left, which ends because the new text holds no placeholder.
      for (std::size_t at = value.find("${KEY_ENTER}"); at != std::string::npos; at = value.find("${KEY_ENTER}")) {
        value.replace(at, 12, "\xee\x80\x87");
      }
      session.type_text(id, value);
    } else if (command == "assertText") {
      const std::string text = session.text(id);
      if (text != value) tr_core::fail("{} holds {:?}, not {:?}", target, text, value);
    } else {
      tr_core::fail("this program does not run {}", command);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tr_webtest_drive HOME PAGE_URL pass|fail|wait|time|FILE.side\n");
    return 2;
  }
  const std::string home = argv[1];
  const std::string page = argv[2];
  const std::string mode = argv[3];
  // Both signals are blocked before the driver starts, because sigwait needs them blocked and
  // threads started later inherit the mask. In the other modes a signal therefore stays pending
  // and the run goes on to its release.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Declared outside the try block so that the catch below can still release whatever had been
  // started when something threw.
  std::optional<drv::Driver> driver;
  std::optional<wd::Session> session;
  try {
    const tr_core::config::TestConfig test;
    const auto t0 = std::chrono::steady_clock::now();
    driver.emplace(drv::Driver::start(test, drv::Place::resolve(home, tr_core::Environment::from_process())));
    const double start_ms = ms_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    session = wd::Session::create(driver->url(), drv::capabilities(test, driver->browser(), false, false));
    const double session_ms = ms_since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    // A .side file opens its own pages, with the page argument as their base, so nothing is opened
    // here for it.
    if (!mode.ends_with(".side")) session->open(page);
    const double first_ms = ms_since(t2);
    if (mode.ends_with(".side")) {
      run_side(*session, mode, page);
      std::ofstream(home + "/final.png", std::ios::binary) << session->screenshot();
    } else if (mode == "time") {
      std::printf("{\"start_ms\":%.1f,\"session_ms\":%.1f,\"first_command_ms\":%.1f}\n", start_ms, session_ms,
                  first_ms);
    } else if (mode == "wait") {
      std::printf("ready\n");
      // Standard output may be a pipe, which is buffered; without the flush a parent waiting for
      // "ready" would not see it while this process sleeps in sigwait.
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stops, &sig);
      release_all(driver, session);
      // The shell's form for a process ended by a signal: SIGINT, which is 2, gives 130.
      return 128 + sig;
    } else {
      // In "fail" mode the lookup asks for #missing, and its error leaves through the catch below,
      // which still ends the session and the driver.
      const std::string field = session->find("css selector", mode == "fail" ? "#missing" : "#field");
      session->type_text(field, "done\xee\x80\x87");
      std::ofstream(home + "/final.png", std::ios::binary) << session->screenshot();
      std::printf("%s\n", session->text(session->find("css selector", "#log")).c_str());
    }
    release_all(driver, session);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", tr_core::Error::from(e).chain().c_str());
    release_all(driver, session);
    return 1;
  }
}
