/*
 * Turns a comma-separated list of name=milliseconds entries into an Intervals value that starts
 * from the defaults, overwriting just the fields the list names. parse walks the list and asks
 * slot for the address of the field to write; from_environment wraps it, so that a bad list costs
 * a message on standard error and not the start of the program.
 */
#include "base/intervals.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"

namespace tr_desktop_lib::intervals {

namespace {

constexpr std::string_view kVariable = "TR_TEST_INTERVALS";
constexpr std::string_view kNames = "schedule_tick, schedule_minute, usage_fresh, paired_devices, team_sync";

std::chrono::milliseconds* slot(Intervals& i, std::string_view name) {
  if (name == "schedule_tick") return &i.schedule_tick;
  if (name == "schedule_minute") return &i.schedule_minute;
  if (name == "usage_fresh") return &i.usage_fresh;
  if (name == "paired_devices") return &i.paired_devices;
  if (name == "team_sync") return &i.team_sync;
  return nullptr;
}

}  // namespace

Intervals parse(std::string_view text) {
  Intervals out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // With no comma left the rest becomes empty and the loop ends. A trailing comma
    // ("team_sync=5,") is accepted the same way, but an empty entry before another one
    // (",team_sync=5") is refused, as it has no "=".
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t eq = entry.find('=');
    std::chrono::milliseconds* target = eq == std::string_view::npos ? nullptr : slot(out, entry.substr(0, eq));
    if (!target) tr_core::fail("{}: `{}` is not one of {} with \"=\" and milliseconds", kVariable, entry, kNames);
    const std::string_view number = entry.substr(eq + 1);
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // from_chars stops at the first character it cannot use, so the end test is what refuses
    // "250ms". A sign, a leading space or a value above 4294967295 shows in ec.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size())
      tr_core::fail("{}: `{}` is not a whole number of milliseconds", kVariable, number);
    *target = std::chrono::milliseconds(ms);
  }
  return out;
}

Intervals from_environment(const tr_core::Environment& env) {
  const auto& text = env.test_intervals;
  if (!text) return {};
  try {
    return parse(*text);
  } catch (const std::exception& e) {
    std::cerr << "Tallowreach: " << tr_core::Error::from(e).chain() << "; the usual intervals apply\n";
    return {};
  }
}

}  // namespace tr_desktop_lib::intervals
