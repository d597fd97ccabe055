#pragma once
// The shared browser's records: where its session lives (browser.json) and
// one step of a hand recording.
#include <string>
#include <string_view>
#include <vector>

#include "tr_browser/side.hpp"
#include "tr_core/base/json.hpp"

namespace tr_browser::browse {

// The content of browser.json.
struct Shared {
  std::string webdriver;  // the WebDriver server's base address
  std::string session;    // the session id
  bool operator==(const Shared&) const = default;
};

// Four lines: the object with "webdriver" then "session", nothing after the closing brace.
std::string write(const Shared& shared);
void decode(const tr_core::json::Node& node, Shared& out);

struct Step {
  std::string command;
  std::string target;
  std::string value;
  bool operator==(const Step&) const = default;
};

tr_core::json::Value to_json(const Step& step);

// The Selenium IDE commands of hand-recorded steps, with empty ids: an "open" of
// an address on the base origin keeps only what follows it ("/" when nothing does).
std::vector<side::SideCommand> side_commands(const std::vector<Step>& steps, std::string_view base_url);

}  // namespace tr_browser::browse
