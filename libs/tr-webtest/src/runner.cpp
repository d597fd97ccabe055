// The run loop, its outcome, the live sink, locators, page diagnostics, the
// element probes and the text helpers of the commands.
#include "tr_webtest/runner.hpp"
#include "tr_core/base/base64.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tr_browser/appium.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"

namespace tr_webtest {

namespace {

// One connection to the live socket; after a failed or slow write it stays silent.
class LiveConnection {
 public:
  // Takes ownership of the descriptor, which the destructor or a failed write closes.
  explicit LiveConnection(int fd) : fd_(fd) {}
  // A copy would close the same descriptor a second time, perhaps after the number had been reused
  // for something else.
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;
  ~LiveConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one event as one line of JSON. The text is built before the lock is taken, and the lock
  // keeps lines from different threads from mixing.
  void send_line(const tr_core::json::Value& event) {
    std::string line = tr_core::json::write(event);
    line += '\n';
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
    // A failed write may have left half a line on the socket, so the connection is given up for
    // good. Later events return at the check above without waiting another two seconds.
    if (!write_all(line)) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool write_all(std::string_view line) const {
    // One deadline covers the whole line, not each send, so a reader that takes a few bytes at a
    // time can't hold up the run for longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!line.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
      // the process. MSG_DONTWAIT leaves all waiting to poll() below, where the deadline applies.
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        line.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      // On a timeout poll() returns 0. The loop then tries one more send, and if that can't
      // proceed either, the spent deadline ends it.
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    return true;
  }

  std::mutex mu_;
  // -1 means the connection was given up. Guarded by mu_, except in the constructor and
  // destructor.
  int fd_;
};

}  // namespace

std::filesystem::path live_socket_path(const tr_core::Home& home) { return home.file(tr_core::Location::live_socket); }

// Gives no sink on any failure, so a run without a listener simply goes on without live output.
std::optional<LiveSink> connect_live(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  const std::string path = socket.string();
  // The path must leave room for its terminating zero byte, hence >= and not >. The copy below
  // takes that byte along.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps a program started by this process from inheriting the socket and holding
  // it open.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // LiveConnection can't be copied, so the sink holds it through a shared pointer. The socket
  // closes when the last copy of the sink is gone.
  auto conn = std::make_shared<LiveConnection>(fd);
  return LiveSink([conn](const tr_core::json::Value& event) { conn->send_line(event); });
}

}  // namespace tr_webtest

namespace tr_webtest::runner {

namespace {

// The text form of a stored value: a string's content, anything else as compact JSON.
std::string runner_value_text(const tr_core::json::Value& v) {
  return v.is_string() ? v.get<std::string>() : tr_core::json::write(v);
}

std::string runner_replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would not end.
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement that contains the search text is not
    // replaced again. Doubling backslashes relies on this.
    pos += to.size();
  }
  return text;
}

std::string runner_strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool runner_is_blank_name(std::string_view name) { return tr_core::text::trim_unicode(name).empty(); }

std::string runner_attribute_selector(std::string_view attr, std::string_view value) {
  // Backslashes must be escaped before quotes. The other way round, the backslash put before a
  // quote would itself be doubled and the quote would end the string early. The value a"b gives
  // "a\"b".
  std::string escaped = runner_replace_all(std::string(value), "\\", "\\\\");
  escaped = runner_replace_all(escaped, "\"", "\\\"");
  return fmt::format("[{}=\"{}\"]", attr, escaped);
}

}  // namespace

// The pointer leads into steps, so it holds only while the outcome lives and steps isn't changed.
// Null means that no recorded step failed.
const StepResult* RunOutcome::first_failure() const {
  for (const auto& s : steps)
    if (!s.ok) return &s;
  return nullptr;
}

// Only the value is quoted, and empty parts are left out: click id=go, or type id=q "shoes".
std::string describe_step(const StepResult& step) {
  std::string out = step.command;
  if (!step.target.empty()) out += " " + step.target;
  if (!step.value.empty()) out += " " + tr_core::text::debug_quote(step.value);
  return out;
}

