#pragma once
// Team snapshots: every team learning a device knows, with the batches it covers.
#include <string>
#include <vector>

#include "tr_memory/config.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/worker.hpp"

namespace tr_memory::sync::snapshot {

struct Header {
  int version = 1;
  std::string team;
  std::string author;
  std::string created_at;
  std::vector<std::string> covers;  // batch keys already taken in, in key order
};

// The first line of a snapshot: {"snapshot": Header}.
struct HeaderLine {
  Header snapshot;
};

// The header line, then every team learning by created_at and uuid. Learnings that look
// like they hold a secret are held back as in a batch. Fails with "TR_TEAM_ID is not set".
std::string build(const config::Config& settings, ledger::Ledger& ledger);

// Builds and uploads a snapshot, then records it ("own_snapshot_at", seen); its key.
std::string write(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker);

// Writes a snapshot when the ledger holds team learnings and the last snapshot (seen in
// a listing or written here) is TR_MEMORY_SNAPSHOT_DAYS old or older.
void maybe_write(const config::Config& settings, ledger::Ledger& ledger, const worker::Worker& worker, Report& report);

// Takes in one snapshot: its learnings as pulled ones, its covered batches and itself seen.
void bootstrap(ledger::Ledger& ledger, const worker::Worker& worker, const std::string& key, Report& report);

// Reads a header line; fails with "bad snapshot header" and the reader's error.
HeaderLine read_header(std::string_view line);
std::string write_header(const HeaderLine& line);

}  // namespace tr_memory::sync::snapshot
