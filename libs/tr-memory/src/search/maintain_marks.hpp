#pragma once
// The upkeep marks that maintain::run writes into "episode_meta", as the search reads them.
#include <optional>
#include <string>
#include <unordered_map>

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::maintain {

// The upkeep marks of one learning: the learning it duplicates, and why it is stale.
struct Marks {
  std::optional<std::string> dup_of;
  std::optional<std::string> stale;
};

// The marks of every learning that has a row in "episode_meta", by uuid.
std::unordered_map<std::string, Marks> meta(const ledger::Ledger& ledger);

}  // namespace tr_memory::maintain
