// RFC 3339 times in records.
#include <fmt/format.h>

#include "tr_core/base/json.hpp"

namespace tr_core::json {

namespace chr = std::chrono;

// Writes UTC with a fraction of 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
// 1'500'000'000 ns after the epoch gives 1970-01-01T00:00:01.500Z.
std::string format_time(Time t) {
  // Rounds down, not towards zero, so that t - day is not negative before 1970: -1 ns falls on
  // 1969-12-31 at 23:59:59.999999999.
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss<chr::nanoseconds> hms{t - day};
  const auto ns = hms.subseconds().count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (ns != 0) {
    // Coarsest unit first, since a multiple of 1'000'000 also passes the test for 1'000.
    if (ns % 1'000'000 == 0)
      out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      out += fmt::format(".{:06}", ns / 1'000);
    else
      out += fmt::format(".{:09}", ns);
  }
  out.push_back('Z');
  return out;
}

namespace {

// A cursor whose reading methods throw at the end of the text, so parse_time needs no length
// checks of its own.
class TimeText {
 public:
  explicit TimeText(std::string_view s) : s_(s) {}

  int digits(std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = next();
      if (c < '0' || c > '9') throw ReadError("input contains invalid characters");
      v = v * 10 + (c - '0');
    }
    return v;
  }
  void expect(char want) {
    if (next() != want) throw ReadError("input contains invalid characters");
  }
  char next() {
    if (i_ >= s_.size()) throw ReadError("premature end of input");
    return s_[i_++];
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Gives '\0' at the end instead of throwing, which lets the optional fraction be tested for.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Time parse_time(std::string_view text) {
  TimeText in(text);
  const int year = in.digits(4);
  in.expect('-');
  const int month = in.digits(2);
  in.expect('-');
  const int day = in.digits(2);
  const char sep = in.next();
  if (sep != 'T' && sep != 't' && sep != ' ') throw ReadError("input contains invalid characters");
  const int hour = in.digits(2);
  in.expect(':');
  const int minute = in.digits(2);
  in.expect(':');
  const int second = in.digits(2);
  std::int64_t nanos = 0;
  if (in.peek() == '.') {
    in.next();
    int count = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
      // A tenth digit is refused, not rounded away.
      if (++count > 9) throw ReadError("input contains invalid characters");
      nanos = nanos * 10 + (in.next() - '0');
    }
    if (count == 0) throw in.at_end() ? ReadError("premature end of input") : ReadError("input contains invalid characters");
    // Scales the digits read to nanoseconds: ".25" reads as 25 and takes seven more tens to become
    // 250'000'000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  int offset_minutes = 0;
  const char zone = in.next();
  if (zone == '+' || zone == '-') {
    const int oh = in.digits(2);
    in.expect(':');
    const int om = in.digits(2);
    if (oh > 23 || om > 59) throw ReadError("input is out of range");
    // Minutes east of UTC: "+05:30" gives 330, which the sum below subtracts.
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    throw ReadError("input contains invalid characters");
  }
  if (!in.at_end()) throw ReadError("trailing input");

  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // Second 60 passes for leap seconds and carries over in the sum: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) throw ReadError("input is out of range");
  // Times outside what a nanosecond count of 64 bits holds (about 1677 to 2262).
  const auto days = chr::sys_days{ymd}.time_since_epoch().count();
  // The bounds leave room for the time of day and an offset of up to 23:59, so the sum below
  // cannot overflow: 106'749 days plus almost two stays under the limit of about 106'751.99.
  if (days < -106'750 || days > 106'749) throw ReadError("input is out of range");
  const auto t = chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
                 chr::nanoseconds{nanos} - chr::minutes{offset_minutes};
  return chr::time_point_cast<chr::nanoseconds>(t);
}

}  // namespace tr_core::json
