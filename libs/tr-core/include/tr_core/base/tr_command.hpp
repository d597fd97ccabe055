#pragma once
// How another program starts the command-line tool, and that start written for a shell.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tr_core {

// The desktop's executable is the command-line tool only when "tr" is its first argument;
// the link named "tr" is the tool by itself.
struct TrCommand {
  std::filesystem::path exe;
  bool tr_switch = false;

  // The switch is added unless the file is named "tr" (any letter case).
  static TrCommand of(std::filesystem::path exe);
  // Written exactly as given.
  static TrCommand as_given(std::filesystem::path exe) { return TrCommand{std::move(exe), false}; }
  // The start behind a program entry that runs the tool as `command` with `args`: the
  // entry carries the switch when its first argument is "tr"; an entry without arguments
  // is read by the name of its file.
  static TrCommand of_entry(std::string_view command, const std::vector<std::string>& args);
};

// The executable quoted for a shell ('…' with ' written as '\''), then " tr" with the switch.
std::string shell_prefix(const TrCommand& tr);

}  // namespace tr_core
