/*
 * Keeps the vectors of one embedder in memory for the whole process and refreshes them on each
 * call. stored_vectors compares the file, the embedder and the deletion count with the kept state,
 * then lets only_added check the rows. If rows were merely added, read_rows appends those after
 * the last rowid; otherwise a new state is read in full and takes the old one's place. One mutex
 * is held through all of this.
 */
#include "vector_block.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "tr_core/base/db.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::search {

namespace {

struct Kept {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string embedder;
  // Every row of the table by its rowid, of any embedder: its uuid.
  std::unordered_map<std::int64_t, std::string> rows;
  // Highest rowid read so far, of any embedder; the next refresh reads on from here.
  std::int64_t last = 0;
  std::int64_t deletions = 0;
  std::shared_ptr<VectorBlock> block;
};

// Guards `kept` and the growing of its block.
std::mutex kept_lock;
Kept kept;

void append(VectorBlock& block, std::string_view uuid, const SQLite::Column& vec) {
  block.row_of.emplace(std::string(uuid), block.uuids.size());
  block.uuids.emplace_back(uuid);
  const auto n = static_cast<std::size_t>(vec.getBytes()) / sizeof(float);
  const std::size_t at = block.floats.size();
  // `starts` holds one more entry than there are vectors: lengths 3 and 2 give 0, 3, 5.
  block.floats.resize(at + n);
  // Copied bytewise, since a blob need not be aligned for floats; SQLite returns a null pointer
  // for an empty one.
  if (n != 0) std::memcpy(block.floats.data() + at, vec.getBlob(), n * sizeof(float));
  block.starts.push_back(block.floats.size());
}

// Reads the rows after `after` into the kept state, those of the embedder into `block`.
void read_rows(const ledger::Ledger& ledger, Kept& k, VectorBlock& block, std::int64_t after) {
  auto st = tr_core::db::prepare(ledger.db(),
                                 "SELECT rowid, uuid, embedder, vec FROM vectors WHERE rowid > ?1 ORDER BY rowid");
  st.bind(1, static_cast<std::int64_t>(after));
  while (st.executeStep()) {
    const std::int64_t rowid = st.getColumn(0).getInt64();
    auto uuid_column = st.getColumn(1);
    const std::string_view uuid(uuid_column.getText(), static_cast<std::size_t>(uuid_column.getBytes()));
    // Rows of other embedders are noted too, because only_added compares against the whole table.
    k.rows.emplace(rowid, std::string(uuid));
    k.last = std::max(k.last, rowid);
    auto embedder = st.getColumn(2);
    if (!embedder.isNull() &&
        std::string_view(embedder.getText(), static_cast<std::size_t>(embedder.getBytes())) == k.embedder)
      append(block, uuid, st.getColumn(3));
  }
}

std::int64_t deletions(const ledger::Ledger& ledger) {
  auto st = tr_core::db::prepare(ledger.db(), "SELECT n FROM vector_deletions");
  // -1 stands for a table without a row.
  return st.executeStep() ? st.getColumn(0).getInt64() : -1;
}

// Whether the table holds the kept rows and no others but those after the last one. A
// row's content only changes by a deletion (counted) or a replacement (a new rowid).
bool only_added(const ledger::Ledger& ledger, const Kept& k) {
  auto st = tr_core::db::prepare(ledger.db(), "SELECT rowid, uuid FROM vectors");
  std::size_t same = 0;
  while (st.executeStep()) {
    const std::int64_t rowid = st.getColumn(0).getInt64();
    const auto it = k.rows.find(rowid);
    if (it == k.rows.end()) {
      // With rows 1, 2 and 4 kept, a row 5 is an addition, but a row 3 means the table changed
      // below the last rowid.
      if (rowid <= k.last) return false;
      continue;
    }
    auto uuid = st.getColumn(1);
    if (it->second != std::string_view(uuid.getText(), static_cast<std::size_t>(uuid.getBytes()))) return false;
    ++same;
  }
  // A smaller count means that a kept row is gone.
  return same == k.rows.size();
}

}  // namespace

std::shared_ptr<const VectorBlock> stored_vectors(const ledger::Ledger& ledger, std::string_view embedder) {
  struct stat st {};
  const std::string file = ledger.db().getFilename();
  // A database without a file has no identity to recognise it by, so its block is read on each
  // call and not kept.
  const bool on_disk = !file.empty() && ::stat(file.c_str(), &st) == 0;
  return tr_core::db::guard([&] {
    const std::lock_guard hold(kept_lock);
    const std::int64_t deleted = deletions(ledger);
    const bool same_key = on_disk && kept.block && kept.dev == st.st_dev && kept.ino == st.st_ino &&
                          kept.embedder == embedder && kept.deletions == deleted;
    if (same_key && only_added(ledger, kept)) {
      // A block still in use by a caller is copied before it grows.
      if (kept.block.use_count() > 1) kept.block = std::make_shared<VectorBlock>(*kept.block);
      read_rows(ledger, kept, *kept.block, kept.last);
      return std::shared_ptr<const VectorBlock>(kept.block);
    }
    // Built apart from `kept`, so an error while reading leaves the kept state as it was.
    Kept fresh;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.embedder = std::string(embedder);
    fresh.deletions = deleted;
    fresh.block = std::make_shared<VectorBlock>();
    read_rows(ledger, fresh, *fresh.block, std::numeric_limits<std::int64_t>::min());
    std::shared_ptr<const VectorBlock> out = fresh.block;
    if (on_disk) {
      kept = std::move(fresh);
    } else {
      kept = Kept{};
    }
    return out;
  });
}

}  // namespace tr_memory::search
