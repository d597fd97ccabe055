#include "tr_core/base/time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "tr_core/base/error.hpp"

using tr_core::time::Time;

namespace {

Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// The record form's time, or its error text.
std::variant<Time, std::string> record(std::string_view text) {
  try {
    return tr_core::time::parse_record(text);
  } catch (const tr_core::Error& e) {
    return e.message();
  }
}

}  // namespace

TEST(Time, MemoryForms) {
  using namespace std::chrono;
  const struct {
    Time t;
    const char* seconds;
    const char* micros;
  } cases[] = {
      {at(2026, 3, 1, 9, 30, 0), "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.000000Z"},
      {at(2026, 3, 1, 9, 30, 0, nanoseconds{123456789}), "2026-03-01T09:30:00Z", "2026-03-01T09:30:00.123456Z"},
      {at(1969, 12, 31, 23, 59, 59, milliseconds{250}), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.250000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tr_core::time::format_whole_seconds(c.t), c.seconds);
    EXPECT_EQ(tr_core::time::format_micros(c.t), c.micros);
  }
}

// The three forms share one reader; each keeps the rules its files were written with.
TEST(Time, EachFormKeepsItsOwnReadingRules) {
  using namespace std::chrono;
  const Time base = at(2025, 3, 4, 5, 6, 7);
  const std::optional<Time> none;
  const struct {
    const char* text;
    std::variant<Time, std::string> record;
    std::optional<Time> store;
    std::optional<Time> memory;
  } cases[] = {
      {"2025-03-04 05:06:07.5z", base + milliseconds{500}, base + milliseconds{500}, base + milliseconds{500}},
      {"2025-03-04T06:06:07+01:00", base, base, base},
      // Only the store takes a time without a zone, or a short offset.
      {"2025-03-04T05:06:07", std::string("premature end of input"), base, none},
      {"2025-03-04T06:06:07+0100", std::string("input contains invalid characters"), base, none},
      {"2025-03-04T06:06:07+01", std::string("premature end of input"), base, none},
      // Only the memory takes more than nine fraction digits, dropping the rest.
      {"2025-03-04T05:06:07.1234567891Z", std::string("input contains invalid characters"), none,
       base + nanoseconds{123456789}},
      // A leap second runs into the next minute, except in the memory.
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0), at(2017, 1, 1, 0, 0, 0),
       at(2016, 12, 31, 23, 59, 59, nanoseconds{999999999})},
      {"2025-03-04T05:06:07.Z", std::string("input contains invalid characters"), none, none},
      {"2025-03-04T05:06:07+24:00", std::string("input is out of range"), none, none},
      {"2025-02-29T05:06:07Z", std::string("input is out of range"), none, none},
      {"2025-03-04T05:06:07Z ", std::string("trailing input"), none, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(c.text), c.record) << c.text;
    EXPECT_EQ(tr_core::time::parse_store(c.text), c.store) << c.text;
    EXPECT_EQ(tr_core::time::parse_memory(c.text), c.memory) << c.text;
  }
}

TEST(Time, RecordErrorsAreInvalidInput) {
  try {
    tr_core::time::parse_record("2025-03-04");
    FAIL() << "no error";
  } catch (const tr_core::Error& e) {
    EXPECT_EQ(e.kind(), tr_core::Error::Kind::invalid);
  }
}