// The size is part of the type. A new name needs a higher count, and a count that is too high
// compiles but leaves empty names at the end. The "verify" prefix carries meaning: Runner::run()
// goes on after such a command fails.
const std::array<std::string_view, 68> kCommands = {
    "open",
    "click",
    "clickAt",
    "doubleClick",
    "doubleClickAt",
    "type",
    "sendKeys",
    "select",
    "check",
    "uncheck",
    "submit",
    "pause",
    "setWindowSize",
    "mouseOver",
    "executeScript",
    "runScript",
    "store",
    "storeText",
    "storeValue",
    "storeTitle",
    "storeAttribute",
    "echo",
    "assert",
    "assertText",
    "verifyText",
    "assertNotText",
    "verifyNotText",
    "assertTitle",
    "verifyTitle",
    "assertElementPresent",
    "verifyElementPresent",
    "assertElementNotPresent",
    "verifyElementNotPresent",
    "assertValue",
    "verifyValue",
    "assertChecked",
    "verifyChecked",
    "assertNotChecked",
    "verifyNotChecked",
    "assertEditable",
    "verifyEditable",
    "assertNotEditable",
    "verifyNotEditable",
    "assertSelectedValue",
    "verifySelectedValue",
    "assertNotSelectedValue",
    "verifyNotSelectedValue",
    "assertSelectedLabel",
    "verifySelectedLabel",
    "verify",
    "storeXpathCount",
    "executeAsyncScript",
    "waitForElementPresent",
    "waitForElementNotPresent",
    "waitForElementVisible",
    "waitForElementNotVisible",
    "waitForElementEditable",
    "waitForElementNotEditable",
    "waitForText",
    "tap",
    "swipeRight",
    "swipeLeft",
    "swipeUp",
    "swipeDown",
    "scrollDown",
    "scrollUp",
    "back",
    "hideKeyboard",
};

const std::array<std::string_view, 15> kWebOnly = {
    "submit",
    "select",
    "setWindowSize",
    "mouseOver",
    "runScript",
    "executeAsyncScript",
    "storeTitle",
    "assertTitle",
    "verifyTitle",
    "assertSelectedValue",
    "verifySelectedValue",
    "assertNotSelectedValue",
    "verifyNotSelectedValue",
    "assertSelectedLabel",
    "verifySelectedLabel",
};

// Collects uncaught errors and console.error calls in window.__tr, which Runner::page_errors()
// reads. The guard makes a second run on the same page harmless, as console.error would otherwise
// be wrapped twice and each message listed twice. The original console.error is still called.
const std::string_view kConsoleCapture =
    "if (!window.__tr) { window.__tr = []; window.addEventListener('error', e => window.__tr.push(String(e.message))); "
    "const ce = console.error; console.error = (...a) => { window.__tr.push(a.map(String).join(' ')); "
    "ce.apply(console, "
    "a); }; }";

// Turns a written locator into a strategy and a value. In a browser, "id=go" becomes the CSS
// selector [id="go"], which unlike #go also works for ids with dots or spaces; a native app gets
// the plain "id" strategy.
Location locator_in(std::string_view locator, bool native) {
  const std::string_view t = tr_core::text::trim_unicode(locator);
  // Splits at the first "=" only, so "css=a[rel=next]" keeps a[rel=next] as its value.
  const std::size_t eq = t.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view prefix = t.substr(0, eq);
    const std::string value(t.substr(eq + 1));
    if (prefix == "id")
      return native ? Location{"id", value} : Location{"css selector", runner_attribute_selector("id", value)};
    if (prefix == "name")
      return native ? Location{"name", value} : Location{"css selector", runner_attribute_selector("name", value)};
    if (prefix == "css") return {"css selector", value};
    if (prefix == "link" || prefix == "linkText") return {"link text", value};
    if (prefix == "partialLinkText") return {"partial link text", value};
    if (prefix == "xpath") return {"xpath", value};
    if ((prefix == "class" || prefix == "className") && native) return {"class name", value};
    if (prefix == "accessibilityId" || prefix == "accessibility id") return {"accessibility id", value};
    if (prefix == "uiautomator" || prefix == "-android uiautomator") return {"-android uiautomator", value};
    if (prefix == "predicate" || prefix == "-ios predicate string") return {"-ios predicate string", value};
    if (prefix == "classChain" || prefix == "-ios class chain") return {"-ios class chain", value};
  }
  // Text with an unknown prefix ends up here whole. That is how //a[@id='x'] works: its "=" yields
  // the prefix //a[@id, which matches nothing above, and the leading slashes then mark it as
  // XPath.
  const std::string whole(t);
  if (t.starts_with("//") || t.starts_with("(//")) return {"xpath", whole};
  if (native) return {"accessibility id", whole};
  if (t.starts_with('#') || t.starts_with('.') || t.starts_with('[')) return {"css selector", whole};
  // A bare word in a browser is taken as an element id.
  return {"css selector", runner_attribute_selector("id", t)};
}

