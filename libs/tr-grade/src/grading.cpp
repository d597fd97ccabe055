// Grading one tool call, and the trust rule it applies.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_grade/classify.hpp"
#include "tr_grade/grade.hpp"

namespace tr_grade::grade {

namespace fs = std::filesystem;

namespace {

// Trust lapses once the last approval is 30 days old.
constexpr std::int64_t kLongestAgeSeconds = 30 * 24 * 60 * 60 - 1;

// The least number of approvals a grade needs. Grades other than G2 and G3 get 0, which an
// unsigned count always meets; G4 and above never get this far, because TrustRecord::trusted turns
// them away first.
std::uint32_t threshold(Grade g) {
  switch (g) {
    case Grade::G2:
      return 3;
    case Grade::G3:
      return 5;
    default:
      return 0;
  }
}

[[noreturn]] void bad_record(std::string_view why) {
  throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("invalid trust record: {}", why));
}

// Reads a required counter and throws through bad_record when it is absent or out of range. The
// sign is tested before the unsigned read, so -1 cannot wrap into a large count; 4294967295
// passes, while 4294967296 and 3.0 are refused.
std::uint32_t count(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) bad_record(fmt::format("\"{}\" is missing", key));
  const bool fits = it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
                    it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  if (!fits) bad_record(fmt::format("\"{}\" must be an unsigned 32-bit integer", key));
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

bool TrustRecord::trusted(Grade g, tr_core::time::Time now) const {
  if (g >= Grade::G4) return false;
  if (!last_approved_at) return false;
  tr_core::time::Time last;
  try {
    last = tr_core::time::parse_record(*last_approved_at);
  } catch (const tr_core::Error&) {
    // A time that cannot be parsed counts like a missing one: the answer is no, and the error does
    // not reach the caller.
    return false;
  }
  // A single denial outweighs any number of approvals and the `always` flag, so this stands before
  // both.
  if (denials != 0) return false;
  // Whole seconds, the fraction dropped toward zero; an approval in the future is fresh.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
  // The limit is 2591999 whole seconds. An age of 2591999.9 s is cut to 2591999 and still passes;
  // exactly 30 days, 2592000 s, does not.
  if (age > kLongestAgeSeconds) return false;
  if (approvals >= threshold(g)) return true;
  // `always` replaces the count only up to G2: with one approval, a G2 record that has it passes,
  // while a G3 record still needs five.
  return g <= Grade::G2 && always;
}

void to_json(nlohmann::json& j, const TrustRecord& r) {
  j = nlohmann::json::object();
  j["approvals"] = r.approvals;
  j["denials"] = r.denials;
  j["last_approved_at"] = r.last_approved_at ? nlohmann::json(*r.last_approved_at) : nlohmann::json(nullptr);
  j["always"] = r.always;
}

void from_json(const nlohmann::json& j, TrustRecord& r) {
  if (!j.is_object()) bad_record("not an object");
  // Fields are gathered in a local record and moved over at the end, so a throw halfway leaves `r`
  // as it was. Both counters are required; the other two fields may be absent.
  TrustRecord out;
  out.approvals = count(j, "approvals");
  out.denials = count(j, "denials");
  if (const auto it = j.find("last_approved_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) bad_record("\"last_approved_at\" must be a text or null");
    out.last_approved_at = it->get<std::string>();
  }
  if (const auto it = j.find("always"); it != j.end()) {
    if (!it->is_boolean()) bad_record("\"always\" must be true or false");
    out.always = it->get<bool>();
  }
  r = std::move(out);
}

Judgement grade(std::string_view tool, const nlohmann::json& input, const fs::path& folder, Mode mode,
                const TrustMap& trust, const fs::path& home, const fs::path& own_home) {
  const classify::Action act = classify::action(tool, input, folder, home);
  auto rated = classify::classify(act, classify::Places{folder, home, own_home});
  Judgement j;
  // A refusal returns before the mode is looked at, so even Mode::yolo cannot allow it.
  if (auto* refusal = std::get_if<classify::Refusal>(&rated)) {
    j.signature = "denied";
    j.reason = std::move(refusal->message);
    j.approvals = 0;
    j.verdict = Verdict::deny;
    j.grade = Grade::G5;
    j.would = Verdict::deny;
    return j;
  }
  classify::Rating& r = std::get<classify::Rating>(rated);
  bool trusted = false;
  if (const auto it = trust.find(r.signature); it != trust.end()) {
    trusted = it->second.trusted(r.grade);
    j.approvals = it->second.approvals;
  }
  const auto allow_if = [](bool yes) { return yes ? Verdict::allow : Verdict::ask; };
  const auto balanced = [&] {
    if (r.grade <= Grade::G1) return Verdict::allow;
    if (r.grade == Grade::G2) return allow_if(trusted);
    return Verdict::ask;
  };
  // `would` holds the balanced verdict whatever the mode is. In shadow mode a G1 call gets the
  // verdict ask, with allow in `would`.
  j.would = balanced();
  switch (mode) {
    case Mode::shadow:
      j.verdict = Verdict::ask;
      break;
    case Mode::careful:
      j.verdict = allow_if(r.grade == Grade::G0);
      break;
    case Mode::balanced:
      j.verdict = j.would;
      break;
    case Mode::autonomous:
      j.verdict = allow_if(r.grade <= Grade::G2 || (r.grade == Grade::G3 && trusted));
      break;
    case Mode::yolo:
      j.verdict = Verdict::allow;
      break;
  }
  // Moved out only now, because the trust lookup above needs the signature.
  j.signature = std::move(r.signature);
  j.reason = std::move(r.reason);
  j.grade = r.grade;
  return j;
}

}  // namespace tr_grade::grade
