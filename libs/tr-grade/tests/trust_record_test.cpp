/*
 * Checks which grades a trust record lets through at a fixed moment, and how a record is turned
 * into JSON and back. Most records are dated backwards from kNow, and trusted() is then asked
 * about each of the six grades, so a case can give its result as a string of digits. The JSON
 * tests cover the exact text written, the keys that may be left out and the values that are
 * refused.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_grade/grade.hpp"

namespace tr_grade::grade {
namespace {

using namespace std::chrono_literals;
using tr_core::time::Time;

// A fixed moment rather than the clock, so the cases at the edge of 30 days give the same result
// on every run.
const Time kNow = tr_core::time::parse_record("2026-03-01T12:00:00Z");

// A negative ago puts the approval after kNow. The record takes denials second and always last,
// the reverse of the order of the parameters here.
TrustRecord approved(std::chrono::nanoseconds ago, std::uint32_t approvals, bool always = false,
                     std::uint32_t denials = 0) {
  return TrustRecord{approvals, denials, tr_core::time::format_record(kNow - ago), always};
}

// "012345": the grades the record lets through.
std::string passes(const TrustRecord& r) {
  std::string out;
  for (Grade g : {Grade::G0, Grade::G1, Grade::G2, Grade::G3, Grade::G4, Grade::G5}) {
    if (r.trusted(g, kNow)) out += static_cast<char>('0' + static_cast<int>(g));
  }
  return out;
}

// With a valid recent time, grades 0 and 1 pass even at zero approvals. Grade 2 needs three
// approvals, or always with two, and grade 3 needs five: four with always still gives "012". One
// denial, or a time that is missing or unreadable, blocks every grade. The limit is 30 × 86,400 =
// 2,592,000 seconds, and an approval exactly that old no longer counts.
TEST(TrustRecord, GradesEachRecordLetsThrough) {
  const struct {
    const char* what;
    TrustRecord record;
    const char* grades;
  } cases[] = {
      {"new record", TrustRecord{}, ""},
      {"no approvals, an hour old", approved(1h, 0), "01"},
      {"two approvals", approved(1h, 2), "01"},
      {"two approvals and always", approved(1h, 2, true), "012"},
      {"three approvals", approved(1h, 3), "012"},
      {"four approvals and always", approved(1h, 4, true), "012"},
      {"five approvals", approved(1h, 5), "0123"},
      {"ten approvals, one denial", approved(1h, 10, true, 1), ""},
      {"always without a last approval", TrustRecord{9, 0, std::nullopt, true}, ""},
      {"a last approval that does not parse", TrustRecord{9, 0, "yesterday", true}, ""},
      {"a last approval a day ahead", approved(-24h, 5), "0123"},
      {"just under 30 days", approved(2'591'999s + 900ms, 5, true), "0123"},
      {"30 days", approved(2'592'000s, 5, true), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(c.record), c.grades) << c.what;
}

TEST(TrustRecord, ReadsTheLastApprovalWithAnOffset) {
  // 13:00 at +02:00 is 11:00 UTC, an hour before now.
  const TrustRecord r{3, 0, "2026-03-01T13:00:00+02:00", false};
  EXPECT_TRUE(r.trusted(Grade::G2, kNow));
  // The approval is already an hour old at kNow, so adding 30 days less an hour makes it exactly
  // 30 days old, which is too old. One second earlier it still counts.
  EXPECT_FALSE(r.trusted(Grade::G2, kNow + 2'592'000s - 1h));
  EXPECT_TRUE(r.trusted(Grade::G2, kNow + 2'592'000s - 1h - 1s));
}

// The keys come out in alphabetical order because nlohmann::json sorts them. The time is kept as
// the text it was, with its fraction and offset.
TEST(TrustRecord, JsonHoldsTheFourKeys) {
  const nlohmann::json fresh = TrustRecord{};
  EXPECT_EQ(fresh.dump(), R"({"always":false,"approvals":0,"denials":0,"last_approved_at":null})");
  const TrustRecord r{3, 1, "2026-03-01T12:00:00.250+00:00", true};
  const nlohmann::json j = r;
  EXPECT_EQ(j.dump(),
            R"({"always":true,"approvals":3,"denials":1,"last_approved_at":"2026-03-01T12:00:00.250+00:00"})");
  const auto back = j.get<TrustRecord>();
  EXPECT_EQ(back.approvals, 3u);
  EXPECT_EQ(back.denials, 1u);
  EXPECT_EQ(back.last_approved_at, r.last_approved_at);
  EXPECT_TRUE(back.always);
}

// 4294967295 is the largest 32-bit count and must survive reading. Unknown keys are ignored, and a
// null last approval reads the same as a missing one.
TEST(TrustRecord, ReadingFillsTheOptionalKeys) {
  const auto r = nlohmann::json::parse(R"({"approvals":4294967295,"denials":0,"extra":[1]})").get<TrustRecord>();
  EXPECT_EQ(r.approvals, 4294967295u);
  EXPECT_EQ(r.last_approved_at, std::nullopt);
  EXPECT_FALSE(r.always);
  EXPECT_EQ(nlohmann::json::parse(R"({"approvals":1,"denials":2,"last_approved_at":null})")
                .get<TrustRecord>()
                .last_approved_at,
            std::nullopt);
}

// Both counts are required and must be whole numbers that fit 32 bits: 2.0 is refused for its type
// and 4294967296 for being one too large. Unlike last_approved_at, always may not be null. The
// texts are all valid JSON, so the error comes from the conversion.
TEST(TrustRecord, ReadingRefusesBadValues) {
  const char* bad[] = {
      R"([])",
      R"({"denials":0})",
      R"({"approvals":0})",
      R"({"approvals":-1,"denials":0})",
      R"({"approvals":1.5,"denials":0})",
      R"({"approvals":2.0,"denials":0})",
      R"({"approvals":4294967296,"denials":0})",
      R"({"approvals":"3","denials":0})",
      R"({"approvals":0,"denials":0,"always":null})",
      R"({"approvals":0,"denials":0,"always":1})",
      R"({"approvals":0,"denials":0,"last_approved_at":5})",
  };
  for (const char* text : bad) {
    EXPECT_THROW(nlohmann::json::parse(text).get<TrustRecord>(), tr_core::Error) << text;
  }
}

}  // namespace
}  // namespace tr_grade::grade
