#include "tr_memory/share.hpp"

namespace tr_memory::share {

std::unordered_set<std::string> dropped_episodes(learnlog::States states) {
  std::unordered_set<std::string> out;
  for (auto& [id, state] : states) {
    if (!state.superseded_by && !state.retired) continue;
    if (const auto* e = state.learning().episode()) out.insert(e->uuid);
  }
  return out;
}

}  // namespace tr_memory::share
