// The one entry for driving the shared browser: a named action in, the browser's
// state (or a short answer) out, one action at a time under the slot's lock.
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tr_browser/browser.hpp"
#include "tr_browser/captures.hpp"
#include "tr_browser/side.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_browser::browse {

namespace {

using tr_core::json::Value;

// The wait in act_tail before the state is read back, which gives the page a moment to react to
// the action.
constexpr auto kActSettle = std::chrono::milliseconds(250);

// `name` is what a request sends and, for real keys, also the DevTools `key` and `code` of the
// event; `code` is the Windows virtual key code sent with it.
struct ActKey {
  std::string_view name;
  int code;
};

// Only these names get past act_key. SelectAll is no real key: its entry just lets the name pass
// the lookup, and act_key then handles it apart.
constexpr std::array<ActKey, 14> kActKeys = {{
    {"Tab", 9},
    {"Enter", 13},
    {"Backspace", 8},
    {"Delete", 46},
    {"Escape", 27},
    {"ArrowLeft", 37},
    {"ArrowUp", 38},
    {"ArrowRight", 39},
    {"ArrowDown", 40},
    {"Home", 36},
    {"End", 35},
    {"PageUp", 33},
    {"PageDown", 34},
    {"SelectAll", 65},
}};

// The text under `key` when something besides white space is in it.
std::optional<std::string> act_filled(const Value& request, std::string_view key) {
  auto v = tr_core::json::text_member(request, key);
  // Trimming serves only the test: " shop " comes back with its spaces, while text made of blanks
  // counts as not given.
  if (!v || tr_core::text::trim_unicode(*v).empty()) return std::nullopt;
  return v;
}

// A value of another type, such as the text "3", gives the fallback instead of an error; `num` is
// the strict counterpart that throws.
double act_number_or(const Value& request, std::string_view key, double fallback) {
  const Value& v = tr_core::json::member(request, key);
  return v.is_number() ? v.get<double>() : fallback;
}

// File names can hold bytes that aren't UTF-8, which JSON text can't carry, so paths pass through
// here before they enter an answer.
std::string act_path_text(const std::filesystem::path& p) { return tr_core::text::lossy_utf8(p.string()); }

std::string act_unbase64(const std::string& data) {
  auto bytes = tr_core::base64::decode(data);
  if (!bytes) tr_core::fail("the screenshot is not base64 text");
  return *std::move(bytes);
}

// The current UTC time as "20260307-090502".
std::string act_utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the local `tm`, where plain gmtime would hand out a buffer shared by the whole
  // process.
  gmtime_r(&now, &tm);
  std::array<char, 32> buf{};
  const std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d-%H%M%S", &tm);
  return std::string(buf.data(), n);
}

void act_show_tab(Browser& b, const std::string& handle) {
  // The switch comes first: if it throws, `editable` and the emulation are left alone. emulate has
  // to follow it so that it works on the window now selected.
  b.session->switch_window(handle);
  b.editable = false;
  b.emulate();
}

// Switches to a tab that the page opened (the last handle not known yet) and
// takes over the listed handles; any failure leaves things as they are.
void act_adopt(Browser& b) {
  try {
    const std::vector<std::string> handles = b.session->window_handles();
    std::optional<std::string> fresh;
    if (b.tabs.empty()) {
      if (!handles.empty()) fresh = handles.back();
    } else {
      // The search runs from the back, so the last of several new tabs wins: with A known and A,
      // B, C listed, C is shown. When every handle is known, the current tab stays.
      auto it = std::find_if(handles.rbegin(), handles.rend(), [&](const std::string& h) {
        return std::find(b.tabs.begin(), b.tabs.end(), h) == b.tabs.end();
      });
      if (it != handles.rend()) fresh = *it;
    }
    if (fresh) act_show_tab(b, *fresh);
    // Set only after the new tab is shown. If showing it throws, the tab stays unknown and the
    // next adoption tries it again. Taking the whole list also drops handles of tabs that have
    // closed.
    b.tabs = handles;
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): a tab the page opened is only a bonus
  }
}

// How an action ends. The adopt kinds serve input that can make the page open a tab: taps, mouse
// buttons, keys and typed text. Mouse presses and releases also do without the pause, so a drag
// isn't slowed down.
enum class Tail { plain, no_pause, adopt, adopt_no_pause };