// Joins an address to the base. With a base of host/app, "/login" gives host/login, "login" gives
// host/app/login and an empty address gives host/app. Addresses with their own scheme are returned
// as they are.
std::string resolve_url(std::string_view base, std::string_view address) {
  if (address.find("://") != std::string_view::npos || address.starts_with("about:") || address.starts_with("data:"))
    return std::string(address);
  std::string b = runner_strip_slashes(base);
  if (address.empty()) return b;
  if (address.starts_with('/')) {
    const std::size_t scheme = b.find("://");
    // Starts behind "://" so that the slash found next begins the path and isn't one of the
    // scheme's own.
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t slash = b.find('/', from);
    return (slash == std::string::npos ? b : b.substr(0, slash)) + std::string(address);
  }
  return b + "/" + std::string(address);
}

// Replaces each key placeholder with the single code point that WebDriver reads as that key. The
// closing brace is part of each name, so ${KEY_ESC} doesn't match inside ${KEY_ESCAPE}. Unknown
// placeholders stay as text.
std::string special_keys(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char32_t>, 16> kKeys = {{
      {"${KEY_ENTER}", 0xE007},
      {"${KEY_TAB}", 0xE004},
      {"${KEY_ESC}", 0xE00C},
      {"${KEY_ESCAPE}", 0xE00C},
      {"${KEY_BACKSPACE}", 0xE003},
      {"${KEY_DELETE}", 0xE017},
      {"${KEY_UP}", 0xE013},
      {"${KEY_DOWN}", 0xE015},
      {"${KEY_LEFT}", 0xE012},
      {"${KEY_RIGHT}", 0xE014},
      {"${KEY_HOME}", 0xE011},
      {"${KEY_END}", 0xE010},
      {"${KEY_PAGE_UP}", 0xE00E},
      {"${KEY_PGUP}", 0xE00E},
      {"${KEY_PAGE_DOWN}", 0xE00F},
      {"${KEY_PGDN}", 0xE00F},
  }};
  std::string out(text);
  for (const auto& [name, code] : kKeys) {
    std::string ch;
    tr_core::text::append_utf8(ch, code);
    out = runner_replace_all(std::move(out), name, ch);
  }
  return out;
}

// Splits a "mobile:" call into its name and one argument object: mobile: swipe {"direction":"up"}
// gives the name "mobile: swipe" and the parsed object. Any other script is returned exactly as
// written, untrimmed and without arguments.
ScriptCall script_args(std::string_view script) {
  const std::string_view t = tr_core::text::trim_unicode(script);
  if (!t.starts_with("mobile:")) return {std::string(script), {}};
  const std::size_t brace = t.find('{');
  if (brace == std::string_view::npos) return {std::string(t), {}};
  const std::string name(tr_core::text::trim_unicode(t.substr(0, brace)));
  try {
    tr_core::json::Value args = tr_core::json::parse(t.substr(brace));
    return {name, {std::move(args)}};
  } catch (const std::exception& e) {
    throw tr_core::Error::wrap(
        fmt::format("the arguments of {} must be a JSON object", tr_core::text::debug_quote(t.substr(0, brace))), e);
  }
}

std::string excerpt(std::string_view text) {
  std::size_t end = 0;
  // Counts decoded characters, not bytes, so the cut falls between characters. Text of exactly
  // kExcerptChars characters reaches its end here and gets no ellipsis.
  for (std::size_t n = 0; end < text.size() && n < kExcerptChars; ++n) end += tr_core::unicode::decode(text, end).len;
  if (end >= text.size()) return tr_core::text::debug_quote(text);
  return tr_core::text::debug_quote(text.substr(0, end)) + "…";
}

