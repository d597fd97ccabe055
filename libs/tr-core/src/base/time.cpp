/*
 * Writes times as text in UTC and reads them back in three related forms. The writers share
 * format, which takes the separator, the fraction style and the zone text; the parsers share read,
 * steered by a Rules constant. There a Scanner consumes the text from left to right and remembers
 * its first fault, and the numbers are checked for range only once the whole text has been read.
 * parse_record throws an Error that names the fault, while the other parsers return an empty
 * optional.
 */
#include "tr_core/base/time.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_core::time {

namespace chr = std::chrono;

namespace {

// ---- Writing ----------------------------------------------------------------------------------

enum class Fraction { fewest, none, micros };

std::string format(Time t, char sep, Fraction fraction, std::string_view zone) {
  // Rounds down and not towards zero, so the time of day stays positive before 1970: one second
  // before the epoch is 1969-12-31 at 23:59:59.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::nanoseconds> hms{t - day};
  const auto ns = hms.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Microseconds are cut, not rounded: 1'999 ns is written as .000001.
  if (fraction == Fraction::micros) {
    out += fmt::format(".{:06}", ns / 1'000);
  } else if (fraction == Fraction::fewest && ns != 0) {
    // Takes the shortest of three, six or nine digits that loses nothing: 500'000'000 ns gives
    // .500 and 1'500'000 ns gives .001500. Whole seconds get no fraction.
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out += zone;
  return out;
}

// ---- Reading ----------------------------------------------------------------------------------

// What each form accepts beyond the common "YYYY-MM-DD?hh:mm:ss".
struct Rules {
  bool zone_required;
  bool short_offsets;  // +hh and +hhmm besides +hh:mm
  bool any_fraction;   // more than nine fraction digits (the rest ignored)
  bool leap_to_last;   // a second 60 reads as the last nanosecond of its minute
  bool range_checked;  // refuses times a nanosecond count of 64 bits cannot hold
};

// The flags follow the field order of Rules, so a field inserted there shifts the meaning of all
// three constants.
constexpr Rules kRecord{true, false, false, false, true};
// The zone may be missing, in which case the time is read as UTC.
constexpr Rules kStore{false, true, false, false, false};
constexpr Rules kMemory{true, false, true, true, false};

// The first fault found picks the message in fault_text: end is text that stops too early, invalid
// a wrong character, range a number out of bounds, trailing extra text after a full time.
enum class Fault { none, end, invalid, range, trailing };

// Reads left to right; the first fault stops the reading and is kept.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Fault fault() const { return fault_; }
  bool ok() const { return fault_ == Fault::none; }
  bool at_end() const { return i_ >= s_.size(); }
  // Gives NUL at the end without recording a fault, so optional parts can be tested for.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // Always returns false, so a caller can record a fault and return in one expression. Later
  // faults do not replace the first.
  bool fail(Fault f) {
    if (fault_ == Fault::none) fault_ = f;
    return false;
  }
  // Refuses to read once a fault is recorded, which lets calls be chained and checked at the end.
  bool next(char& c) {
    if (!ok()) return false;
    if (at_end()) return fail(Fault::end);
    c = s_[i_++];
    return true;
  }
  // Sets value only after n digits have been read; a short text gives end and a wrong character
  // invalid.
  bool digits(std::size_t n, int& value) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = 0;
      if (!next(c)) return false;
      if (c < '0' || c > '9') return fail(Fault::invalid);
      v = v * 10 + (c - '0');
    }
    value = v;
    return true;
  }
  bool expect(char want) {
    char c = 0;
    if (!next(c)) return false;
    return c == want || fail(Fault::invalid);
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  Fault fault_ = Fault::none;
};

struct Reading {
  Time time{};
  Fault fault = Fault::none;
};

// Syntax comes before range, so a text with both kinds of error reports the syntax. A fault is
// returned with a default time that must not be used.
Reading read(std::string_view text, const Rules& rules) {
  Scanner in(text);
  const auto fault = [&] { return Reading{{}, in.fault()}; };
  const auto stop = [&](Fault f) {
    in.fail(f);
    return fault();
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  if (!in.digits(4, year) || !in.expect('-') || !in.digits(2, month) || !in.expect('-') || !in.digits(2, day) ||
      !in.next(sep))
    return fault();
  // No return is needed here: the recorded fault makes the next digits call fail, and that path
  // returns it.
  if (sep != 'T' && sep != 't' && sep != ' ') in.fail(Fault::invalid);
  if (!in.digits(2, hour) || !in.expect(':') || !in.digits(2, minute) || !in.expect(':') || !in.digits(2, second))
    return fault();

  std::int64_t nanos = 0;
  if (in.peek() == '.') {
    char dot = 0;
    in.next(dot);
    int count = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      char c = 0;
      in.next(c);
      // Digits after the ninth are below a nanosecond. They are refused or skipped by the rules,
      // and nanos never holds more than nine digits.
      if (++count > 9) {
        if (!rules.any_fraction) return stop(Fault::invalid);
        continue;
      }
      nanos = nanos * 10 + (c - '0');
    }
    // A lone "." counts as cut off at the end of the text and as invalid before another character.
    if (count == 0) return stop(in.at_end() ? Fault::end : Fault::invalid);
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500'000'000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  int offset_minutes = 0;
  // If the zone is required and the text has ended, next records the end fault; if it is optional,
  // the offset stays 0.
  if (rules.zone_required || !in.at_end()) {
    char zone = 0;
    if (!in.next(zone)) return fault();
    if (zone == '+' || zone == '-') {
      int oh = 0, om = 0;
      if (!in.digits(2, oh)) return fault();
      if (rules.short_offsets && in.at_end()) {
        // +hh
      } else if (rules.short_offsets && in.peek() != ':') {
        if (!in.digits(2, om)) return fault();
      } else if (!in.expect(':') || !in.digits(2, om)) {
        return fault();
      }
      if (oh > 23 || om > 59) return stop(Fault::range);
      // The signed distance from UTC: "+05:30" gives 330 and "-03:00" gives -180.
      offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
    } else if (zone != 'Z' && zone != 'z') {
      return stop(Fault::invalid);
    }
  }
  if (!in.at_end()) return stop(Fault::trailing);

  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // ymd.ok() refuses days such as 30 February. Second 60 passes under all rules; without
  // leap_to_last it runs into the next minute, so 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return stop(Fault::range);
  if (rules.range_checked) {
    // Times outside what a nanosecond count of 64 bits holds (about 1677 to 2262).
    const auto days = chr::sys_days{ymd}.time_since_epoch().count();
    // A signed 64-bit count reaches about 106'751.99 days either way. The limits leave room for a
    // full day of clock time plus an offset of up to 23:59 without overflow.
    if (days < -106'750 || days > 106'749) return stop(Fault::range);
  }
  // Keeps the time within its own minute: 23:59:60.5 becomes 23:59:59.999999999.
  if (rules.leap_to_last && second == 60) {
    second = 59;
    nanos = 999'999'999;
  }
  // The offset is subtracted because local time ahead of UTC is later on the clock: 12:00 at
  // +05:30 is 06:30 UTC.
  const auto t = chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
                 chr::nanoseconds{nanos} - chr::minutes{offset_minutes};
  return {chr::time_point_cast<chr::nanoseconds>(t), Fault::none};
}

// For callers that need only success or failure; the kind of fault is dropped.
std::optional<Time> read_optional(std::string_view text, const Rules& rules) {
  auto r = read(text, rules);
  if (r.fault != Fault::none) return std::nullopt;
  return r.time;
}

const char* fault_text(Fault f) {
  switch (f) {
    case Fault::end:
      return "premature end of input";
    case Fault::range:
      return "input is out of range";
    case Fault::trailing:
      return "trailing input";
    case Fault::invalid:
    // Shares the text for invalid; parse_record calls this only with a real fault.
    case Fault::none:
      break;
  }
  return "input contains invalid characters";
}

}  // namespace

// Cut to whole microseconds, so format_micros writes the value without loss.
Time now() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

// Keeps full nanosecond precision in a form that parse_record accepts.
std::string format_record(Time t) { return format(t, 'T', Fraction::fewest, "Z"); }

Time parse_record(std::string_view text) {
  auto r = read(text, kRecord);
  if (r.fault != Fault::none) throw Error(Error::Kind::invalid, fault_text(r.fault));
  return r.time;
}

std::string format_store(Time t) { return format(t, ' ', Fraction::fewest, "+00:00"); }

// Differs from format_store only in the separator; parse_store accepts both.
std::string format_store_t(Time t) { return format(t, 'T', Fraction::fewest, "+00:00"); }

std::optional<Time> parse_store(std::string_view text) { return read_optional(text, kStore); }

std::string format_whole_seconds(Time t) { return format(t, 'T', Fraction::none, "Z"); }

std::string format_micros(Time t) { return format(t, 'T', Fraction::micros, "Z"); }

// Tolerant of long fractions and leap seconds, but unlike parse_store it insists on a zone.
std::optional<Time> parse_memory(std::string_view text) { return read_optional(text, kMemory); }

}  // namespace tr_core::time
