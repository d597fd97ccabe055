#pragma once
// Taking received log entries into a log, as a teammate's are taken in.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "tr_core/base/parallel.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_team {

// Appends the received entries of the log's team with a new id and a valid signature, each
// after its parents; entries whose parents never come are dropped. Returns how many.
inline std::size_t merge_received(log::Log& log, const std::vector<log::Entry>& received) {
  std::unordered_set<std::string> known;
  for (const auto& e : log.entries) known.insert(e.id);
  std::vector<char> valid(received.size(), 0);
  tr_core::parallel::for_each(received.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      valid[i] = received[i].team == log.team && !known.contains(received[i].id) && received[i].verify() ? 1 : 0;
  });
  std::vector<const log::Entry*> waiting;
  for (std::size_t i = 0; i < received.size(); ++i)
    if (valid[i] != 0) waiting.push_back(&received[i]);
  std::size_t added = 0;
  while (!waiting.empty()) {
    std::vector<const log::Entry*> still;
    for (const log::Entry* e : waiting) {
      if (known.contains(e->id)) continue;
      if (!std::all_of(e->after.begin(), e->after.end(), [&](const std::string& a) { return known.contains(a); })) {
        still.push_back(e);
        continue;
      }
      known.insert(e->id);
      log.entries.push_back(*e);
      ++added;
    }
    if (still.size() == waiting.size()) break;
    waiting = std::move(still);
  }
  return added;
}

}  // namespace tr_team