// Folds each run of whitespace into one blank and trims both ends, so "  a \n b " gives "a b".
std::string normalize_ws(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = tr_core::unicode::space_at(text, i); n > 0) {
      // A blank is only remembered here and written once more text follows, which drops trailing
      // whitespace. While out is still empty nothing is remembered, which drops leading
      // whitespace.
      pending_blank = !out.empty();
      i += n;
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    const tr_core::unicode::Decoded d = tr_core::unicode::decode(text, i);
    out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::int64_t distance(std::string_view text, std::optional<std::int64_t> reference, std::int64_t fallback) {
  std::string_view t = tr_core::text::trim_unicode(text);
  if (t.empty()) return fallback;
  if (t.ends_with('%')) {
    const std::string number(tr_core::text::trim_unicode(t.substr(0, t.size() - 1)));
    double share = 0;
    const char* first = number.data();
    const char* last = first + number.size();
    // std::from_chars doesn't accept a leading plus sign, so it is stepped over first.
    if (!number.empty() && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, share);
    if (number.empty() || ec != std::errc() || ptr != last)
      throw tr_core::Error(fmt::format("bad distance {}", tr_core::text::debug_quote(text)), {"invalid float literal"});
    if (!reference) tr_core::fail("a % distance needs the screen size");
    const double px = std::round(static_cast<double>(*reference) * share / 100.0);
    // from_chars also reads "nan" and "inf", and converting a double outside the 64-bit range is
    // undefined. So NaN becomes 0 and values from 2^63 up, or -2^63 down, are clamped.
    if (std::isnan(px)) return 0;
    if (px >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (px <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(px);
  }
  std::int64_t px = 0;
  std::string_view digits = t;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), px);
  const bool whole = ptr == digits.data() + digits.size();
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || !whole) {
    const char* why = "invalid digit found in string";
    // On overflow from_chars still moves past all the digits, so whole tells a number that is
    // merely too big from one with other text behind it. "12px" gets the invalid digit message.
    if (ec == std::errc::result_out_of_range && whole)
      why =
          digits.starts_with('-') ? "number too small to fit in target type" : "number too large to fit in target type";
    throw tr_core::Error(fmt::format("distance must be pixels or N%, got {}", tr_core::text::debug_quote(text)), {why});
  }
  return px;
}

// Picks status and address out of a browser log line. "ADDRESS - Failed to load resource: the
// server responded with a status of 404 (Not Found)" gives "404 ADDRESS". Without a status there
// is no result, and page_errors() files the line under console errors.
std::optional<std::string> failed_resource(std::string_view message) {
  static constexpr std::string_view kMark = " - Failed to load resource: ";
  const std::size_t at = message.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = message.substr(at + kMark.size());
  const std::size_t status = after.find("status of ");
  if (status == std::string_view::npos) return std::nullopt;
  std::string_view rest = tr_core::text::trim_unicode(after.substr(status + 10));
  if (rest.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < rest.size() && tr_core::text::trim_unicode(rest.substr(end, 1)).size() == 1) ++end;
  // Status first, then address: the same form the script in page_errors() produces, so that one
  // failed request found both ways is listed once.
  return fmt::format("{} {}", rest.substr(0, end), tr_core::text::trim_unicode(message.substr(0, at)));
}

Runner::Runner(std::shared_ptr<const tr_browser::webdriver::Session> session, std::string_view base_url,
               std::chrono::milliseconds timeout, std::filesystem::path screenshot_dir)
    : session_(std::move(session)),
      base_url_(runner_strip_slashes(base_url)),
      screenshot_dir_(std::move(screenshot_dir)),
      timeout_(timeout) {}

// Works on an expiring Runner and hands it back, so it can be chained before run(). An empty sink
// clears one that was set earlier.
Runner Runner::with_live(std::optional<LiveSink> sink, std::string run_id) && {
  if (sink)
    live_ = Live{std::move(*sink), std::move(run_id)};
  else
    live_.reset();
  return std::move(*this);
}

