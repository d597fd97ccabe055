// The replica on a store of 10,000 tasks, beside copying the store's SQLite
// file and beside Automerge doing the same work on the same rows: export,
// save, load, the file's size, the bytes and rounds of a first sync, and the
// bytes of a sync after 100 edits, both sides keeping their sync states from
// the first sync. A plain program that prints a table.
//
//   replica_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "task_store.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/store.hpp"
#include "tr_replica/crdt.hpp"
#include "tr_replica/replica.hpp"
#include "tr_test.hpp"
#include "tr_webtest/test_run.hpp"

namespace fs = std::filesystem;
using namespace tr_core;
using Clock = std::chrono::steady_clock;

namespace {

// Gives milliseconds with their fraction, so 1,500 microseconds come out as 1.5. The clock is
// steady, so a change of the system time does not skew a measurement.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The price of one sync() call: bytes adds up the messages of both directions, and rounds includes
// the last, silent round. Two replicas with nothing to exchange cost 0 bytes and 1 round.
struct SyncCost {
  std::size_t bytes = 0;
  int rounds = 0;
};

// Syncs until neither side has anything to say, with each side's state of the other kept for the next sync.
SyncCost sync(tr_replica::Replica& a, tr_replica::Replica& b, tr_replica::crdt::SyncState& sa,
              tr_replica::crdt::SyncState& sb) {
  SyncCost cost;
  // sa belongs to a and sb to b, in this call and in later ones. b takes a's message before it
  // makes its own, so its reply can go out in the same round. The bound turns an exchange that
  // does not end into an exception.
  for (int round = 1; round <= 200; ++round) {
    auto ma = a.sync_message(sa);
    if (ma) {
      cost.bytes += ma->size();
      b.receive_sync_message(sb, *ma);
    }
    auto mb = b.sync_message(sb);
    if (mb) {
      cost.bytes += mb->size();
      a.receive_sync_message(sa, *mb);
    }
    // Both must be silent in the same round, as a message from b may give a something new to say
    // in the next one.
    if (!ma && !mb) {
      cost.rounds = round;
      return cost;
    }
  }
  throw std::runtime_error("sync did not settle");
}

// The document's tables as the Automerge script takes them.
nlohmann::json rows_of(const tr_replica::crdt::Document& doc) {
  // Nests table, key and column, with a pair of kind and value at the bottom, such as ["int", 15].
  // Each synced table must already be in the document as a map, so an export has to come first.
  nlohmann::json tables = nlohmann::json::object();
  for (const auto& t : tr_replica::SYNCED_TABLES) {
    auto table = doc.get(tr_replica::crdt::kRoot, t.name);
    auto& out = tables[std::string(t.name)] = nlohmann::json::object();
    for (const auto& key : doc.keys(*table->map())) {
      auto row = *doc.get(*table->map(), key)->map();
      auto& cols = out[key] = nlohmann::json::object();
      for (const auto& c : doc.keys(row)) {
        auto v = doc.get(row, c);
        const auto& s = *v->scalar();
        // The kind travels with the value because a bare JSON number does not name the scalar type
        // it came from. A null and any kind not tested here are written as null.
        if (const auto* i = std::get_if<std::int64_t>(&s))
          cols[c] = {"int", *i};
        else if (const auto* d = std::get_if<double>(&s))
          cols[c] = {"f64", *d};
        else if (const auto* x = std::get_if<std::string>(&s))
          cols[c] = {"str", *x};
        else
          cols[c] = {"null", nullptr};
      }
    }
  }
  return tables;
}

}  // namespace

