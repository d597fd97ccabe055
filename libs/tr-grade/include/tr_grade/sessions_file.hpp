#pragma once
// "sessions.json" in the data folder: the desktop's tabs and settings. The session manager
// writes it, keeping the file it replaces as "sessions.json.bak"; the permission hook reads
// the mode from it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tr_grade::sessions_file {

struct Read {
  std::optional<std::string> text;  // the first of the file and its backup that was taken
  bool damaged = false;             // the file is there but could not be read or was not taken
};

// The text of "sessions.json" in `data_folder` when `take` accepts it, else the text of
// "sessions.json.bak" when `take` accepts that.
Read read(const std::filesystem::path& data_folder, const std::function<bool(std::string_view)>& take);

}  // namespace tr_grade::sessions_file