Value act_tail(Slot& slot, Tail tail) {
  if (!slot.browser) tr_core::fail("the browser closed");
  Browser& b = *slot.browser;
  if (tail == Tail::plain || tail == Tail::adopt) std::this_thread::sleep_for(kActSettle);
  // Adoption follows the pause, so a tab opened by a tap has had time to appear in the handle
  // list, and precedes state(), so the answer describes the tab now shown.
  if (tail == Tail::adopt || tail == Tail::adopt_no_pause) act_adopt(b);
  return b.state();
}

void act_key(Browser& b, const std::string& name) {
  const auto* key = std::find_if(kActKeys.begin(), kActKeys.end(), [&](const ActKey& k) { return k.name == name; });
  if (name.empty() || key == kActKeys.end()) tr_core::fail("unknown key {}", tr_core::text::debug_quote(name));
  // Select-all goes out as an editing command attached to the A key, so it needs no modifier key.
  // It returns early: no key-up is sent and no step is recorded.
  if (name == "SelectAll") {
    b.session->cdp("Input.dispatchKeyEvent", Value{{"type", "rawKeyDown"},
                                                   {"key", "a"},
                                                   {"code", "KeyA"},
                                                   {"windowsVirtualKeyCode", 65},
                                                   {"commands", Value::array({"selectAll"})}});
    return;
  }
  b.install_locator();
  // The field is read before the key is sent, because Tab moves the focus and Enter may leave the
  // page, while the recorded step must name the field that received the key.
  const Value focused = b.focused_field();
  Value down{{"type", "rawKeyDown"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}};
  if (name == "Enter") {
    // A rawKeyDown carries no character. Enter needs one, so it becomes a keyDown with a carriage
    // return, which lets it submit a form or break a line.
    down["type"] = "keyDown";
    down["text"] = "\r";
  }
  b.session->cdp("Input.dispatchKeyEvent", down);
  b.session->cdp("Input.dispatchKeyEvent",
                 Value{{"type", "keyUp"}, {"key", name}, {"code", name}, {"windowsVirtualKeyCode", key->code}});
  const Value& target = tr_core::json::member(focused, "target");
  // Without a target the key has still been pressed; it just leaves no step in the recording.
  if (!target.is_string()) return;
  // Tab and Enter become steps of their own. Backspace and Delete change the field's text, so they
  // are recorded the way typing is. The other keys, such as the arrows, leave no step.
  if (name == "Tab" || name == "Enter")
    b.record("sendKeys", target.get<std::string>(), name == "Tab" ? "${KEY_TAB}" : "${KEY_ENTER}");
  else if (name == "Backspace" || name == "Delete")
    b.record_typing();
}

std::string act_tab_id(const Value& request) {
  auto id = tr_core::json::text_member(request, "id");
  if (!id) tr_core::fail("missing tab id");
  return std::move(*id);
}

// Closes a tab; false when it was the last one and the whole browser went with it.
bool act_close_tab(Slot& slot, const std::string& id) {
  // The caller must make sure that a browser is open. Once slot.empty() has run, `b` refers to a
  // destroyed object, so that branch returns without touching it.
  Browser& b = *slot.browser;
  const std::vector<std::string> handles = b.session->window_handles();
  const auto at = std::find(handles.begin(), handles.end(), id);
  if (at == handles.end()) tr_core::fail("that tab is closed");
  if (handles.size() == 1) {
    slot.empty();
    return false;
  }
  const auto i = static_cast<std::size_t>(at - handles.begin());
  std::string current;
  try {
    // Asked before the switch to `id`, which would change the answer. If the call throws,
    // `current` stays empty, matches no handle, and the neighbour is chosen.
    current = b.session->current_window();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): then the tab left of the closed one shows
  }
  // The WebDriver close acts on the selected window, so the tab to be closed must be selected
  // first. Afterwards the session has no usable window until the switch to `next`.
  b.session->switch_window(id);
  b.session->close_window();
  std::vector<std::string> remaining = handles;
  remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(i));
  // With tabs A, B, C, closing B (i = 1) picks A, and closing A (i = 0) picks B, the new first.
  // The next line overrides this when another tab was showing: with C in front, closing B leaves C
  // there.
  std::string next = remaining[i > 0 ? i - 1 : 0];
  if (current != id && std::find(remaining.begin(), remaining.end(), current) != remaining.end()) next = current;
  b.session->switch_window(next);
  b.tabs = std::move(remaining);
  b.editable = false;
  b.emulate();
  return true;
}