int main() {
  // The schema the executable's entry hands over: the replica copies the test runs too.
  tr_core::store::add_schema_steps(tr_webtest::add_schema);
  try {
    tr_test::use_test_model();
    tr_test::TempDir home, other, copy;
    auto store = store::Store::open(home.path() / "tallowreach.db");
    bench::fill_ten_thousand_tasks(store);
    const auto db_bytes = fs::file_size(home.path() / "tallowreach.db");
    auto t0 = Clock::now();
    fs::copy_file(home.path() / "tallowreach.db", copy.path() / "tallowreach.db");
    const double copy_ms = ms_since(t0);

    const auto path = home.path() / "sync" / "replica.automerge";
    auto a = tr_replica::Replica::open(path);
    t0 = Clock::now();
    a.export_store(store);
    const double export_ms = ms_since(t0);
    t0 = Clock::now();
    a.save();
    const double save_ms = ms_since(t0);
    const auto file_bytes = fs::file_size(path);
    t0 = Clock::now();
    // Reads the file that save() has just written, so it must follow the save. The time is taken
    // while loaded still lives, which keeps its destruction out of the figure.
    auto loaded = tr_replica::Replica::open(path);
    const double load_ms = ms_since(t0);

    auto b = tr_replica::Replica::open(other.path() / "replica.automerge");
    tr_replica::crdt::SyncState sa, sb;
    auto first = sync(a, b, sa, sb);
    // Taken before the edits, because the script gets the original rows and the edits apart.
    auto dump = rows_of(a.document());

    store.connection().exec(
        "UPDATE tasks SET title = title || ' (edited)' WHERE rowid IN (SELECT rowid FROM tasks ORDER BY rowid LIMIT "
        "100)");
    nlohmann::json edits = nlohmann::json::array();
    {
      // Finds the same 100 rows as the update, since both order by rowid, and reads their titles
      // after the change.
      SQLite::Statement st(store.connection(), "SELECT id, title FROM tasks ORDER BY rowid LIMIT 100");
      while (st.executeStep())
        edits.push_back(
            nlohmann::json::array({"tasks", st.getColumn(0).getString(), "title", st.getColumn(1).getString()}));
    }
    // The edits are only in the store until this second export brings them into a; without it the
    // next sync would have no edits to carry.
    a.export_store(store);
    auto edited = sync(a, b, sa, sb);

    nlohmann::json am;
    const fs::path am_dir = tr_test::source_dir() / "third_party/automerge";
    if (fs::exists(am_dir / "node_modules/@automerge/automerge/package.json")) {
      const auto rows_file = copy.path() / "rows.json";
      // The unnamed stream closes at the end of this statement, so the file is complete before
      // node starts.
      std::ofstream(rows_file) << nlohmann::json{{"tables", dump}, {"edits", edits}}.dump();
      tr_test::RunOptions o;
      o.timeout_secs = 600;
      auto r = tr_test::run({"/usr/bin/node", (tr_test::source_dir() / "bench/replica_automerge.mjs").string(),
                             am_dir.string(), rows_file.string()},
                            o);
      if (r.status == 0)
        am = nlohmann::json::parse(r.out);
      else
        std::fprintf(stderr, "automerge: %s\n", r.err.c_str());
    }
    // Without the package, or after a script that failed, am is still null; contains() is false
    // for it and the column shows a dash.
    auto amv = [&](const char* k) { return am.contains(k) ? am[k].dump() : std::string("-"); };

    std::printf("10,000 tasks in 100 goals; the store file is %zu bytes\n\n", static_cast<std::size_t>(db_bytes));
    std::printf("| measure | replica | Automerge | copying the SQLite file |\n|---|---|---|---|\n");
    std::printf("| export (ms) | %.1f | - | - |\n", export_ms);
    std::printf("| save (ms) | %.1f | %s | %.1f |\n", save_ms, amv("save_ms").c_str(), copy_ms);
    std::printf("| load (ms) | %.1f | %s | - |\n", load_ms, amv("load_ms").c_str());
    std::printf("| file (bytes) | %zu | %s | %zu |\n", static_cast<std::size_t>(file_bytes), amv("file_bytes").c_str(),
                static_cast<std::size_t>(db_bytes));
    std::printf("| first sync (bytes) | %zu | %s | %zu |\n", first.bytes, amv("first_sync_bytes").c_str(),
                static_cast<std::size_t>(db_bytes));
    std::printf("| first sync (rounds) | %d | %s | - |\n", first.rounds, amv("first_sync_rounds").c_str());
    std::printf("| sync after 100 edits (bytes) | %zu | %s | %zu |\n", edited.bytes, amv("edit_sync_bytes").c_str(),
                static_cast<std::size_t>(db_bytes));
    std::printf("| sync after 100 edits (rounds) | %d | %s | - |\n", edited.rounds, amv("edit_sync_rounds").c_str());
    (void)loaded;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replica_bench: %s\n", e.what());
    return 1;
  }
}
