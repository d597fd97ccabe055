#pragma once
// The shared browser (the microbrowser): one headless Chrome that the desktop
// launches, publishes in browser.json, drives by named actions and can record
// as steps and as a movie; and the slot that holds it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tr_browser/browse.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/movie.hpp"
#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"

namespace tr_browser::browse {

// What the browser reads of its surroundings, resolved once at the entry.
struct Place {
  std::filesystem::path home;  // the home folder: browser.json, browser-profile, captures, recordings
  driver::Place driver;        // where chromedriver is found or fetched
  Converter converter{};       // how a finished movie becomes an MP4
};

// A running screen recording: the task's result, the stop signal, when it began.
// A dropped or replaced Recording breaks its promise first (the task finishes
// its movie) and only then waits for the task.
struct Recording {
  Recording() = default;
  Recording(Recording&&) noexcept = default;
  Recording& operator=(Recording&& other) noexcept {
    stop = std::move(other.stop);
    task = std::move(other.task);
    started = other.started;
    return *this;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  ~Recording() = default;

  std::future<std::filesystem::path> task;  // the finished movie, or the task's error
  std::promise<void> stop;
  std::chrono::steady_clock::time_point started;
};

// Captures the session's page as JPEG frames (at most ten a second) into a movie
// at `mov` until `stop` is fulfilled or dropped, or for 30 minutes; then finishes
// and converts it. The movie's path, or "nothing was recorded" without frames.
std::filesystem::path record_frames(const std::filesystem::path& mov, std::chrono::steady_clock::time_point started,
                                    std::shared_ptr<const webdriver::Session> session, std::future<void> stop,
                                    const Converter& converter);

// Fails unless the address as typed is one the shared browser may open: http or
// https (after normalize), or about:blank; file:, javascript:, data: and the
// browser's own pages are refused.
void check_address(const std::string& address);

class Slot;

class Browser {
 public:
  // Starts the driver and a headless Chrome on the home's own profile, publishes
  // browser.json, sizes the viewport to 1280 by 800 and opens the address.
  static Browser launch(const Place& place, const tr_core::config::TestConfig& test, const std::string& address);
  // Stops a recording, quits the session, removes browser.json and ends the driver; never fails.
  static void close(Browser browser) noexcept;

  // One action request from the page, a phone or the command line; holds the
  // slot's lock from start to answer (only "status" never waits).
  static tr_core::json::Value act(Slot& slot, const Place& place, const tr_core::config::TestConfig& test,
                                  const tr_core::json::Value& request);

  Browser(Browser&&) noexcept = default;
  Browser& operator=(Browser&&) noexcept = default;
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  ~Browser() = default;

  // Page operations.
  void open(const std::string& address);
  void press(double fx, double fy);
  void release(double fx, double fy);
  void mouse(const std::string& type, double x, double y, const tr_core::json::Value& extra);
  std::pair<double, double> point(double fx, double fy);
  void wheel(double fx, double fy, double dx, double dy);
  std::pair<double, double> viewport();
  void resize(std::uint32_t width, std::uint32_t height);
  void fit_window(std::uint32_t width, std::uint32_t height);
  void emulate();
  void install_locator();
  void record_typing();
  // The focused element: {"target", "value"}, or {"target", "secret": true} for a
  // password, one-time code or card field (its text never leaves the page); null
  // for none. Needs the locator installed.
  tr_core::json::Value focused_field() const;
  tr_core::json::Value state();

  // The hand recording and the screen recording.
  void record(const std::string& command, const std::string& target, const std::string& value) noexcept;
  void save_recording() noexcept;
  side::SideProject to_side(const std::string& name) const;
  void start_recording();
  std::optional<std::filesystem::path> stop_recording();

  std::optional<std::pair<double, double>> chrome;
  std::vector<Step> steps;
  std::vector<std::string> tabs;
  std::optional<std::string> pressed;
  std::optional<Recording> recording;
  std::shared_ptr<const webdriver::Session> session;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> emulated;
  bool editable = false;

 private:
  Browser(Place place, driver::Driver driver, std::shared_ptr<const webdriver::Session> session);

  Place place_;
  std::optional<driver::Driver> driver_;
};

// The one shared browser of a process: empty until "open", emptied by "close".
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // With `mu` held: takes the browser out and closes it; nothing when none is in.
  void empty() noexcept;

  std::mutex mu;
  std::optional<Browser> browser;
};

}  // namespace tr_browser::browse
