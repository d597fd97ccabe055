#pragma once
// Time stamps as the store writes and reads them.
#include <optional>
#include <string>
#include <string_view>

#include "tr_core/model.hpp"

namespace tr_core::store {

using model::Time;

// The current UTC time at the store's precision (microseconds).
Time now();

// "2025-03-07 14:05:09.123456+00:00": a blank between date and time, the
// fraction only when not zero (3, 6 or 9 digits, the fewest that hold it).
std::string format_time(Time t);

// "2025-03-07T14:05:09.123456+00:00": the same with "T" (the form kept for the
// last sync time of sync peers).
std::string format_time_t(Time t);

// Reads the store's form, also with "T" (or "t") in place of the blank, with an
// offset written as Z, +HH:MM, +HHMM or +HH (converted to UTC), or without an
// offset (taken as UTC). Gives nothing for any other text.
std::optional<Time> parse_time(std::string_view text);

}  // namespace tr_core::store
