// The commands on elements: interaction, assertions, waits and variables.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "runner_commands.hpp"
#include "tr_browser/cdp.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/context.hpp"

namespace tr_webtest::runner {

namespace {

// Runs the commands that act on elements, check them, wait for them or store what they hold. Each
// family compares the command name, does the work and returns true, or returns false so that the
// next family can be asked. Most element work goes through with_element, which looks the element
// up anew for each attempt; polled assertions nest that loop inside poll_assertion, while waits
// repeat a yes-or-no probe in poll_wait. The families share the runner's session and variables,
// and failures leave them as exceptions. This pause separates the attempts in all three loops.
constexpr std::chrono::milliseconds kElementsRetryPause(100);

// A string comes out bare and other values as JSON text, so a stored number 3 equals the typed
// value 3 in `assert`.
std::string elements_value_text(const tr_core::json::Value& v) {
  return v.is_string() ? v.get<std::string>() : tr_core::json::write(v);
}

// Keeps a missing value apart from an empty one in messages: None against Some(...).
std::string elements_optional_quote(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", excerpt(*s)) : std::string("None");
}

// An XPath literal that reads as the text, also when it holds apostrophes.
std::string elements_xpath_literal(std::string_view s) {
  // XPath 1.0 string literals have no escape character, so the text goes between whichever quote
  // it doesn't contain: it's becomes "it's".
  if (s.find('\'') == std::string_view::npos) return fmt::format("'{}'", s);
  if (s.find('"') == std::string_view::npos) return fmt::format("\"{}\"", s);
  // With both kinds of quote present, the text is cut at its apostrophes and joined again by
  // concat: a'b"c gives concat('a',"'",'b"c'). There are at least two arguments, as concat
  // demands, because the double quote sits in a piece of its own beside the quoted apostrophe.
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  // The bound includes s.size() so that a text ending in an apostrophe gets one last pass; its
  // empty piece is skipped and the loop ends.
  while (start <= s.size()) {
    const std::size_t q = s.find('\'', start);
    const std::string_view part = s.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    if (!part.empty()) {
      out += (first ? "" : ",") + fmt::format("'{}'", part);
      first = false;
    }
    if (q == std::string_view::npos) break;
    out += (first ? "" : ",") + std::string("\"'\"");
    first = false;
    start = q + 1;
  }
  return out + ")";
}

// Turns the value of `select` into a locator to be used inside the chosen element. An unknown
// prefix is taken as part of the label, so a=b looks for an option that reads a=b.
Location elements_option_locator(std::string_view value) {
  auto by_text = [](std::string_view label) {
    // The leading dot keeps the search below the element it starts from; without it, // would
    // search the whole document.
    return Location{"xpath", fmt::format(".//option[normalize-space(.)={}]", elements_xpath_literal(label))};
  };
  const std::size_t eq = value.find('=');
  if (eq != std::string_view::npos) {
    const std::string_view prefix = value.substr(0, eq);
    const std::string_view rest = value.substr(eq + 1);
    if (prefix == "label") return by_text(rest);
    if (prefix == "value") return {"css selector", fmt::format("option[value=\"{}\"]", rest)};
    if (prefix == "index") {
      std::string_view digits = rest;
      // from_chars takes no plus sign, so one is removed first; a second one makes the index
      // unreadable.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The typed index counts from 0 and nth-of-type from 1, so index=2 becomes
      // option:nth-of-type(3). The largest 64-bit number is refused because adding 1 would wrap to
      // 0. An index that can't be read selects the first option.
      const bool ok = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size() &&
                      !digits.starts_with('+') && n < std::numeric_limits<std::uint64_t>::max();
      return {"css selector", fmt::format("option:nth-of-type({})", ok ? n + 1 : 1)};
    }
  }
  return by_text(value);
}

// Sets the value through the prototype's own setter, because page frameworks may put a property of
// their own on the element and take a plain assignment as already known. The events then tell the
// page's listeners of the change. The script calls fail and describe without defining them, so it
// has to run where both are in scope.
constexpr std::string_view kClearScript =
    "const el = arguments[0];"
    "if (el.isContentEditable) { el.focus(); el.textContent = ''; el.dispatchEvent(new Event('input', {bubbles: "
    "true})); return null; }"
    "const tag = el.tagName.toLowerCase();"
    "if (tag !== 'input' && tag !== 'textarea') fail('invalid element state', 'only inputs, textareas and "
    "contenteditable elements can be cleared, not ' + describe(el));"
    "if (el.disabled || el.readOnly) fail('invalid element state', 'element ' + describe(el) + ' is disabled or "
    "read-only');"
    "el.focus();"
    "const proto = tag === 'textarea' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
    "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, '');"
    "el.dispatchEvent(new Event('input', {bubbles: true}));"
    "el.dispatchEvent(new Event('change', {bubbles: true}));"
    "return null;";

// The attribute comes back as the page wrote it, so type="FILE" must match too; an element without
// the attribute is no file input.
bool elements_is_file_input(const tr_browser::webdriver::Session& s, const std::string& element) {
  const std::optional<std::string> type = s.attribute(element, "type");
  return type && tr_core::text::ascii_lower(*type) == "file";
}

}  // namespace

void Runner::Command::with_element(Runner& r, const Call& c, const std::string& locator,
                                   const std::function<void(const std::string&)>& action) {
  // The deadline is set once for all attempts, but it is looked at only after a failed action, so
  // the action runs at least once even with a time limit of zero.
  const auto deadline = Runner::Clock::now() + r.timeout_;
  for (;;) {
    // Locating again in each round replaces a handle that went stale when the page redrew. The
    // call stands outside the try, so a failure to locate ends the command at once instead of
    // being retried here.
    const std::string element = r.locate(c.command, locator);
    try {
      action(element);
      return;
    } catch (const std::exception& e) {
      // The action may run several times, so whatever it does before a transient failure must bear
      // being repeated.
      if (!tr_browser::webdriver::is_transient(e) || Runner::Clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(kElementsRetryPause);
  }
}

void Runner::Command::poll_assertion(Runner& r, const std::function<std::optional<tr_core::Error>()>& attempt) {
  // An attempt that reads through with_element starts a deadline of its own there, so the whole
  // assertion can last longer than one time limit.
  const auto deadline = Runner::Clock::now() + r.timeout_;
  for (;;) {
    std::optional<tr_core::Error> last;
    try {
      last = attempt();
      if (!last) return;
    } catch (const std::exception& e) {
      // Unlike the other two loops, this one treats every exception as a mismatch, transient or
      // not, and tries again until the deadline.
      last = tr_core::Error::from(e);
    }
    // An ended session can't change its answer any more, so waiting stops early. The error thrown
    // is the one from the latest attempt, which describes the newest state seen.
    if (Runner::Clock::now() >= deadline || r.session_->ended()) throw *last;
    std::this_thread::sleep_for(kElementsRetryPause);
  }
}

void Runner::Command::poll_wait(Runner& r, std::chrono::milliseconds limit, const std::string& what,
                                const std::function<bool()>& probe) {
  // The limit comes from the caller, not from the runner's time limit as in the other two loops.
  const auto deadline = Runner::Clock::now() + limit;
  for (;;) {
    try {
      if (probe()) return;
    } catch (const std::exception& e) {
      // A transient error counts as "not yet"; any other error ends the wait at once.
      if (!tr_browser::webdriver::is_transient(e)) throw;
    }
    // Checked after the probe, so a limit of zero still probes once, and a condition met during
    // the last pause still passes.
    if (Runner::Clock::now() >= deadline) tr_core::fail("timed out after {} ms waiting for {}", limit.count(), what);
    r.frame(std::chrono::milliseconds(700));
    std::this_thread::sleep_for(kElementsRetryPause);
  }
}

// Reads one path per line, skips blank lines and returns the resolved paths joined by newlines,
// the form in which WebDriver takes several files. One refused path fails the whole text.
std::string Runner::Command::upload_paths(const Runner& r, const std::string& text) {
  // Why no typed path may be uploaded, when none may.
  std::optional<std::string> none;
  std::filesystem::path folder;
  std::filesystem::path allowed;
  std::optional<std::filesystem::path> repo;
  if (!r.upload_folder_) {
    none = "this test has no folder to upload files from";
  } else {
    folder = std::filesystem::absolute(*r.upload_folder_);
    repo = tr_core::context::repo_root(folder);
    // Without a repository the folder itself may serve, but only if the runner marks it as its own
    // upload folder.
    if (!repo && !r.own_upload_folder_) {
      none = "a written test uploads files only from the repository it runs in";
    } else {
      // Inside a repository, files from all of it are allowed, not just those from the folder;
      // relative paths still start from the folder.
      allowed = tr_core::paths::resolved(repo.value_or(folder), folder);
      // If the allowed folder contained the home folder, every file at home could be uploaded:
      // with a home of /home/u, an allowed folder of /home is refused.
      if (!r.user_home_.empty() && tr_core::paths::within(tr_core::paths::resolved(r.user_home_, folder), allowed)) {
        none = fmt::format("{} holds the home folder; a test uploads files only from a folder inside it",
                           allowed.string());
      }
    }
  }
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string_view typed = tr_core::text::trim_unicode(line);
    if (!typed.empty()) {
      // The refusal waits until a path is really typed, so a blank text passes even where uploads
      // are barred. It must come before the lines below, since folder and allowed may be empty
      // here.
      if (none) tr_core::fail("{} can't be uploaded: {}", tr_core::text::debug_quote(typed), *none);
      // The resolved path is both the one checked and the one sent, so what is uploaded is what
      // was compared with the allowed folder.
      const std::filesystem::path file = tr_core::paths::resolved(std::filesystem::path(typed), folder);
      if (!tr_core::paths::within(file, allowed)) {
        tr_core::fail("{} is outside the {} ({}); a test may only upload files from it",
                      tr_core::text::debug_quote(typed), repo ? "repository" : "folder of the .side file",
                      allowed.string());
      }
      if (!out.empty()) out += '\n';
      out += file.string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool Runner::Command::interaction(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  if (n == "click" || n == "clickAt" || n == "tap") {
    with_element(r, c, c.target, [&](const std::string& el) { s.click(el); });
  } else if (n == "doubleClick" || n == "doubleClickAt") {
    with_element(r, c, c.target, [&](const std::string& el) { s.click_at(el, true); });
  } else if (n == "mouseOver") {
    with_element(r, c, c.target, [&](const std::string& el) { s.click_at(el, false); });
  } else if (n == "type" || n == "sendKeys") {
    // Worked out once, outside the retried action, so each attempt sends the same keys.
    const std::string keys = special_keys(c.value);
    const bool clear = n == "type";
    with_element(r, c, c.target, [&](const std::string& el) {
      // On a web page, a file input gets its paths for `type` and `sendKeys` alike and isn't
      // cleared first. In a native app the attribute isn't even read.
      const bool file = !r.native_ && elements_is_file_input(s, el);
      if (file) {
        s.type_text(el, upload_paths(r, keys));
        return;
      }
      // Clearing is part of the retried action, so when typing fails halfway, the next attempt of
      // `type` starts from an empty field again.
      if (clear) {
        // With a link the clearing is done by script; otherwise the driver's own clear command
        // does it.
        if (s.link())
          s.execute(std::string(kClearScript), {tr_browser::webdriver::Session::element_arg(el)});
        else
          s.request(tr_browser::webdriver::Method::post, "/element/" + el + "/clear", tr_core::json::Value::object());
      }
      s.type_text(el, keys);
    });
  } else if (n == "select") {
    const Location option = elements_option_locator(c.value);
    // The option is searched inside the located element, so equal options in other lists don't
    // interfere, and a transient failure to find it repeats the lookup of the list as well.
    with_element(r, c, c.target, [&](const std::string& el) { s.click(s.find_in(el, option.strategy, option.value)); });
  } else if (n == "check" || n == "uncheck") {
    const bool wanted = n == "check";
    with_element(r, c, c.target, [&](const std::string& el) {
      // Reading the state first keeps a box that is already right from being toggled. It also
      // makes a retry harmless: if the click took effect before the error, the next attempt finds
      // the wanted state and stops.
      if (r.is_checked(el) == wanted) return;
      s.click(r.native_ ? r.ios_switch(el) : el);
    });
  } else if (n == "submit") {
    with_element(r, c, c.target, [&](const std::string& el) {
      // requestSubmit runs the form's validation and its submit event, which submit() would skip.
      // A control leads to its form; a target without one is taken to be the form itself.
      s.execute("(arguments[0].form || arguments[0]).requestSubmit()",
                {tr_browser::webdriver::Session::element_arg(el)});
    });
  } else {
    return false;
  }
  return true;
}

bool Runner::Command::assertion(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  // Plain `assert` and `verify` compare variables and belong to the variable family, which is
  // asked after this one, so they must be let through.
  if (!(n.starts_with("assert") || n.starts_with("verify")) || n == "assert" || n == "verify") return false;
  // One flag serves both senses: a check passes when its comparison equals positive. For
  // assertNotText with equal texts, true is compared with false, and that is a mismatch.
  const bool positive = n.find("Not") == std::string::npos;
  // The element of an attempt, read with transient read errors retried as in shape A.
  auto read = [&](const std::function<void(const std::string&)>& reader) { with_element(r, c, c.target, reader); };
  if (n.ends_with("Text")) {
    // Whitespace is normalized on both sides, so line breaks and indentation in the page don't
    // matter.
    const std::string expected = normalize_ws(c.value);
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      std::string actual;
      read([&](const std::string& el) { actual = normalize_ws(s.text(el)); });
      if ((actual == expected) == positive) return std::nullopt;
      return tr_core::Error(fmt::format("text of {} is {}, {} {}", c.target, excerpt(actual),
                                        positive ? "expected" : "expected anything but",
                                        tr_core::text::debug_quote(c.value)));
    });
  } else if (n == "assertTitle" || n == "verifyTitle") {
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      const std::string actual = s.title();
      // The expected title stands in the target, since this command has no element to name.
      if (normalize_ws(actual) == normalize_ws(c.target)) return std::nullopt;
      return tr_core::Error(
          fmt::format("title is {}, expected {}", excerpt(actual), tr_core::text::debug_quote(c.target)));
    });
  } else if (n == "assertValue" || n == "verifyValue") {
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      std::string actual;
      read([&](const std::string& el) { actual = r.element_value(el); });
      // Compared exactly, unlike texts and titles: a trailing space in the field is a mismatch.
      if (actual == c.value) return std::nullopt;
      return tr_core::Error(fmt::format("value of {} is {}, expected {}", c.target, excerpt(actual),
                                        tr_core::text::debug_quote(c.value)));
    });
  } else if (n.ends_with("Checked")) {
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      bool state = false;
      read([&](const std::string& el) { state = r.is_checked(el); });
      if (state == positive) return std::nullopt;
      return tr_core::Error(fmt::format("{} is {}checked", c.target, state ? "" : "not "));
    });
  } else if (n.ends_with("Editable")) {
    bool state = false;
    // Read once, without polling: with_element repeats only transient errors, so an element that
    // becomes editable a moment later still fails.
    with_element(r, c, c.target, [&](const std::string& el) { state = r.is_editable(el); });
    if (state != positive) tr_core::fail("{} is {}editable", c.target, state ? "" : "not ");
  } else if (n.find("Selected") != std::string::npos) {
    const bool label = n.ends_with("Label");
    // With no option selected, the label script gives null, which later stands for "no label"
    // rather than an empty one.
    const char* script =
        label ? "const o = arguments[0].selectedOptions[0]; return o ? o.text : null;" : "return arguments[0].value;";
    const std::string expected = normalize_ws(c.value);
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      tr_core::json::Value result;
      read([&](const std::string& el) {
        result = s.execute(script, {tr_browser::webdriver::Session::element_arg(el)});
      });
      std::optional<std::string> actual;
      if (result.is_string()) actual = normalize_ws(result.get<std::string>());
      // A result that isn't a string equals nothing, so the positive form fails on it and the Not
      // form passes, even when the expected text is empty.
      if ((actual && *actual == expected) == positive) return std::nullopt;
      return tr_core::Error(fmt::format(
          "selected {} of {} is {}, {} {}", label ? "label" : "value", c.target, elements_optional_quote(actual),
          positive ? "expected" : "expected anything but", tr_core::text::debug_quote(c.value)));
    });
  } else if (n == "assertElementPresent" || n == "verifyElementPresent") {
    // The found element isn't needed; returning without an exception is the pass.
    r.locate(c.command, c.target);
  } else if (n == "assertElementNotPresent" || n == "verifyElementNotPresent") {
    poll_assertion(r, [&]() -> std::optional<tr_core::Error> {
      // If the lookup itself throws, poll_assertion counts a mismatch, so an error isn't taken for
      // absence.
      if (!r.is_present(c.target)) return std::nullopt;
      return tr_core::Error(fmt::format("element {} is present", tr_core::text::debug_quote(c.target)));
    });
  } else {
    return false;
  }
  return true;
}

