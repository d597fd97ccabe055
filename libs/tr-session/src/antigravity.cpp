#include "tr_session/antigravity.hpp"

#include <array>
#include <system_error>

#include "paths.hpp"

namespace tr_session::antigravity {

namespace fs = std::filesystem;

std::optional<fs::path> transcript_path(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  auto home = paths::user_home();
  if (!home) return std::nullopt;
  constexpr std::array<const char*, 3> kVariants = {"antigravity-cli", "antigravity", "antigravity-ide"};
  auto path_in = [&](const char* variant) {
    return *home / ".gemini" / variant / "brain" / std::string(id) / ".system_generated" / "logs" / "transcript.jsonl";
  };
  for (const char* variant : kVariants) {
    fs::path p = path_in(variant);
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return path_in(kVariants[0]);
}

std::vector<std::string_view> step_body_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto stamp = [](std::string_view line) {
    return line.starts_with("Created At: ") || line.starts_with("Completed At: ");
  };
  std::size_t first = 0;
  while (first < lines.size() && stamp(lines[first])) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  return lines;
}

}  // namespace tr_session::antigravity
