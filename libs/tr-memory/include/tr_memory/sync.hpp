#pragma once
// What a team memory sync run reports.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tr_memory::sync {

struct Report {
  std::uint64_t listed = 0;
  std::uint64_t downloaded = 0;
  std::uint64_t new_episodes = 0;
  std::uint64_t known = 0;
  std::optional<std::string> bootstrapped;
  std::vector<std::string> pushed;
  std::uint64_t queued = 0;
  std::optional<std::string> snapshot;
  std::vector<std::string> offline;

  // One line: the counts, then the optional parts joined with "; ".
  std::string summary() const;
};

// Bytes that are valid UTF-8 become text; others become absent.
std::vector<std::pair<std::string, std::optional<std::string>>> text_or_none(
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs);

}  // namespace tr_memory::sync
