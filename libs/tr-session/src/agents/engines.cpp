/*
 * Keeps the table of agent programs and works out which of them can be started on this machine.
 * The built-in rows are overlaid with the user's own rows in all(), and both find() and views() go
 * through that merged list. views() then asks resolve() whether a row's programs exist, either at
 * a given path or in one of the folders of a search path. The rest converts rows to and from JSON.
 * No state is kept between calls, so a changed user list or search path takes effect on the next
 * call.
 */
#include "tr_session/agents/engines.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tr_session::engines {

namespace json = tr_core::json;

nlohmann::json to_json(const Engine& e) {
  // A row without instructions gets an explicit null, so the key is present in the output either
  // way.
  nlohmann::json instructions = e.instructions ? nlohmann::json(*e.instructions) : nlohmann::json(nullptr);
  return {{"id", e.id}, {"label", e.label}, {"acp", e.acp}, {"pty", e.pty}, {"instructions", instructions}};
}

void decode(const json::Node& n, Engine& out) {
  static constexpr std::array<std::string_view, 5> names = {"id", "label", "acp", "pty", "instructions"};
  json::Fields f(n, "Engine", names);
  out.id = f.required<std::string>("id");
  out.label = f.required<std::string>("label");
  out.acp = f.required<std::vector<std::string>>("acp");
  // A missing "pty" becomes an empty list, which views() reads as "no separate program to check".
  out.pty = f.optional<std::vector<std::string>>("pty").value_or(std::vector<std::string>{});
  out.instructions = f.optional<std::string>("instructions");
}

Engine engine_from_json(const nlohmann::json& v) {
  Engine e;
  decode(json::Node(v), e);
  return e;
}

nlohmann::json to_json(const EngineView& v) { return {{"id", v.id}, {"label", v.label}, {"installed", v.installed}}; }

std::vector<Engine> builtin() {
  return {
      {"antigravity", "Antigravity", {"agy", "acp"}, {"agy"}, "AGENTS.md"},
      {"opencode", "OpenCode", {"opencode", "acp"}, {"opencode"}, "AGENTS.md"},
      {"kiro", "Kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat"}, ".kiro/steering"},
      {"codex", "Codex", {"npx", "-y", "@zed-industries/codex-acp"}, {"codex"}, "AGENTS.md"},
      {"grok", "Grok", {"grok", "agent", "stdio"}, {"grok"}, "AGENTS.md"},
  };
}

// A user row replaces the built-in row of the same id as a whole and in its place; fields are not
// merged. A new id goes to the end. A user row "kiro" thus stays third, and of two user rows with
// one id the later wins.
std::vector<Engine> all(const std::vector<Engine>& user) {
  std::vector<Engine> rows = builtin();
  for (const Engine& row : user) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const Engine& r) { return r.id == row.id; });
    if (same != rows.end())
      *same = row;
    else
      rows.push_back(row);
  }
  return rows;
}

std::optional<Engine> find(const std::vector<Engine>& user, std::string_view id) {
  // The merged list is a temporary that lives as long as the loop, so the row can be moved out
  // instead of copied. "claude" is no built-in row and is found only if the user's list has it.
  for (Engine& row : all(user))
    if (row.id == id) return std::move(row);
  return std::nullopt;
}

std::vector<EngineView> views(const std::vector<Engine>& user, std::string_view path) {
  // Claude Code comes first and is reported as installed without a lookup.
  std::vector<EngineView> out{{"claude", "Claude Code", true}};
  for (const Engine& row : all(user))
    // The protocol program may be a runner such as npx: the agent's own program must be there too.
    out.push_back({row.id, row.label,
                   !row.acp.empty() && resolve(row.acp.front(), path).has_value() &&
                       (row.pty.empty() || resolve(row.pty.front(), path).has_value())});
  return out;
}

// Follows symbolic links, so a link to a program counts. One execute bit for owner, group or
// others is enough; folders are refused although they usually carry such bits.
bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path) {
  std::size_t start = 0;
  // With "/a:/b" the entries start at 0 and 3, and the next start, 6, ends the loop. The first
  // folder holding the program wins, so the order of the entries matters.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    // An empty entry names no folder: the current folder is never searched.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  // A name with a separator is taken as a path and checked as it stands; the search path is not
  // consulted, even when the file is missing.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    std::filesystem::path p{std::string(name)};
    if (executable_file(p)) return p;
    return std::nullopt;
  }
  return find_on_path(name, path);
}

}  // namespace tr_session::engines
