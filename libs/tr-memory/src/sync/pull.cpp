/*
 * Lists the remote objects once and uses that listing twice: first to find the newest snapshot,
 * then to collect batches by other authors that the ledger has not seen. Bootstrapping comes
 * before the second pass, so that pass asks a ledger that already holds the snapshot's effects.
 */
#include "sync/pull.hpp"

#include <string>
#include <vector>

#include "tr_core/base/text.hpp"
#include "tr_memory/sync/snapshot.hpp"

namespace tr_memory::sync::pull {

void pull(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker, Report& report) {
  if (!settings.team_id) throw tr_core::Error("TR_TEAM_ID is not set");
  const std::string prefix = team_prefix(*settings.team_id);
  const auto listed = worker.list();
  report.listed = listed.size();

  const worker::RemoteObject* newest = nullptr;
  for (const auto& object : listed) {
    const auto parts = parse_key(prefix, object.key);
    if (!parts || parts->kind != "snapshots") continue;
    // With equal times the object listed later wins. The pointer refers into `listed`, which must
    // stay unchanged while it is used.
    if (!newest || object.last_modified >= newest->last_modified) newest = &object;
  }
  if (newest) {
    ledger.set_meta("newest_snapshot_at", newest->last_modified);
    if (!ledger.has_seen_anything() && !ledger.is_seen(newest->key))
      snapshot::bootstrap(ledger, worker, newest->key, report);
  }

  std::vector<std::string> fetch;
  for (const auto& object : listed) {
    const auto parts = parse_key(prefix, object.key);
    if (!parts || parts->kind != "episodes" || parts->author == settings.user_id) continue;
    bool seen = false;
    try {
      seen = ledger.is_seen(object.key);
    } catch (const std::exception&) {  // fetched again: taking it in twice stores nothing twice
    }
    if (!seen) fetch.push_back(object.key);
  }
  if (fetch.empty()) return;

  for (auto& entry : worker.get_bytes(fetch)) {
    if (entry.error) throw *entry.error;
    if (!tr_core::text::valid_utf8(*entry.bytes)) throw tr_core::Error(entry.key + " is not UTF-8 text");
    const auto parts = parse_key(prefix, entry.key);
    take_in(ledger, decode(*entry.bytes, parts->author), report);
    // Marked only after its learnings are stored: a failure in between means the batch is fetched
    // again, not lost.
    ledger.mark_seen(entry.key);
    ++report.downloaded;
  }
}

}  // namespace tr_memory::sync::pull
