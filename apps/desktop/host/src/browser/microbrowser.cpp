/*
 * Drives the one shared browser through the slot in Host and writes the note that agents are
 * given. Actions pass through browse, which hands the slot to Browser::act, while the clean-up,
 * the open check and the exit step lock the slot's mutex themselves. The noexcept functions
 * swallow or report their errors, so a browser that fails does not stop the start or the exit of
 * the program. For the note, brief_claude gathers the command and the recording's path, has
 * brief_text join the texts and stores the result in the manager.
 */
#include "browser/microbrowser.hpp"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "setup/setup.hpp"
#include "tr_browser/captures.hpp"
#include "tr_browser/driver.hpp"
#include "tr_browser/webdriver.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/tr_command.hpp"
#include "tr_core/config.hpp"
#include "tr_memory/config.hpp"
#include "tr_webtest/mod.hpp"

namespace tr_desktop_lib::microbrowser {

namespace fs = std::filesystem;
namespace wb = tr_browser::browse;
using tr_core::json::Value;

namespace {

// Runs the work on a thread of its own and waits for it up to the limit; a
// late finish is left to that thread.
void within(std::chrono::seconds limit, std::function<void()> work) {
  // Shared by both sides, because after the limit the caller returns while the thread may still be
  // working. For the same reason work must own everything it uses.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([work = std::move(work), done] {
    try {
      work();
    } catch (const std::exception&) {
    }
    // Also reached after an exception, so failed work releases the caller at once and not at the
    // limit.
    done->set_value();
  }).detach();
  (void)finished.wait_for(limit);
}

constexpr const char* kNotificationBrief =
    "Notifications: only when the user asks to be told about something (\"tell me when it's done\"), run `{} notify "
    "\"<one or two sentences>\"` at that moment; it reaches their computer and paired phone. Never use it otherwise: "
    "questions and permission prompts notify them by themselves.";

// Goes through fmt::format, so the braces of the JSON sample are doubled to come out single. {0}
// is the command, {1} the recording's path and {2} the finished notification brief.
constexpr const char* kTestingBrief =
    "Tallowreach testing: web and phone integration tests are Selenium IDE .side files (JSON, \"version\": \"2.0\", "
    "with \"url\" and \"tests\": [{{\"name\", \"commands\": [{{\"command\", \"target\", \"value\"}}]}}]) under "
    "tests/tallowreach/ in the project, run with `{0} test --side <file> --no-visual --no-reflect` (--test <name> runs "
    "one test; `{0} runs` lists past runs). For any test work, use the Tallowreach skills: tr-spec-testing (this "
    "workflow), tr-web-testing, tr-selenium-testing (every command and locator) and tr-appium-testing (Android and "
    "iOS). How to work: first write the manual test cases (numbered steps with the expected result) in a .md file next "
    "to the .side file, then run each step on its own against the target and check it, and only then add the checked "
    "steps to the .side file. Never write a whole .side file in one go. Where it runs (--target): --target "
    "microbrowser runs it in the Tallowreach microbrowser, the browser the user watches live and can take over "
    "(opened on the test's site if it isn't open; if they are already on a page there, it runs from that page); use "
    "it for web tests unless told otherwise. --target headless (the default) is a fresh headless browser (--headed "
    "shows it, --mobile is a phone-sized screen). Phones go through Appium (`--target android|ios`; see "
    "tr-appium-testing). What the user did by hand in the microbrowser is recorded as a .side file at {1}; read it "
    "when they refer to what they just did or ask to turn it into a test. Asserts take the element in target and the "
    "expected text in value, except assertTitle/verifyTitle (title in target). Read the page or the app's element "
    "tree first (curl the page; GET <appium>/session/<id>/source) so locators are real, not guessed. When a run fails, "
    "read the failing step's error, fix the test or the app, and run it again.\n\n{2}";

}  // namespace

Host Host::make(const tr_core::Home& home) {
  // slot and feed come from their default initialisers, so each call of make starts a new pair;
  // copies of the Host share them through the shared pointers.
  Host host{.home = home, .place = {}};
  host.place.home = home.dir;
  host.place.driver = tr_browser::driver::Place::resolve(home.dir, home.environment());
  return host;
}

