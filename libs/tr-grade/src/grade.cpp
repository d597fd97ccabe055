/*
 * Gives modes, grades, verdicts and answers their written names, and reads a mode back by
 * comparing text with those same names. A value outside its enum falls back to shadow, ask or
 * deny; grades have no such fallback.
 */
#include "tr_grade/grade.hpp"

#include <fmt/format.h>

#include "tr_core/base/error.hpp"

namespace tr_grade::grade {

std::string_view name(Mode m) {
  switch (m) {
    case Mode::shadow:
      return "shadow";
    case Mode::careful:
      return "careful";
    case Mode::balanced:
      return "balanced";
    case Mode::autonomous:
      return "autonomous";
    case Mode::yolo:
      return "yolo";
  }
  return "shadow";
}

// The match is exact, including letter case. A new mode must join this list, or its name is
// refused with an error.
Mode parse_mode(std::string_view text) {
  for (Mode m : {Mode::shadow, Mode::careful, Mode::balanced, Mode::autonomous, Mode::yolo}) {
    if (text == name(m)) return m;
  }
  throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("invalid Mode: {}", text));
}

// Indexes by the enum's value, so the grades must run from 0 to 5 in this order.
std::string_view name(Grade g) {
  static constexpr std::string_view names[] = {"G0", "G1", "G2", "G3", "G4", "G5"};
  return names[static_cast<std::size_t>(g)];
}

std::string_view name(Verdict v) {
  switch (v) {
    case Verdict::allow:
      return "allow";
    case Verdict::ask:
      return "ask";
    case Verdict::deny:
      return "deny";
  }
  return "ask";
}

std::string_view name(Answer a) {
  switch (a) {
    case Answer::allow:
      return "allow";
    case Answer::allow_always:
      return "allow_always";
    case Answer::deny:
      return "deny";
  }
  return "deny";
}

}  // namespace tr_grade::grade
