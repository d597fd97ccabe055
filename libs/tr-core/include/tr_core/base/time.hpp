#pragma once
// UTC times and their text forms. Each form is kept by files already written, so its
// text and its reading rules stay exactly as they are.
//
//   record (JSON)  2025-03-04T05:06:07Z, .250Z, .000001Z or nine digits
//   store          2025-03-07 14:05:09.123456+00:00 (or with "T")
//   memory         2026-03-01T09:30:00Z and 2026-03-01T09:30:00.123456Z
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tr_core::time {

// A UTC instant in nanoseconds.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time at microseconds (the store's precision).
Time now();

// ---- Records ----------------------------------------------------------------------------------

// RFC 3339 in UTC: "T", the fraction only when not zero (3, 6 or 9 digits, the fewest that
// hold it), "Z".
std::string format_record(Time t);

// Reads RFC 3339 text: "T", "t" or a blank between date and time, an optional fraction of up
// to nine digits, "Z", "z" or an offset "+hh:mm"/"-hh:mm"; a second 60 runs into the next
// minute. Times from about 1677 to 2262. Throws tr_core::Error (kind invalid) with the bare
// reason: "premature end of input", "input contains invalid characters", "input is out of
// range" or "trailing input".
Time parse_record(std::string_view text);

// ---- Store ------------------------------------------------------------------------------------

// "2025-03-07 14:05:09.123456+00:00": a blank between date and time, the fraction only when
// not zero (3, 6 or 9 digits, the fewest that hold it).
std::string format_store(Time t);

// "2025-03-07T14:05:09.123456+00:00": the same with "T" (the form kept for the last sync time
// of sync peers).
std::string format_store_t(Time t);

// Reads the store's form, also with "T" (or "t") in place of the blank, with an offset
// written as Z, +HH:MM, +HHMM or +HH (converted to UTC), or without an offset (taken as UTC).
// Gives nothing for any other text.
std::optional<Time> parse_store(std::string_view text);

// ---- Memory -----------------------------------------------------------------------------------

// 2026-03-01T09:30:00Z
std::string format_whole_seconds(Time t);
// 2026-03-01T09:30:00.123456Z (always six digits)
std::string format_micros(Time t);

// A full RFC 3339 date and time ("T", "t" or a blank between them; "Z", "z" or a numeric
// offset "+hh:mm"; any number of fraction digits, those past nine ignored), as a UTC time.
// A leap second reads as the last nanosecond of its minute. Gives nothing for any other text.
std::optional<Time> parse_memory(std::string_view text);

}  // namespace tr_core::time
