#pragma once
// Team learnings leaving the device: batches in the outbox, and their upload.
#include <optional>
#include <string>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_memory::sync::push {

// The learnings without a secret in their full text, in order. Each one held back is
// logged by uuid and kind of secret and raises the meta counter "shares_refused".
std::vector<Episode> withhold_secrets(std::vector<Episode> episodes, const config::Config& settings,
                                      ledger::Ledger& ledger);

// Puts the local team learnings that are in no batch (secrets held back) into a new
// batch: its bytes in the outbox file, then its record in the ledger. The batch's key;
// none when there was nothing to batch.
std::optional<std::string> batch_new(const config::Config& settings, ledger::Ledger& ledger);

// Uploads the waiting batches, oldest first, adding each key the service gave to
// `report.pushed`. Fails at the first batch that fails; it and the later ones wait.
void push_pending(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker, Report& report);

}  // namespace tr_memory::sync::push
