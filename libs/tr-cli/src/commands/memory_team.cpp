/*
 * Returns the snapshot message and the team lines of the status as text, with the settings' values
 * put in unchanged, and leaves the printing to the caller.
 */
#include "commands/memory_team.hpp"

#include <fmt/format.h>

#include "tr_memory/ledger.hpp"
#include "tr_memory/sync/snapshot.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_cli::memory {

std::string write_snapshot(const tr_memory::config::Config& settings) {
  // The ledger and the client are held for this one call, and an error from either step goes to
  // the caller.
  auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  const auto client = tr_memory::sync::worker::Worker::make(settings);
  return fmt::format("Wrote {}\n", tr_memory::sync::snapshot::write(settings, ledger, client));
}

std::string user_line(const tr_memory::config::Config& settings) {
  return fmt::format("User:      {}  Team: {}\n", settings.user_id, settings.team_id.value_or("(none)"));
}

std::string sync_line(const tr_memory::config::Config& settings) {
  if (settings.team_id && settings.worker_url && settings.token)
    return fmt::format("Sync:      {}\n", *settings.worker_url);
  return "Sync:      off (set TR_TEAM_ID, TR_MEMORY_WORKER_URL, TR_MEMORY_TOKEN)\n";
}

}  // namespace tr_cli::memory
