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

// An entry of the page's engine list.
struct EngineView {
  std::string id;
  std::string label;
  bool installed = false;
  friend bool operator==(const EngineView&, const EngineView&) = default;
};
nlohmann::json to_json(const EngineView& v);

// The five built-in rows, in the page's order; built afresh on every call.
std::vector<Engine> builtin();
// The built-in rows with the user's rows replacing those of the same id in place, new ids
// appended.
std::vector<Engine> all(const std::vector<Engine>& user);
std::optional<Engine> find(const std::vector<Engine>& user, std::string_view id);
// Claude Code first, then every merged row; installed when its first `acp` element resolves.
std::vector<EngineView> views(const std::vector<Engine>& user, std::string_view path);

// A regular file (links followed) with any execute bit set.
bool executable_file(const std::filesystem::path& path);
// The first folder of `path` (a PATH value) holding an executable `name`.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path);

// An executable regular file named `name` in the first folder of `path` (a PATH value)
// that holds one; a name with a "/" is taken as a path of its own.
std::optional<std::filesystem::path> resolve(std::string_view name, std::string_view path);

}  // namespace tr_session::engines
