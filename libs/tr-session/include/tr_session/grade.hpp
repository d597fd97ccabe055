#pragma once
// Permission grading: the modes, and the store the manager keeps the current mode in.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tr_session::grade {

enum class Mode : std::uint8_t { shadow, careful, balanced, autonomous, yolo };

std::string_view name(Mode m);
// Exactly the lower-case names; fails with "invalid Mode: {}".
Mode parse_mode(std::string_view text);

// The grading store of the data folder. It keeps the mode that later tool calls are
// graded under; grading itself is not part of this build yet.
class Store {
 public:
  static Store open(const std::filesystem::path& data_folder);
  Mode mode() const { return mode_; }
  void set_mode(Mode m) { mode_ = m; }

 private:
  std::filesystem::path folder_;
  Mode mode_ = Mode::shadow;
};

}  // namespace tr_session::grade
