// The command table's dispatch, and the navigation, window and touch commands.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "runner_commands.hpp"
#include "tr_browser/cdp.hpp"
#include "tr_browser/web_address.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_webtest::runner {

namespace {

// Dispatches one command of a test and carries out those that move between pages, size the window
// or swipe. Runner::step substitutes the variables, turns away names that can't run, then asks the
// families in a fixed order until one returns true. Swipes get a direction from the name and a
// length from the value, measured where needed against the size that viewport reads. This helper
// reads the two window sizes strictly: surrounding spaces and one plus sign pass, but anything
// else that isn't a digit fails.
std::uint32_t pages_read_u32(std::string_view part) {
  const std::string_view t = tr_core::text::trim_unicode(part);
  if (t.empty()) tr_core::fail("cannot parse integer from empty string");
  std::string_view digits = t;
  if (digits.starts_with('+') && digits.size() > 1) digits.remove_prefix(1);
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) tr_core::fail("number too large to fit in target type");
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.starts_with('+'))
    tr_core::fail("invalid digit found in string");
  return n;
}

// The way the finger moves, as a unit step in screen coordinates, where y grows downward. One of
// the two is zero, so multiplying both by a length gives a straight swipe.
struct Direction {
  std::int64_t dx;
  std::int64_t dy;
};

std::optional<Direction> pages_direction(std::string_view name) {
  if (name == "swipeRight") return Direction{1, 0};
  if (name == "swipeLeft") return Direction{-1, 0};
  // Content follows the finger: moving it up brings lower content into view, so scrolling down is
  // the same gesture as swiping up.
  if (name == "swipeUp" || name == "scrollDown") return Direction{0, -1};
  if (name == "swipeDown" || name == "scrollUp") return Direction{0, 1};
  return std::nullopt;
}

