/*
 * Turns the store's time points into text and back. Both formatters go through one routine that
 * splits the nanoseconds since the epoch into a day and a remainder and writes the result as UTC,
 * differing only in the separator between date and time. The parser takes either separator, an
 * optional fraction and an optional offset, and subtracts the offset so that its result is UTC as
 * well. Malformed or out-of-range text gives an empty optional, not an exception.
 */
#include "tr_core/store/time.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "tr_core/base/text.hpp"

namespace tr_core::store {

using text::digits;

namespace {

using namespace std::chrono;

std::string format_with(Time t, char sep) {
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto day_ns = std::int64_t{86400} * 1000000000;
  auto days_count = ns_total / day_ns;
  auto rem = ns_total % day_ns;
  // Integer division rounds toward zero, so a time before 1970 needs moving to the day below. One
  // nanosecond before the epoch divides to day 0 with remainder -1, which becomes day -1 and
  // 23:59:59.999999999.
  if (rem < 0) {
    rem += day_ns;
    --days_count;
  }
  year_month_day ymd{sys_days{days{days_count}}};
  auto secs = rem / 1000000000;
  auto frac = rem % 1000000000;
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    // Picks the shortest of three widths that loses nothing: 500000000 gives ".500", 1500000 gives
    // ".001500", and 1 gives ".000000001". A whole second has no fraction at all.
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

}  // namespace

Time now() { return time_point_cast<microseconds>(system_clock::now()); }

std::string format_time(Time t) { return format_with(t, ' '); }

std::string format_time_t(Time t) { return format_with(t, 'T'); }

std::optional<Time> parse_time(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test must stay ahead of the direct indexing that follows: nineteen characters cover
  // everything up to the seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != ' ' && s[10] != 'T' && s[10] != 't') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 passes and rolls over in the addition below, so 23:59:60 becomes midnight of the
  // next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Worth of the first digit after the point, in nanoseconds: ".25" adds 200000000 and 50000000.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Nine digits reach single nanoseconds; a tenth is refused, not rounded.
      if (pos - start >= 9) return std::nullopt;
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset_secs = 0;
  if (pos < s.size()) {
    char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      int oh = 0, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
      // What follows the offset's hours decides its form: nothing for "+02", three characters for
      // "+02:00", two for "+0200".
      std::size_t rest = s.size() - (pos + 3);
      if (rest == 0) {
        pos += 3;
      } else if (rest == 3 && s[pos + 3] == ':' && digits(s, pos + 4, 2, om)) {
        pos += 6;
      } else if (rest == 2 && digits(s, pos + 3, 2, om)) {
        pos += 5;
      } else {
        return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset_secs = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Catches text left after a "Z"; the numeric offsets have already matched the exact length.
  if (pos != s.size()) return std::nullopt;

  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00.
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset_secs};
  return time_point_cast<Time::duration>(t) + duration_cast<Time::duration>(nanoseconds{frac_ns});
}

}  // namespace tr_core::store
