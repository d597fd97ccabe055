#pragma once
// What the hooks leave behind: the grade log's lines as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace hook_test {

// Nothing when the file is missing; a line that is not JSON fails the test.
inline std::vector<nlohmann::json> grade_log(const std::filesystem::path& data_folder) {
  std::vector<nlohmann::json> lines;
  const auto file = data_folder / "grades.jsonl";
  if (!std::filesystem::exists(file)) return lines;
  std::istringstream in(tr_test::read_file(file));
  for (std::string line; std::getline(in, line);) {
    auto value = tr_core::json::try_parse(line);
    EXPECT_TRUE(value && value->is_object()) << line;
    if (value) lines.push_back(*value);
  }
  return lines;
}

using tr_test::memory_log_messages;

}  // namespace hook_test
