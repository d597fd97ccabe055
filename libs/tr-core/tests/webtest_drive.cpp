// Drives one page in headless Chromium the way a test run does: starts the driver, opens a session, works the
// page and ends both. Modes: "pass" and "fail" run to their end, "wait" holds the page until SIGINT or SIGTERM,
// "time" prints how long the start, the new session and the first command took. Never installed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "tr_core/webtest/driver.hpp"
#include "tr_core/webtest/webdriver.hpp"

namespace drv = tr_core::webtest::driver;
namespace wd = tr_core::webtest::webdriver;

namespace {

// Ends the session and the driver before the process goes.
void release_all(std::optional<drv::Driver>& driver, std::optional<wd::Session>& session) {
  if (session) {
    try {
      session->quit();
    } catch (const std::exception&) {
    }
    session.reset();
  }
  driver.reset();
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tr_webtest_drive HOME PAGE_URL pass|fail|wait|time\n");
    return 2;
  }
  const std::string home = argv[1];
  const std::string page = argv[2];
  const std::string mode = argv[3];
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::optional<drv::Driver> driver;
  std::optional<wd::Session> session;
  try {
    const tr_core::config::TestConfig test;
    const auto t0 = std::chrono::steady_clock::now();
    driver.emplace(drv::Driver::start(test, drv::Place::resolve(home)));
    const double start_ms = ms_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    session = wd::Session::create(driver->url(), drv::capabilities(test, driver->browser(), false, false));
    const double session_ms = ms_since(t1);
    const auto t2 = std::chrono::steady_clock::now();
    session->open(page);
    const double first_ms = ms_since(t2);
    if (mode == "time") {
      std::printf("{\"start_ms\":%.1f,\"session_ms\":%.1f,\"first_command_ms\":%.1f}\n", start_ms, session_ms, first_ms);
    } else if (mode == "wait") {
      std::printf("ready\n");
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stops, &sig);
      release_all(driver, session);
      return 128 + sig;
    } else {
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
