/*
 * Offers small helpers around learnings and how often they were used: an index from uuid to log
 * state, use counts over a set of uuids, list orders, and the writing of use rows. Apart from
 * record_uses, which adds rows to the ledger, they work only on the values passed in.
 */
#include "tr_memory/knowledge.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tr_core/base/db.hpp"
#include "tr_core/base/time.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::knowledge {

// The pointers lead into the given map, so the result may be used only while that map lives and is
// not changed. States of research have no episode and are skipped.
std::unordered_map<std::string, const learnlog::State*> states_by_uuid(const learnlog::States& states) {
  std::unordered_map<std::string, const learnlog::State*> out;
  for (const auto& [id, state] : states)
    if (const auto* e = state.learning().episode()) out[e->uuid] = &state;
  return out;
}

std::size_t used_count(const UseCounts& counts, const std::unordered_set<std::string>& uuids) {
  std::size_t n = 0;
  // A set holds a uuid at most once, so this adds 0 or 1 and the size of the count plays no part.
  for (const auto& [uuid, count] : counts) n += uuids.count(uuid);
  return n;
}

std::uint64_t use_total(const UseCounts& counts, const std::unordered_set<std::string>& uuids) {
  std::uint64_t total = 0;
  for (const auto& [uuid, count] : counts)
    if (uuids.contains(uuid)) total += count;
  return total;
}

void sort_by_uses(std::vector<std::pair<Episode, std::string>>& items, const UseCounts& counts) {
  auto uses = [&](const Episode& e) -> std::optional<std::uint64_t> {
    auto it = counts.find(e.uuid);
    if (it == counts.end()) return std::nullopt;
    return it->second;
  };
  // A learning listed with count 0 still comes before one that is not listed at all. Full ties
  // keep their earlier order.
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
    auto ua = uses(a.first), ub = uses(b.first);
    if (ua != ub) return ua > ub;  // none compares below every count
    return a.first.created_at > b.first.created_at;
  });
}

void sort_research(std::vector<std::pair<research::Research, std::vector<float>>>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first.created_at > b.first.created_at; });
}

void sort_log_entries(std::vector<std::pair<std::string, nlohmann::json>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

void record_uses(ledger::Ledger& ledger, std::span<const std::string> uuids, std::string_view via) {
  // Nothing is prepared or written for an empty list.
  if (uuids.empty()) return;
  const std::string at = tr_core::time::format_whole_seconds(tr_core::time::now());
  tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "INSERT INTO episode_uses (uuid, via, at) VALUES (?1, ?2, ?3)");
    for (const std::string& uuid : uuids) {
      // SQLite refuses new bindings on a statement that has been stepped, so it is reset before
      // each row.
      st.reset();
      tr_core::db::bind_all(st, uuid, via, at);
      st.exec();
    }
  });
}

}  // namespace tr_memory::knowledge