Value act_screenshot(Browser& b, const Place& place) {
  const Value shot = b.session->cdp("Page.captureScreenshot", Value{{"format", "png"}});
  const Value& data = tr_core::json::member(shot, "data");
  if (!data.is_string()) tr_core::fail("the browser sent no screenshot");
  const std::string png = act_unbase64(data.get<std::string>());
  // The stamp counts whole seconds, so two shots within one second share a stem; write_new_private
  // then numbers the second file instead of overwriting the first.
  const std::filesystem::path file =
      write_new_private(captures_dir(place.home), fmt::format("Screenshot {}", stamp()), ".png", png);
  Value out = b.state();
  out["captured"] = Value{{"kind", "screenshot"}, {"path", act_path_text(file)}};
  return out;
}

Value act_save(Browser& b, const Place& place, const Value& request) {
  const std::string name = act_filled(request, "name").value_or("recorded");
  // The file name gets the slug while the recording keeps the name as typed: "My Login!" is stored
  // as my-login-20260307-090502.side.
  const std::filesystem::path file =
      recordings_dir(place.home) / fmt::format("{}-{}.side", slug(name), act_utc_stamp());
  write_private(file, side::to_text(b.to_side(name)));
  Value out = b.state();
  out["saved"] = act_path_text(file);
  return out;
}

Value act_open(Slot& slot, const Place& place, const tr_core::config::TestConfig& test, const Value& request) {
  auto url = act_filled(request, "url");
  if (!url) tr_core::fail("enter a web address");
  // A refused address leaves the open browser as it is.
  check_address(*url);
  // The old browser is gone before the new one starts, so the slot never holds two. If the launch
  // throws, the slot stays empty and later actions report that the browser isn't open.
  slot.empty();
  slot.browser.emplace(Browser::launch(place, test, *url));
  return act_tail(slot, Tail::plain);
}