// Reports to the session and then to the live sink. Exceptions from either are swallowed, because
// a broken listener must not fail the test.
void Runner::emit(tr_core::json::Value event) {
  try {
    session_->progress(event);
  } catch (const std::exception&) {
  }
  if (!live_) return;
  // Added to the local copy after the session has been told, so only the live sink sees the run
  // id.
  event["run_id"] = live_->run_id;
  try {
    live_->sink(event);
  } catch (const std::exception&) {
  }
}

// Sends a screenshot to the live sink. Without a sink it returns before taking one, which would
// cost time in each step.
void Runner::frame(std::chrono::milliseconds min_interval) {
  if (!live_) return;
  {
    std::lock_guard lock(*frame_lock_);
    const auto now = Clock::now();
    if (last_frame_ && now - *last_frame_ < min_interval) return;
    // The time is claimed before the slow screenshot and outside of it the lock is free, so a
    // second caller within the interval returns at once instead of waiting.
    last_frame_ = now;
  }
  std::string png;
  try {
    png = session_->screenshot();
  } catch (const std::exception&) {
    return;
  }
  std::string url;
  // A frame without its address is still worth sending, so a failure here leaves url empty.
  try {
    url = session_->current_url();
  } catch (const std::exception&) {
  }
  emit(tr_core::json::Value{{"type", "frame"}, {"url", url}, {"png", tr_core::base64::encode(png)}});
}

// Replaces ${name} with each stored variable in turn; the doubled braces in the format are literal
// ones. A value that itself contains ${other} is expanded too if other comes later in vars_.
// Unknown names stay in the text.
std::string Runner::subst(std::string_view text) const {
  std::string out(text);
  for (const auto& [name, value] : vars_)
    out = runner_replace_all(std::move(out), fmt::format("${{{}}}", name), runner_value_text(value));
  return out;
}

// Reads a wait in milliseconds. "+500" gives 500 and "0" gives no wait, while blank, negative,
// malformed or too large input such as "2s" falls back to 15 seconds without an error.
std::chrono::milliseconds Runner::wait_limit(std::string_view value) {
  constexpr std::chrono::milliseconds kDefault(15000);
  std::string_view t = tr_core::text::trim_unicode(value);
  if (t.empty() || t == "+" || t == "-") return kDefault;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t ms = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || t.starts_with('+') || t.starts_with('-'))
    return kDefault;
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max())) return kDefault;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::string Runner::resolve_url(std::string_view address) const { return runner::resolve_url(base_url_, address); }

