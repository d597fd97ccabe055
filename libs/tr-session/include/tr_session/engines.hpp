#pragma once
// A row of the engine table (the coding agents besides Claude Code) and the
// PATH resolver that finds agent programs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/json.hpp"

namespace tr_session::engines {

struct Engine {
  std::string id;
  std::string label;
  std::vector<std::string> acp;  // the Agent Client Protocol server's command line
  std::vector<std::string> pty;  // the engine's terminal program
  std::optional<std::string> instructions;
  friend bool operator==(const Engine&, const Engine&) = default;
};

nlohmann::json to_json(const Engine& e);
Engine engine_from_json(const nlohmann::json& v);
// The same reader for a value inside a larger record ("id", "label", "acp" required).
void decode(const tr_core::json::Node& n, Engine& out);

// An executable regular file named `name` in the first folder of `path` (a PATH value)
// that holds one; a name with a "/" is taken as a path of its own.
std::optional<std::filesystem::path> resolve(std::string_view name, std::string_view path);

}  // namespace tr_session::engines