Value browse(const Host& host, const Value& action) {
  // Read anew for each action, so a changed setting counts from the next action on.
  const tr_core::config::Config config = tr_core::config::Config::load(host.home);
  return wb::Browser::act(*host.slot, host.place, config.test, action);
}

void clear_leftover(const Host& host) noexcept {
  try {
    // Three steps follow under the lock: quit the session, remove its file, end the processes. The
    // inner try blocks keep them independent, so a session file that cannot be read does not keep
    // the later steps from running.
    std::lock_guard hold(host.slot->mu);
    try {
      const wb::Shared left = tr_webtest::shared(host.home);
      // The lambda copies left, since it may still be running after the 5 seconds, when this scope
      // is gone.
      within(std::chrono::seconds(5),
             [left] { tr_browser::webdriver::Session::attach(left.webdriver, left.session).quit(); });
    } catch (const std::exception&) {
    }
    // With an error code, remove does not throw for a file system error, and a missing file is no
    // error at all.
    std::error_code ec;
    try {
      fs::remove(tr_webtest::shared_path(host.home), ec);
    } catch (const std::exception&) {
    }
    tr_browser::driver::kill_orphans(host.home.dir);
  } catch (const std::exception&) {
  }
}

Value open_if_closed(const Host& host, const std::string& address) noexcept {
  try {
    // The lock covers only the look at the slot and is released before browse passes the same slot
    // on.
    bool open = false;
    {
      std::lock_guard hold(host.slot->mu);
      open = host.slot->browser.has_value();
    }
    if (!open) (void)browse(host, Value{{"action", "open"}, {"url", address}});
    return Value{{"ok", true}};
  } catch (const std::exception& e) {
    // Building the error text can itself throw, and an exception leaving a noexcept function ends
    // the process, so the last resort is an answer without the text.
    try {
      return Value{{"ok", false}, {"error", tr_core::Error::from(e).chain()}};
    } catch (const std::exception&) {
      return Value{{"ok", false}};
    }
  }
}

Value handle_op(const Host& host, const std::string& name, const Value& args,
                const std::function<Value(const std::string&, const Value&)>& other) {
  if (name == "browse") return browse(host, args);
  return other(name, args);
}

void detach_when_notified(wb::Slot& slot) noexcept {
  try {
    // empty() is called for its effect, not to ask whether the slot is empty. The lock makes the
    // exit wait for another holder of the slot.
    std::lock_guard hold(slot.mu);
    slot.empty();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the exit goes on without the browser
  }
}

std::string tr_command(const fs::path& executable_dir) {
  const fs::path tool = setup::tr_command(executable_dir);
  // A bare "tr" is left to the shell, which looks it up in PATH.
  if (tool == "tr") return "tr";
  // The executable behind the link named "tr" is the tool only with its switch.
  return tr_core::shell_prefix(tr_core::TrCommand::of(tool));
}

std::string brief_text(const std::string& command, const std::optional<std::string>& recording) {
  // Formatted first and then passed as an argument, not as part of the pattern, so braces in the
  // command are not read as placeholders.
  std::string notify = fmt::format(kNotificationBrief, command);
  if (!recording) return notify;
  return fmt::format(kTestingBrief, command, *recording, notify);
}

bool tests_wanted(const tr_core::Home& home) {
  try {
    return tr_memory::config::Config::load(home).features.on(tr_memory::features::Feature::web_tests);
  } catch (const std::exception&) {
    return true;
  }
}

void brief_claude(const tr_core::Home& home, tr_session::Manager& manager) {
  const bool tests = tests_wanted(home);
  std::error_code ec;
  // If the link cannot be read, the error code form gives an empty path instead of throwing, and
  // tr_command gets an empty directory.
  const std::string command = tr_command(fs::read_symlink("/proc/self/exe", ec).parent_path());
  // Left empty when tests are not wanted, which makes brief_text return the notification brief
  // alone.
  std::optional<std::string> recording;
  if (tests)
    recording =
        home.dir.empty() ? std::string("~/.tallowreach/browser-recording.side") : wb::recording_path(home.dir).string();
  manager.set_note(brief_text(command, recording));
}

}  // namespace tr_desktop_lib::microbrowser
