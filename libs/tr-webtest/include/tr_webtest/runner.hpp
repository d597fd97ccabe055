#pragma once
// The runner of one Selenium IDE test on an open browser session: the run loop
// and its outcome, locators, the 68 commands, page diagnostics, the text
// helpers of the commands and the live progress sink.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_browser/side.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/json.hpp"

namespace tr_core {
struct Home;
}

namespace tr_webtest {

// Takes one progress event; copies share one connection. Never throws.
using LiveSink = std::function<void(const tr_core::json::Value& event)>;

// The live socket "live.sock" of the home folder.
std::filesystem::path live_socket_path(const tr_core::Home& home);
// A sink writing one compact JSON line per event to the socket; none when nobody listens there. Each write
// waits at most 2 s; after a failed write the sink drops every later event.
std::optional<LiveSink> connect_live(const std::filesystem::path& socket);

}  // namespace tr_webtest

namespace tr_webtest::runner {

// The result of one command of a test.
struct StepResult {
  std::uint64_t index = 0;
  std::string command;
  std::string target;
  std::string value;
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t ms = 0;

  bool operator==(const StepResult&) const = default;
};

// The result of running one test.
struct RunOutcome {
  std::vector<StepResult> steps;
  bool passed = false;
  std::vector<std::string> console_errors;
  std::vector<std::string> network_failures;
  std::vector<std::filesystem::path> screenshots;
  std::string final_url;
  std::string title;
  std::vector<std::string> log;

  // The first step that failed.
  const StepResult* first_failure() const;
  bool operator==(const RunOutcome&) const = default;
};

// Compact JSON text, keys in declared order. Fails on a screenshot path that is
// not valid UTF-8 ("path contains invalid UTF-8 characters").
std::string to_compact(const RunOutcome& outcome);
// Reads the JSON text form; throws tr_core::Error with the reader's message.
RunOutcome run_outcome_from_text(std::string_view text);
void decode(const tr_core::json::Node& n, StepResult& r);
void decode(const tr_core::json::Node& n, RunOutcome& o);

// The command, then the target as written and the value in double quotes, each when not empty.
std::string describe_step(const StepResult& step);

// The command names the runner accepts, from open to hideKeyboard.
extern const std::array<std::string_view, 68> kCommands;
// The commands refused when the session drives a native app.
extern const std::array<std::string_view, 15> kWebOnly;

// A W3C (or Appium) location strategy and its value.
struct Location {
  std::string strategy;
  std::string value;
  bool operator==(const Location&) const = default;
};
// The location of a Selenium IDE locator ("id=x", "css=...", "//a", a bare id); never fails.
Location locator_in(std::string_view locator, bool native);

// The address relative to the base: absolute, about: and data: addresses unchanged.
std::string resolve_url(std::string_view base, std::string_view address);

// ${KEY_ENTER} and the other key names replaced by their W3C key code points.
std::string special_keys(std::string_view text);
// "mobile: name {json}" split into the name and its one object argument; other scripts unchanged.
struct ScriptCall {
  std::string script;
  std::vector<tr_core::json::Value> args;
};
ScriptCall script_args(std::string_view script);
// Text of the page as a failure line quotes it: in double quotes with backslash escapes, cut after its first
// kExcerptChars characters with "…" after the closing quote.
inline constexpr std::size_t kExcerptChars = 80;
std::string excerpt(std::string_view text);
// Runs of white space as single blanks, none at either end.
std::string normalize_ws(std::string_view text);
// Pixels, or N% of the reference; the default for a blank text.
std::int64_t distance(std::string_view text, std::optional<std::int64_t> reference, std::int64_t fallback);
// "404 http://x/app.js" from a browser log line about a failed load.
std::optional<std::string> failed_resource(std::string_view message);

// The console capture script the open command installs in each page.
extern const std::string_view kConsoleCapture;

class Runner {
 public:
  using Clock = std::chrono::steady_clock;

  // The base address is kept without trailing slashes; nothing is checked or created.
  Runner(std::shared_ptr<const tr_browser::webdriver::Session> session, std::string_view base_url,
         std::chrono::milliseconds timeout, std::filesystem::path screenshot_dir);

  // Reports to the sink with the run id, or not at all without a sink.
  Runner with_live(std::optional<LiveSink> sink, std::string run_id) &&;

  // Whether the session drives a native phone app.
  bool native() const { return native_; }
  void set_native(bool native) { native_ = native; }

  // The folder that paths typed into file inputs are resolved against: the .side file's (`own`), or the working
  // folder of a written test. A path must then lie in the repository holding it; outside one, in a .side file's
  // folder itself, and nowhere for a written test. Without a folder nothing may be uploaded.
  void set_upload_folder(std::filesystem::path folder, bool own = true) {
    upload_folder_ = std::move(folder);
    own_upload_folder_ = own;
  }
  const std::optional<std::filesystem::path>& upload_folder() const { return upload_folder_; }
  // The user's home folder: a repository or folder that holds it gives no files to upload.
  void set_user_home(std::filesystem::path home) { user_home_ = std::move(home); }

  // Runs the test's commands in order; fails only when the screenshot folder cannot be made.
  RunOutcome run(const tr_browser::side::SideTest& test) &&;

  // One command; throws its failure.
  void step(const tr_browser::side::SideCommand& command);

  // The pieces the commands share.
  void emit(tr_core::json::Value event);
  void frame(std::chrono::milliseconds min_interval);
  std::string subst(std::string_view text) const;
  static std::chrono::milliseconds wait_limit(std::string_view value);
  std::string resolve_url(std::string_view address) const;
  void save_screenshot(const std::string& name);
  std::string locate(const tr_browser::side::SideCommand& command, const std::string& target) const;
  void page_errors();

  // Element state probes.
  bool is_checked(const std::string& element) const;
  bool is_editable(const std::string& element) const;
  bool is_present(const std::string& locator) const;
  std::string element_value(const std::string& element) const;
  std::string ios_switch(const std::string& element) const;

  const RunOutcome& outcome() const { return outcome_; }
  const std::map<std::string, tr_core::json::Value>& vars() const { return vars_; }
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const tr_browser::webdriver::Session& session() const { return *session_; }

 private:
  struct Live {
    LiveSink sink;
    std::string run_id;
  };
  struct Command;
  friend struct Command;

  std::shared_ptr<const tr_browser::webdriver::Session> session_;
  std::string base_url_;
  std::filesystem::path screenshot_dir_;
  RunOutcome outcome_;
  std::optional<Live> live_;
  std::chrono::milliseconds timeout_;
  std::map<std::string, tr_core::json::Value> vars_;
  std::shared_ptr<std::mutex> frame_lock_ = std::make_shared<std::mutex>();
  std::optional<Clock::time_point> last_frame_;
  std::optional<std::filesystem::path> upload_folder_;
  std::filesystem::path user_home_;
  bool own_upload_folder_ = true;
  bool native_ = false;
};

}  // namespace tr_webtest::runner
