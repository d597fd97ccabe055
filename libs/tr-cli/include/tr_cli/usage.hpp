#pragma once
// The options of `tr usage`: where the Claude Code tokens go.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tr_cli::usage {

struct UsageArgs {
  std::optional<std::filesystem::path> project{};  // none: the current directory
  bool all = false;                                // every project
  std::optional<std::string> session{};            // a session id or the start of one
  std::optional<std::int64_t> days{};
  std::uint64_t top = 0;
  bool json = false;
  bool operator==(const UsageArgs&) const = default;
};

}  // namespace tr_cli::usage
