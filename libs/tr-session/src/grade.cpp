/*
 * Translates permission modes and grades to and from their text, and checks that a write stays in
 * the session's folder. parse_mode compares against the output of name, so the two directions
 * cannot drift apart.
 */
#include "tr_session/grade.hpp"

#include <fmt/format.h>

#include "paths.hpp"
#include "tr_core/base/error.hpp"

namespace tr_session::grade {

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

Mode parse_mode(std::string_view text) {
  // The match is exact: "yolo" parses, "Yolo" throws. A new mode has to be added to this list as
  // well as to name, or its own name will not parse.
  for (Mode m : {Mode::shadow, Mode::careful, Mode::balanced, Mode::autonomous, Mode::yolo}) {
    if (text == name(m)) return m;
  }
  throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("invalid Mode: {}", text));
}

std::string_view name(Grade g) {
  // Indexed by the enumerator's value, so the order here must follow the declaration of Grade.
  static constexpr std::string_view names[] = {"G0", "G1", "G2", "G3", "G4", "G5"};
  return names[static_cast<std::size_t>(g)];
}

Judgement Store::judge(std::string_view, std::string_view, const std::filesystem::path&, std::string_view,
                       const nlohmann::json&, Mode) {
  Judgement j;
  j.reason = "grading is not part of this build yet";
  return j;
}

void Store::answered(std::string_view, std::string_view, chat::Decision) {}

void Store::dropped(std::string_view, std::string_view) {}

// Returns the reason for a refusal; an empty optional means there is no objection.
std::optional<std::string> refuse_write(const std::filesystem::path& path, const std::filesystem::path& folder, Mode) {
  if (path.empty()) return "no path";
  if (!paths::lies_inside(path, folder)) return fmt::format("{} is outside this session's folder", path.string());
  return std::nullopt;
}

Store Store::open(const std::filesystem::path& data_folder) {
  Store s;
  s.folder_ = data_folder;
  return s;
}

}  // namespace tr_session::grade
