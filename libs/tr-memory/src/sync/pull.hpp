#pragma once
// Teammates' team learnings coming in: their new batches, and on first contact the
// newest snapshot.
#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_memory::sync::pull {

// Fills listed, downloaded, new_episodes, known and bootstrap. Fails at the first
// failure; what was taken in before it stays.
void pull(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker, Report& report);

}  // namespace tr_memory::sync::pull