// Does its best and reports nothing: a run isn't failed by a missing picture.
void Runner::save_screenshot(const std::string& name) {
  std::string png;
  try {
    png = session_->screenshot();
  } catch (const std::exception&) {
    return;
  }
  const std::filesystem::path file = screenshot_dir_ / (name + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffer, so a full disk may show only now. The path is listed only when the
  // stream is still good afterwards.
  out.close();
  if (!out) return;
  outcome_.screenshots.push_back(file);
}

// Finds an element by its target or by one of the command's alternative locators. The target is
// used as given, while the alternatives still get their variables filled in here.
std::string Runner::locate(const tr_browser::side::SideCommand& command, const std::string& target) const {
  std::vector<std::string> candidates{target};
  for (const auto& [locator, label] : command.targets) {
    std::string alt = subst(locator);
    if (alt != target) candidates.push_back(std::move(alt));
  }
  // The deadline is checked after a full round, so each candidate gets at least one try even with
  // a timeout of 0, unless an error that isn't transient ends the search first.
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    std::optional<tr_core::Error> last;
    for (const auto& candidate : candidates) {
      const Location loc = locator_in(candidate, native_);
      try {
        return session_->find(loc.strategy, loc.value);
      } catch (const std::exception& e) {
        // A transient error, such as an element not there yet, moves on to the next candidate and
        // is kept as the cause for the final message. Any other error stops the search, as waiting
        // won't mend a malformed locator.
        if (tr_browser::webdriver::is_transient(e)) {
          last = tr_core::Error::from(e);
          continue;
        }
        // With the session gone the locator isn't to blame, so the error passes through without
        // the "invalid locator" text that is_authoring_error() looks for.
        if (session_->ended()) throw;
        throw tr_core::Error::wrap(fmt::format("invalid locator {}", tr_core::text::debug_quote(candidate)), e);
      }
    }
    if (Clock::now() >= deadline) {
      const tr_core::Error cause = last ? *last : tr_core::Error("not found");
      throw cause.context(fmt::format("element {} not found", tr_core::text::debug_quote(target)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Gathers console errors and failed requests from three sources. Each has its own try block, so
// one that the browser doesn't support leaves the others working.
void Runner::page_errors() {
  auto add_unique = [](std::vector<std::string>& list, const std::string& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  };
  if (!session_->link()) {
    try {
      const tr_core::json::Value log =
          session_->request(tr_browser::webdriver::Method::post, "/se/log", tr_core::json::Value{{"type", "browser"}});
      if (log.is_array()) {
        for (const auto& entry : log) {
          const tr_core::json::Value& level = tr_core::json::member(entry, "level");
          if (!level.is_string() || level.get<std::string>() != "SEVERE") continue;
          const tr_core::json::Value& m = tr_core::json::member(entry, "message");
          const std::string message = m.is_string() ? m.get<std::string>() : std::string();
          if (message.find("/favicon.ico") != std::string::npos) continue;
          if (auto failed = failed_resource(message))
            add_unique(outcome_.network_failures, *failed);
          else
            add_unique(outcome_.console_errors, message);
        }
      }
    } catch (const std::exception&) {
    }
  }
  try {
    const tr_core::json::Value captured = session_->execute("return window.__tr || [];", {});
    if (captured.is_array()) {
      for (const auto& item : captured) {
        if (!item.is_string()) continue;
        const std::string s = item.get<std::string>();
        bool known = false;
        // Looks for the text inside the known entries rather than for equality, since the browser
        // log puts the source and position around the same message.
        for (const auto& have : outcome_.console_errors) known = known || have.find(s) != std::string::npos;
        if (!known) outcome_.console_errors.push_back(s);
      }
    }
  } catch (const std::exception&) {
  }
  try {
    // The navigation entries are included so that an error status of the page itself is reported
    // along with those of its resources.
    const tr_core::json::Value failed = session_->execute(
        "return performance.getEntriesByType('resource').concat(performance.getEntriesByType('navigation')) "
        ".filter(e => e.responseStatus >= 400).map(e => e.responseStatus + ' ' + e.name);",
        {});
    if (failed.is_array()) {
      for (const auto& item : failed) {
        if (!item.is_string()) continue;
        const std::string s = item.get<std::string>();
        if (s.ends_with("/favicon.ico")) continue;
        add_unique(outcome_.network_failures, s);
      }
    }
  } catch (const std::exception&) {
  }
}

// Finds the innermost iOS switch within the element, trying a switch nested in a switch first. If
// neither query matches, the element itself is returned, so callers need no special case.
std::string Runner::ios_switch(const std::string& element) const {
  if (!session_->ios()) return element;
  for (const char* query : {"**/XCUIElementTypeSwitch/XCUIElementTypeSwitch", "**/XCUIElementTypeSwitch"}) {
    try {
      return session_->find_in(element, "-ios class chain", query);
    } catch (const std::exception&) {
    }
  }
  return element;
}

// Native apps report the state under different attributes, so both are tried. A value other than
// 1, true, 0 or false decides nothing and the search goes on, ending with the driver's own
// selected state.
bool Runner::is_checked(const std::string& element) const {
  if (!native_) return session_->is_selected(element);
  const std::string target = ios_switch(element);
  for (const char* name : {"checked", "value"}) {
    std::optional<std::string> v;
    try {
      v = session_->attribute(target, name);
    } catch (const std::exception&) {
      continue;
    }
    if (!v) continue;
    if (*v == "1" || *v == "true") return true;
    if (*v == "0" || *v == "false") return false;
  }
  return session_->is_selected(target);
}

bool Runner::is_editable(const std::string& element) const {
  tr_core::json::Value enabled;
  if (session_->link()) {
    enabled = session_->execute("return !arguments[0].matches(':disabled');",
                                {tr_browser::webdriver::Session::element_arg(element)});
  } else {
    enabled = session_->request(tr_browser::webdriver::Method::get, "/element/" + element + "/enabled");
  }
  if (!(enabled.is_boolean() && enabled.get<bool>())) return false;
  if (native_) return true;
  // In HTML the mere presence of readonly counts, whatever its value, so only has_value() is
  // asked.
  return !session_->attribute(element, "readonly").has_value();
}

// Looks once and doesn't wait, unlike locate(), and tries no alternative locators.
bool Runner::is_present(const std::string& locator) const {
  const Location loc = locator_in(locator, native_);
  return !session_->find_all(loc.strategy, loc.value).empty();
}

std::string Runner::element_value(const std::string& element) const {
  if (native_) {
    if (auto v = session_->attribute(element, "value")) return *v;
    return session_->text(element);
  }
  tr_core::json::Value v;
  if (session_->link()) {
    v = session_->execute("return arguments[0][arguments[1]];",
                          {tr_browser::webdriver::Session::element_arg(element), "value"});
  } else {
    v = session_->request(tr_browser::webdriver::Method::get, "/element/" + element + "/property/value");
  }
  // A null property counts as empty text. Others go through runner_value_text(), so a numeric
  // value 3 gives "3".
  if (v.is_null()) return {};
  return runner_value_text(v);
}

// Runs the commands in order and uses up the Runner, whose outcome is moved out at the end. A
// failing command becomes a recorded step, not an exception; only a screenshot directory that
// can't be created throws, before any event is sent.
RunOutcome Runner::run(const tr_browser::side::SideTest& test) && {
  {
    std::error_code ec;
    std::filesystem::create_directories(screenshot_dir_, ec);
    if (ec) throw tr_core::Error(tr_core::Error::Kind::io, tr_core::os_error(ec.value()));
  }
  tr_core::json::Value steps = tr_core::json::Value::array();
  for (std::size_t i = 0; i < test.commands.size(); ++i) {
    const auto& c = test.commands[i];
    // Blank and commented-out commands are skipped by the same test in both loops, so the
    // announced steps match those that run. Their positions still count, which leaves gaps in the
    // indexes.
    if (runner_is_blank_name(c.command) || c.command.starts_with("//")) continue;
    steps.push_back({{"index", i}, {"command", c.command}, {"target", c.target}, {"value", c.value}});
  }
  emit({{"type", "run_start"}, {"name", test.name}, {"base_url", base_url_}, {"steps", std::move(steps)}});
  bool failed_before = false;
  for (std::size_t i = 0; i < test.commands.size(); ++i) {
    const auto& c = test.commands[i];
    if (runner_is_blank_name(c.command) || c.command.starts_with("//")) continue;
    emit({{"type", "step"}, {"index", i}, {"state", "running"}});
    const auto start = Clock::now();
    std::optional<std::string> error;
    try {
      step(c);
    } catch (const std::exception& e) {
      error = tr_core::Error::from(e).chain();
    }
    // Taken before the frame and the failure screenshot, so their time isn't charged to the step.
    const auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    emit({{"type", "step"},
          {"index", i},
          {"state", error ? "fail" : "ok"},
          {"error", error ? tr_core::json::Value(*error) : tr_core::json::Value(nullptr)},
          {"ms", ms}});
    frame(std::chrono::milliseconds(0));
    outcome_.steps.push_back({i, c.command, c.target, c.value, !error, error, ms});
    if (!error) continue;
    // Only the first failure gets its own picture; failed verify commands after it don't.
    if (!failed_before) save_screenshot(fmt::format("step-{}-failed", i));
    failed_before = true;
    // A failed verify command lets the test go on, but the run still counts as failed. Any other
    // failure, or a session that has ended, stops it here.
    if (c.command.starts_with("verify") && !session_->ended()) continue;
    break;
  }
  // Also taken after a failed step, so the last state of the page is on record.
  save_screenshot("final");
  if (!native_) {
    page_errors();
    try {
      outcome_.final_url = session_->current_url();
    } catch (const std::exception&) {
    }
    try {
      outcome_.title = session_->title();
    } catch (const std::exception&) {
    }
  }
  // Only the steps decide. Console errors and failed requests are reported but don't fail the run.
  outcome_.passed = outcome_.first_failure() == nullptr;
  emit(
      {{"type", "run_end"}, {"passed", outcome_.passed}, {"final_url", outcome_.final_url}, {"title", outcome_.title}});
  return std::move(outcome_);
}

}  // namespace tr_webtest::runner
