/*
 * Converts engine descriptions to and from JSON and finds the program an engine runs. Decoding
 * goes through a checked field list, while resolve turns a bare program name into a path by
 * walking a colon-separated search path that the caller passes in.
 */
#include "tr_session/engines.hpp"

#include <sys/stat.h>

#include <array>

namespace tr_session::engines {

namespace json = tr_core::json;

nlohmann::json to_json(const Engine& e) {
  nlohmann::json instructions = e.instructions ? nlohmann::json(*e.instructions) : nlohmann::json(nullptr);
  return {{"id", e.id}, {"label", e.label}, {"acp", e.acp}, {"pty", e.pty}, {"instructions", instructions}};
}

void decode(const json::Node& n, Engine& out) {
  static constexpr std::array<std::string_view, 5> names = {"id", "label", "acp", "pty", "instructions"};
  json::Fields f(n, "Engine", names);
  out.id = f.required<std::string>("id");
  out.label = f.required<std::string>("label");
  out.acp = f.required<std::vector<std::string>>("acp");
  // A missing pty becomes an empty list, so an engine without a terminal program and one with an
  // empty list look the same afterwards.
  out.pty = f.optional<std::vector<std::string>>("pty").value_or(std::vector<std::string>{});
  out.instructions = f.optional<std::string>("instructions");
}

Engine engine_from_json(const nlohmann::json& v) {
  Engine e;
  decode(json::Node(v), e);
  return e;
}

namespace {

// A regular file (after following links) with any execute bit set.
bool executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

std::optional<std::filesystem::path> resolve(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash or backslash is taken as a path and tested as it stands, without trying
  // the search path.
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    std::string p(name);
    if (executable_file(p)) return p;
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view dir = path.substr(start, end - start);
    // An empty entry names no folder: the current folder is never searched.
    if (!dir.empty()) {
      std::string candidate = (std::filesystem::path(dir) / name).string();
      if (executable_file(candidate)) return candidate;
    }
    // Steps past the colon. For "/a::/b" the entries are "/a", an empty one and "/b"; after the
    // last entry start is one more than the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tr_session::engines