bool Runner::Command::wait(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  // Asks for all matches and takes the first, so a missing element is an empty result that the
  // probes can judge, not an error.
  auto first = [&]() -> std::optional<std::string> {
    const Location loc = locator_in(c.target, r.native_);
    std::vector<std::string> all = s.find_all(loc.strategy, loc.value);
    if (all.empty()) return std::nullopt;
    return all.front();
  };
  // Computed before the name is compared, so wait_limit also receives the values of commands that
  // belong to the families asked after this one.
  const auto limit = Runner::wait_limit(c.value);
  if (n == "waitForElementPresent") {
    poll_wait(r, limit, fmt::format("{} to be present", c.target), [&] { return r.is_present(c.target); });
  } else if (n == "waitForElementNotPresent") {
    poll_wait(r, limit, fmt::format("{} to disappear", c.target), [&] { return !r.is_present(c.target); });
  } else if (n == "waitForElementVisible") {
    poll_wait(r, limit, fmt::format("{} to be visible", c.target), [&] {
      auto el = first();
      return el && s.is_displayed(*el);
    });
  } else if (n == "waitForElementNotVisible") {
    poll_wait(r, limit, fmt::format("{} to be hidden", c.target), [&] {
      auto el = first();
      // An element that is gone counts as hidden, whereas the visible wait needs one that exists.
      return !el || !s.is_displayed(*el);
    });
  } else if (n == "waitForElementEditable" || n == "waitForElementNotEditable") {
    const bool want = n == "waitForElementEditable";
    poll_wait(r, limit, fmt::format("{} to be {}", c.target, want ? "editable" : "not editable"), [&] {
      auto el = first();
      // A missing element satisfies neither form: even waiting for "not editable" needs the
      // element to be there.
      return el && r.is_editable(*el) == want;
    });
  } else if (n == "waitForText") {
    const std::string expected = normalize_ws(c.value);
    // The value holds the expected text here, which leaves no place for a limit, so it is fixed at
    // 15 seconds.
    poll_wait(r, std::chrono::milliseconds(15000),
              fmt::format("{} to have text {}", c.target, tr_core::text::debug_quote(c.value)), [&] {
                const Location loc = locator_in(c.target, r.native_);
                return normalize_ws(s.text(s.find(loc.strategy, loc.value))) == expected;
              });
  } else if (n == "pause") {
    std::string_view t = tr_core::text::trim_unicode(c.target);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint64_t ms = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // The target is in milliseconds: +250 waits 250, while an empty text, -5 or 1.5 falls back to
    // 1000. The upper bound keeps the wait within 64 bits when it is converted to nanoseconds, a
    // factor of 1000000.
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || t.starts_with('+') || t.starts_with('-') ||
        ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000))
      ms = 1000;
    const auto deadline = Runner::Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    // Slept in slices of at most 100 ms, so that a session ending during a long pause is noticed
    // soon.
    while (Runner::Clock::now() < deadline && !s.ended()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Runner::Clock::now());
      std::this_thread::sleep_for(std::min(left, kElementsRetryPause));
    }
    // A pause whose session has ended fails with the session's reason instead of passing as a
    // completed wait.
    if (auto reason = s.ended()) throw tr_core::Error(*reason);
  } else {
    return false;
  }
  return true;
}

