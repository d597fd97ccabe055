#pragma once
// The WebDriver endpoint of a test run: a configured server, or a chromedriver
// that this program finds or fetches, starts in its own process group and
// ends again; and the default capabilities of a Chrome session.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/env.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/config.hpp"

namespace tr_browser::driver {

// What a start reads of its surroundings, resolved once at the entry.
struct Place {
  std::filesystem::path home;     // the home folder
  std::filesystem::path drivers;  // TALLOWREACH_DRIVERS (an empty value: the current folder), else home/"drivers"
  std::optional<std::string> search_path;  // PATH

  static Place resolve(const std::filesystem::path& home, const tr_core::Environment& env);
};

// The environment entry that marks the processes a start of this home made.
std::string marker(const std::filesystem::path& home);

class Driver {
 public:
  // The configured server, or a chromedriver started on a free loopback port once it answers "/status".
  static Driver start(const tr_core::config::TestConfig& test, const Place& place);

  Driver(Driver&& other) noexcept;
  Driver& operator=(Driver&& other) noexcept;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();  // release()

  const std::string& url() const { return url_; }
  const std::string& browser() const { return browser_; }
  std::optional<pid_t> pid() const;

  // Ends the process group: SIGTERM, up to 3 s, then SIGKILL, and reaps the driver. Quit the session first.
  void release() noexcept;

 private:
  // Lets go of a driver that has already ended and been reaped.
  void forget() noexcept;
  Driver(std::string url, std::string browser, pid_t child)
      : url_(std::move(url)), browser_(std::move(browser)), child_(child) {}
  std::string url_;
  std::string browser_;
  std::string run_;  // the environment entry every process of this driver carries
  // The driver's own temporary folder (its TMPDIR): Chrome's profile and sockets, removed with the driver.
  std::filesystem::path tmp_;
  pid_t child_ = -1;
};

// The session capabilities: the `capabilities` setting unchanged when present, else Chrome's defaults.
tr_core::json::Value capabilities(const tr_core::config::TestConfig& test, std::string_view browser, bool headed,
                                  bool mobile);

struct Orphan {
  std::uint32_t pid = 0;
  std::string command;
};
// This user's processes that have not finished and whose parent is process 1, from /proc.
std::vector<Orphan> orphans();
// Ends what earlier runs of this home left (a chromedriver among them is asked to shut down first), whoever took
// the processes over: those that carry the home's marker and whose starting process has gone, those whose driver
// has gone from their process group, and a Chrome of the home's "browser-profile" or a chromedriver of its
// "drivers" folder that process 1 took over or whose parent has gone. The private temporary folders of the marked
// ones go once they have. Never fails.
void kill_orphans(const std::filesystem::path& home);
// Ends the drivers this process started and has not released, with their browsers, in a few seconds; for a process
// that is stopping. Never fails.
void end_started() noexcept;
// From now on a SIGINT, SIGTERM or SIGHUP ends those drivers and then the process, as the signal would have; for
// the command-line entries that run tests.
void end_started_on_stop_signal();

std::optional<std::filesystem::path> which(std::string_view name, const std::optional<std::string>& search_path);
// The version of the first of google-chrome, google-chrome-stable, chromium and chromium-browser on the path.
std::string chrome_version(const std::optional<std::string>& search_path);
std::string_view platform();
// The "url" of the first chromedriver download of the entry for the platform, when it is a text.
std::optional<std::string> download_url(const tr_core::json::Value& entry, std::string_view platform);

}  // namespace tr_browser::driver
