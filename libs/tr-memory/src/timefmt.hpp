#pragma once
// RFC 3339 time texts as the memory writes and reads them.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tr_memory::timefmt {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// 2026-03-01T09:30:00Z
std::string whole_seconds(Time t);
// 2026-03-01T09:30:00.123456Z
std::string micros(Time t);

inline Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

// A full RFC 3339 date and time ("T", "t" or a blank between them; "Z", "z" or
// a numeric offset; any number of fraction digits), as a UTC time.
std::optional<Time> parse(std::string_view text);

}  // namespace tr_memory::timefmt
