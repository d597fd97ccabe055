/*
 * Writes times as UTC text such as "2024-05-01T10:20:30Z", with or without microseconds, and reads
 * such text back. Both writers share `split` and `base`; `parse` accepts more than they produce,
 * including numeric offsets, which it converts to UTC.
 */
#include "timefmt.hpp"

#include <fmt/format.h>

#include "tr_core/base/text.hpp"

namespace tr_memory::timefmt {

using tr_core::text::digits;

namespace {

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> tod;
};

Parts split(Time t) {
  // Rounds down, not toward zero, so times before 1970 keep a positive time of day: one second
  // before the epoch is 23:59:59 on 1969-12-31.
  auto day = std::chrono::floor<std::chrono::days>(t);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<std::chrono::nanoseconds>(t - day)};
}

std::string base(const Parts& p) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(p.date.year()),
                     static_cast<unsigned>(p.date.month()), static_cast<unsigned>(p.date.day()), p.tod.hours().count(),
                     p.tod.minutes().count(), p.tod.seconds().count());
}

}  // namespace

std::string whole_seconds(Time t) { return base(split(t)) + "Z"; }

std::string micros(Time t) {
  auto p = split(t);
  // Cuts off instead of rounding: 999999999 nanoseconds give ".999999" and cannot spill into the
  // next second.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(p.tod.subseconds()).count();
  return fmt::format("{}.{:06}Z", base(p), us);
}

// The whole text must match: an offset or "Z" is required, and anything after it gives none.
std::optional<Time> parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Each digit weighs a tenth of the one before: ".25" adds 200000000 and 50000000. From the
    // tenth digit on the scale is 0, so more digits are accepted without effect.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (se == 60) {
    se = 59;
    nanos = 999999999;
  }
  Time t = std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se) +
           std::chrono::nanoseconds(nanos);
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 has offset
  // 120 and gives 10:00 UTC.
  return t - std::chrono::minutes(offset_minutes);
}

}  // namespace tr_memory::timefmt
