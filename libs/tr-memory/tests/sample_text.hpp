#pragma once
// Text the memory tests feed in: transcript lines in the form Claude Code writes,
// and a secret of a known form.
#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace tr_test {

// A transcript line of `type` ("user", "assistant") whose message holds `content`, with its newline.
inline std::string transcript_line(const std::string& type, nlohmann::json content) {
  return nlohmann::json{{"type", type}, {"message", {{"role", type}, {"content", std::move(content)}}}}.dump() + "\n";
}

// A typed prompt's transcript line, without a newline.
inline std::string prompt_line(const std::string& text) {
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// The items one to a line, each with its newline, as a transcript file holds them.
inline std::string joined_lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& l : items) out += l + "\n";
  return out;
}

// A GitHub token's form. Put together here so that no whole token stands in the source.
inline std::string github_token() { return "ghp_" + std::string(30, 'a'); }

}  // namespace tr_test