// Every action that needs an open browser.
Value act_on(Slot& slot, const Place& place, const std::string& action, const Value& request) {
  Browser& b = *slot.browser;
  // An action without a position lands at 0.5, 0.5. point() turns such a pair into the coordinates
  // that a mouse event takes.
  const double x = act_number_or(request, "x", 0.5);
  const double y = act_number_or(request, "y", 0.5);

  if (action == "state") return b.state();
  if (action == "go") {
    auto url = tr_core::json::text_member(request, "url");
    if (!url) tr_core::fail("missing url");
    // Loads the address in the browser that is already running, where `open` would replace that
    // browser.
    b.open(*url);
    return act_tail(slot, Tail::plain);
  }
  if (action == "tap") {
    b.press(x, y);
    b.release(x, y);
    return act_tail(slot, Tail::adopt);
  }
  if (action == "mouse") {
    const std::string kind = tr_core::json::text_member(request, "kind").value_or("");
    if (kind == "down" || kind == "up") {
      if (kind == "down")
        b.press(x, y);
      else
        b.release(x, y);
      return act_tail(slot, Tail::adopt_no_pause);
    }
    // Any kind other than "down" and "up" is treated as a move. Moves get a bare answer, with no
    // pause and no state(), which keeps them cheap when many arrive in a row.
    const auto [px, py] = b.point(x, y);
    b.mouse("mouseMoved", px, py, Value{{"button", "none"}});
    return Value{{"open", true}};
  }
  if (action == "wheel") {
    b.wheel(x, y, act_number_or(request, "dx", 0), act_number_or(request, "dy", 0));
    return act_tail(slot, Tail::plain);
  }
  if (action == "scroll") {
    const double dy = num(request, "dy");
    const auto [width, height] = b.viewport();
    // `dy` counts viewport heights, at most five either way: on a viewport 800 high, 2 scrolls by
    // 1600 and 9 is cut to 5, giving 4000.
    b.wheel(0.5, 0.5, 0, std::clamp(dy, -5.0, 5.0) * height);
    return act_tail(slot, Tail::plain);
  }
  if (action == "key") {
    act_key(b, tr_core::json::text_member(request, "key").value_or(""));
    return act_tail(slot, Tail::adopt);
  }
  if (action == "text" || action == "type") {
    b.session->cdp("Input.insertText", Value{{"text", tr_core::json::text_member(request, "text").value_or("")}});
    b.record_typing();
    return act_tail(slot, Tail::adopt);
  }
  if (action == "back" || action == "forward" || action == "reload") {
    const char* script = action == "back"      ? "history.back();"
                         : action == "forward" ? "history.forward();"
                                               : "location.reload();";
    b.session->execute(script, {});
    return act_tail(slot, Tail::plain);
  }
  if (action == "resize") {
    // During a recording the request is ignored, not refused: the caller still gets the state. A
    // movie has one frame size, and record_frames drops frames that differ from it.
    if (!b.recording) {
      const double width = num(request, "width");
      const double height = num(request, "height");
      // Clamping comes before the cast, since converting a negative double to an unsigned integer
      // is undefined. A width of 100 becomes 320.
      b.resize(static_cast<std::uint32_t>(std::clamp(width, 320.0, 3840.0)),
               static_cast<std::uint32_t>(std::clamp(height, 400.0, 2400.0)));
    }
    return act_tail(slot, Tail::plain);
  }
  if (action == "tab_new") {
    const auto url = act_filled(request, "url");
    // Checked before the tab is created, so a refused address leaves no blank tab behind.
    if (url) check_address(*url);
    const std::string handle = b.session->new_tab();
    b.session->switch_window(handle);
    // Listed at once; otherwise the next act_adopt would take this handle for a tab that the page
    // opened.
    b.tabs.push_back(handle);
    b.editable = false;
    b.emulate();
    if (url) b.open(*url);
    return act_tail(slot, Tail::plain);
  }
  if (action == "tab_switch") {
    const std::string id = act_tab_id(request);
    // The session is asked instead of `b.tabs`, which can still list a tab that has closed since
    // the last adoption.
    const std::vector<std::string> handles = b.session->window_handles();
    if (std::find(handles.begin(), handles.end(), id) == handles.end()) tr_core::fail("that tab is closed");
    act_show_tab(b, id);
    return act_tail(slot, Tail::plain);
  }
  if (action == "tab_close") {
    // When the last tab closes, the slot is already empty and act_tail would fail, so the answer
    // is given here.
    if (!act_close_tab(slot, act_tab_id(request))) return Value{{"open", false}};
    return act_tail(slot, Tail::plain);
  }
  if (action == "screenshot") return act_screenshot(b, place);
  if (action == "record_start") {
    b.start_recording();
    return act_tail(slot, Tail::plain);
  }
  if (action == "record_stop") {
    const std::optional<std::filesystem::path> movie = b.stop_recording();
    Value out = b.state();
    if (movie) out["captured"] = Value{{"kind", "video"}, {"path", act_path_text(*movie)}};
    return out;
  }
  if (action == "clear") {
    b.steps.clear();
    b.save_recording();
    return act_tail(slot, Tail::plain);
  }
  if (action == "save") return act_save(b, place, request);
  tr_core::fail("unknown browser action {}", tr_core::text::debug_quote(action));
}

}  // namespace

void Slot::empty() noexcept {
  if (!browser) return;
  // The browser is moved out and the slot reset before the close, so the slot already reads as
  // empty while the close runs. As the function is noexcept, an exception escaping from it would
  // end the process.
  Browser old = std::move(*browser);
  browser.reset();
  Browser::close(std::move(old));
}

tr_core::json::Value Browser::act(Slot& slot, const Place& place, const tr_core::config::TestConfig& test,
                                  const tr_core::json::Value& request) {
  const std::string action = tr_core::json::text_member(request, "action").value_or("state");
  if (action == "status") {
    // A status request never waits for a running action. If the lock is taken, it reports open and
    // busy without looking at `slot.browser`, which may only be read under the lock.
    std::unique_lock lock(slot.mu, std::try_to_lock);
    if (!lock.owns_lock()) return Value{{"open", true}, {"busy", true}};
    return Value{{"open", slot.browser.has_value()}, {"busy", false}};
  }
  // Held until the answer is ready, pauses included, so a second action can't reach the session
  // between an action and the reading of its state.
  const std::lock_guard lock(slot.mu);
  if (action == "open") return act_open(slot, place, test, request);
  if (action == "close") {
    slot.empty();
    return Value{{"open", false}};
  }
  if (!slot.browser) {
    // Asking for the state of a closed browser is a normal question and gets an answer; any other
    // action here is an error.
    if (action == "state") return Value{{"open", false}};
    tr_core::fail("the browser isn't open; enter a web address");
  }
  return act_on(slot, place, action, request);
}

}  // namespace tr_browser::browse