bool Runner::Command::variable(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  auto& vars = r.vars_;
  if (n == "store") {
    // The target is what gets stored and the value is the variable's name; the other store
    // commands name their variable in the same way.
    vars[c.value] = c.target;
  } else if (n == "storeText") {
    std::string t;
    // Read into a local first, so a failed read leaves the variable as it was.
    with_element(r, c, c.target, [&](const std::string& el) { t = s.text(el); });
    vars[c.value] = t;
  } else if (n == "storeValue") {
    std::string t;
    with_element(r, c, c.target, [&](const std::string& el) { t = r.element_value(el); });
    vars[c.value] = t;
  } else if (n == "storeTitle") {
    vars[c.value] = s.title();
  } else if (n == "storeAttribute") {
    // Split at the last @, because an XPath may hold others: //a[@id='x']@href gives the locator
    // //a[@id='x'] and the attribute href.
    const std::size_t at = c.target.rfind('@');
    if (at == std::string::npos) tr_core::fail("storeAttribute target must be locator@attribute");
    const std::string locator = c.target.substr(0, at);
    const std::string name = c.target.substr(at + 1);
    std::optional<std::string> v;
    with_element(r, c, locator, [&](const std::string& el) { v = s.attribute(el, name); });
    // A missing attribute is stored as null, which stays distinct from an empty one.
    vars[c.value] = v ? tr_core::json::Value(*v) : tr_core::json::Value(nullptr);
  } else if (n == "storeXpathCount") {
    const std::string expr = c.target.starts_with("xpath=") ? c.target.substr(6) : c.target;
    vars[c.value] = s.find_all("xpath", expr).size();
  } else if (n == "echo") {
    r.outcome_.log.push_back(c.target);
  } else if (n == "assert" || n == "verify") {
    std::optional<std::string> actual;
    // Looked up with find because indexing would create the variable. An unknown name fails even
    // against an empty expected value.
    if (auto it = vars.find(c.target); it != vars.end()) actual = elements_value_text(it->second);
    if (!actual || *actual != c.value) {
      tr_core::fail("variable {} is {}, expected {}", c.target, elements_optional_quote(actual),
                    tr_core::text::debug_quote(c.value));
    }
  } else if (n == "executeScript" || n == "runScript") {
    if (r.native_ && !tr_core::text::trim_unicode(c.target).starts_with("mobile:"))
      tr_core::fail("{} needs a web page; in a native app only Appium's `mobile: ...` commands run", n);
    const ScriptCall call = script_args(c.target);
    tr_core::json::Value result = s.execute(call.script, call.args);
    // Without a variable name the script runs for its effect alone and its result is dropped.
    if (!c.value.empty()) vars[c.value] = std::move(result);
  } else if (n == "executeAsyncScript") {
    tr_core::json::Value result;
    if (s.link()) {
      // Over a link the script is wrapped in a promise. Its callback is added as the last
      // argument, as WebDriver does, and whichever comes first, callback, thrown error or the
      // 30-second timer, settles the promise. The script stands on lines of its own so that a
      // closing // comment can't swallow the code after it. Doubled braces are fmt's escape for
      // single ones.
      const std::string wrapped = fmt::format(
          "const __args = Array.from(arguments); return new Promise((resolve, reject) => {{ const t = setTimeout(() "
          "=> reject(Object.assign(new Error('the async script did not call back within 30 s'), {{__tr: 'script "
          "timeout'}})), 30000); __args.push(v => {{ clearTimeout(t); resolve(v); }}); try {{ (function () {{\n{}\n}})"
          ".apply(window, __args); }} catch (e) {{ clearTimeout(t); reject(e); }} }});",
          c.target);
      result = s.execute(wrapped, {});
    } else {
      result = s.request(tr_browser::webdriver::Method::post, "/execute/async",
                         tr_core::json::Value{{"script", c.target}, {"args", tr_core::json::Value::array()}});
    }
    if (!c.value.empty()) vars[c.value] = std::move(result);
  } else {
    return false;
  }
  return true;
}

}  // namespace tr_webtest::runner
