/*
 * Words the result of a sync run as one line and drops file contents that are not text.
 */
#include "tr_memory/sync.hpp"

#include <fmt/format.h>

#include "tr_core/base/text.hpp"

namespace tr_memory::sync {

// The counts always appear; the other parts are added only when there is something to tell, joined
// with "; ". Two offline reasons give two separate "offline:" parts.
std::string Report::summary() const {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("listed {} objects, downloaded {}, {} new episodes ({} already known)", listed,
                              downloaded, new_episodes, known));
  if (bootstrapped) parts.push_back(fmt::format("bootstrapped from {}", *bootstrapped));
  if (!pushed.empty()) parts.push_back(fmt::format("pushed {}", fmt::join(pushed, ", ")));
  if (queued != 0) parts.push_back(fmt::format("{} batch(es) queued for the next attempt", queued));
  if (snapshot) parts.push_back(fmt::format("snapshot {}", *snapshot));
  for (const auto& reason : offline) parts.push_back(fmt::format("offline: {}", reason));
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Content that is not valid UTF-8 becomes nullopt while its name stays in the list, so the number
// and order of pairs are kept.
std::vector<std::pair<std::string, std::optional<std::string>>> text_or_none(
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs) {
  for (auto& [name, bytes] : pairs)
    if (bytes && !tr_core::text::valid_utf8(*bytes)) bytes.reset();
  return pairs;
}

}  // namespace tr_memory::sync
