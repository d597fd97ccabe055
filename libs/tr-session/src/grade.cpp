#include "tr_session/grade.hpp"

#include <fmt/format.h>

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
  for (Mode m : {Mode::shadow, Mode::careful, Mode::balanced, Mode::autonomous, Mode::yolo}) {
    if (text == name(m)) return m;
  }
  throw tr_core::Error(tr_core::Error::Kind::invalid, fmt::format("invalid Mode: {}", text));
}

Store Store::open(const std::filesystem::path& data_folder) {
  Store s;
  s.folder_ = data_folder;
  return s;
}

}  // namespace tr_session::grade
