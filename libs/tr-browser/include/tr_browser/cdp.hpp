#pragma once
// The DevTools route: commands and page scripts over the extension link, with
// an element prelude that gives scripts WebDriver-like element handles and
// error codes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"

namespace tr_browser::tab_link {
class ExtLink;
}

namespace tr_browser::cdp {

// One DevTools command over the link (30 s); a vanished page context comes back as "stale element reference".
tr_core::json::Value call(tab_link::ExtLink& link, const std::string& method, const tr_core::json::Value& params);
// Runs a function body in the page with the arguments; elements travel as element references.
tr_core::json::Value evaluate(tab_link::ExtLink& link, std::string_view script,
                              const std::vector<tr_core::json::Value>& args);
// Polls document.readyState every 100 ms until "complete"; gives up at the limit or when the link ends.
void wait_for_load(tab_link::ExtLink& link, std::chrono::milliseconds limit);
// One "Input.dispatchMouseEvent".
void click_point(tab_link::ExtLink& link, const std::string& type, double x, double y, std::int64_t count);

struct Done {};
struct Point {
  double x = 0;
  double y = 0;
};
using Center = std::variant<Done, Point>;
// Where a click on the element lands; Done for an option, which the page selects itself.
Center element_center(tab_link::ExtLink& link, const std::string& element_id, bool check_hit);

bool context_gone(std::string_view text);

struct KeyRun {
  bool key = false;
  std::string text;   // a text run
  char32_t code = 0;  // a key run
  bool operator==(const KeyRun&) const = default;
};
std::vector<KeyRun> key_runs(std::string_view text);

// "{what} isn't supported on --target remote (the extension drives one desktop Chrome tab)".
tr_core::Error unsupported(std::string_view what);

std::int64_t arrow_key_code(std::string_view name);

// The page-side prelude that every script runs after.
std::string_view prelude();

}  // namespace tr_browser::cdp