// Fractions are cut toward zero, so 390.7 becomes 390, and a value that isn't a number becomes 0.
std::int64_t pages_whole(const tr_core::json::Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  return 0;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Runner::Command::viewport(const Runner& r) {
  const tr_browser::webdriver::Session& s = *r.session_;
  // A native app has two sources: its script result over a link, where an unusable answer gives 0
  // by 0, or the driver's window rectangle, where missing sizes are an error. A web page must
  // return exactly two whole numbers.
  if (r.native_) {
    if (s.link()) {
      const tr_core::json::Value v = s.execute("return [innerWidth, innerHeight];", {});
      if (v.is_array() && v.size() >= 2) return {pages_whole(v[0]), pages_whole(v[1])};
      return {0, 0};
    }
    const tr_core::json::Value rect = s.request(tr_browser::webdriver::Method::get, "/window/rect");
    const tr_core::json::Value& w = tr_core::json::member(rect, "width");
    const tr_core::json::Value& h = tr_core::json::member(rect, "height");
    if (!w.is_number() || !h.is_number()) tr_core::fail("WebDriver returned no window size");
    return {pages_whole(w), pages_whole(h)};
  }
  const tr_core::json::Value v = s.execute("return [window.innerWidth, window.innerHeight];", {});
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
    tr_core::fail("could not read the viewport size");
  return {v[0].get<std::int64_t>(), v[1].get<std::int64_t>()};
}

bool Runner::Command::navigation(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  if (n == "open") {
    if (r.native_) {
      // A blank target leaves the app as it is, and the command still counts as done.
      if (!tr_core::text::trim_unicode(c.target).empty()) s.open(c.target);
      return true;
    }
    const std::string address = r.resolve_url(c.target);
    // Checked after resolving and before opening, so the check sees the very address that will be
    // loaded.
    tr_browser::check_web_address(address);
    s.open(address);
    r.page_errors();
    // Installed after opening, since a script's changes to a page are lost when the next document
    // replaces it.
    s.execute(std::string(kConsoleCapture), {});
  } else if (n == "back") {
    if (s.link()) {
      s.execute("history.back();", {});
      // history.back() returns before the navigation starts. Without this pause, the wait below
      // could find the old page still loaded and end at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      tr_browser::cdp::wait_for_load(*s.link(), std::chrono::seconds(60));
    } else {
      s.request(tr_browser::webdriver::Method::post, "/back", tr_core::json::Value::object());
    }
  } else if (n == "setWindowSize") {
    const std::size_t x = c.target.find('x');
    if (x == std::string::npos) tr_core::fail("setWindowSize target must look like 1280x800");
    const std::uint32_t width = pages_read_u32(std::string_view(c.target).substr(0, x));
    // The split is at the first x, so 1280 x 800 works with its spaces, while a second x ends up
    // in the height and fails as an invalid digit.
    const std::uint32_t height = pages_read_u32(std::string_view(c.target).substr(x + 1));
    s.set_window_size(width, height);
  } else {
    return false;
  }
  return true;
}

bool Runner::Command::touch(Runner& r, const Call& c) {
  const tr_browser::webdriver::Session& s = *r.session_;
  const std::string& n = c.name;
  if (n == "hideKeyboard") {
    if (s.link()) throw tr_browser::cdp::unsupported("hideKeyboard");
    // The plain form is tried first. If it fails, the second call names keys that could close the
    // keyboard, and an error from that one reaches the caller.
    try {
      s.execute("mobile: hideKeyboard", {tr_core::json::Value::object()});
      return true;
    } catch (const std::exception&) {
    }
    s.execute("mobile: hideKeyboard",
              {tr_core::json::Value{
                  {"keys", tr_core::json::Value::array({"Done", "Search", "Return", "return", "Go", "Next"})}}});
    return true;
  }
  const std::optional<Direction> dir = pages_direction(n);
  if (!dir) return false;
  if (!tr_core::text::trim_unicode(c.target).empty()) {
    std::optional<std::int64_t> reference;
    // The size is asked for only when the length is a percentage, which saves a round trip for
    // plain lengths.
    if (tr_core::text::trim_unicode(c.value).ends_with('%')) {
      const auto [w, h] = viewport(r);
      reference = dir->dx != 0 ? w : h;
    }
    const std::int64_t d = distance(c.value, reference, 150);
    with_element(r, c, c.target, [&](const std::string& el) {
      s.swipe(tr_browser::webdriver::Session::element_arg(el), 0, 0, d * dir->dx, d * dir->dy);
    });
    return true;
  }
  const auto [w, h] = viewport(r);
  const std::int64_t reference = dir->dx != 0 ? w : h;
  const std::int64_t d = distance(c.value, reference, reference / 2);
  // Starts half the length before the centre, so the swipe is centred on the screen. At 400 by 800
  // with a length of 400, swipeUp starts at (200, 600) and ends at (200, 200).
  const std::int64_t x0 = w / 2 - (d * dir->dx) / 2;
  const std::int64_t y0 = h / 2 - (d * dir->dy) / 2;
  // For web pages on iOS the drag command is tried first; if it throws, the general swipe below
  // does the work.
  if (s.ios() && !r.native_) {
    try {
      s.execute(
          "mobile: dragFromToForDuration",
          {tr_core::json::Value{
              {"duration", 0.3}, {"fromX", x0}, {"fromY", y0}, {"toX", x0 + d * dir->dx}, {"toY", y0 + d * dir->dy}}});
      return true;
    } catch (const std::exception&) {
    }
  }
  s.swipe("viewport", x0, y0, d * dir->dx, d * dir->dy);
  return true;
}

void Runner::step(const tr_browser::side::SideCommand& command) {
  const Call call{command, command.command, subst(command.target), subst(command.value)};
  const std::string& name = command.command;
  // Web-only names are refused before the list of known ones, so a native test learns the real
  // reason.
  if (native_ && std::find(kWebOnly.begin(), kWebOnly.end(), name) != kWebOnly.end())
    tr_core::fail("{} needs a web page and doesn't work in a native app", name);
  if (std::find(kCommands.begin(), kCommands.end(), name) == kCommands.end()) {
    std::string list;
    for (std::string_view known : kCommands) {
      if (!list.empty()) list += ", ";
      list += known;
    }
    tr_core::fail("unsupported command {} (supported: {})", tr_core::text::debug_quote(name), list);
  }
  // The order matters for plain `assert` and `verify`: the assertion family passes them on and the
  // variable family takes them. The first family to return true ends the search.
  if (Command::navigation(*this, call) || Command::interaction(*this, call) || Command::assertion(*this, call) ||
      Command::wait(*this, call) || Command::variable(*this, call) || Command::touch(*this, call))
    return;
  // Reached when a name is in the list of commands but no family knows it.
  tr_core::fail("unsupported command {}", tr_core::text::debug_quote(name));
}

}  // namespace tr_webtest::runner
