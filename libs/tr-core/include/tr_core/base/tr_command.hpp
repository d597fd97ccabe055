#pragma once
// How another program starts the command-line tool. The desktop's executable is the tool
// only when "tr" is its first argument.
#include <filesystem>
#include <string>
#include <utility>

namespace tr_core {

struct TrCommand {
  std::filesystem::path exe;
  bool tr_switch = false;

  // The switch is added unless the file is named "tr" (any letter case).
  static TrCommand of(std::filesystem::path exe);
  // Written exactly as given.
  static TrCommand as_given(std::filesystem::path exe) { return TrCommand{std::move(exe), false}; }
};

// The executable quoted for a shell ('…' with ' written as '\''), then " tr" with the switch.
std::string shell_prefix(const TrCommand& tr);

}  // namespace tr_core
