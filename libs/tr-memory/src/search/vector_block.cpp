#include "search/vector_block.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tr_core/base/db.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/ledger.hpp"

namespace tr_memory::search {

namespace {

struct Kept {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string embedder;
  // Every row of the table by its rowid, of any embedder: its uuid.
  std::unordered_map<std::int64_t, std::string> rows;
  std::int64_t last = 0;
  std::int64_t deletions = 0;
  std::shared_ptr<VectorBlock> block;
  // The changes counted when the block was last brought up to date, and when every
  // learning was last found to have a vector in it.
  std::optional<ledger::IndexStamp> current_at;
  std::optional<ledger::IndexStamp> indexed_at;
};

std::mutex kept_lock;
Kept kept;

void append(VectorBlock& block, std::string_view uuid, const SQLite::Column& vec) {
  block.row_of.emplace(std::string(uuid), block.uuids.size());
  block.uuids.emplace_back(uuid);
  const auto n = static_cast<std::size_t>(vec.getBytes()) / sizeof(float);
  const std::size_t at = block.floats.size();
  block.floats.resize(at + n);
  if (n != 0) std::memcpy(block.floats.data() + at, vec.getBlob(), n * sizeof(float));
  block.starts.push_back(block.floats.size());
  double squares = 0.0;
  for (const float x : block.at(block.uuids.size() - 1)) squares += static_cast<double>(x) * static_cast<double>(x);
  // Far above the rounding of the sum and of the conversion.
  block.lengths.push_back(static_cast<float>(std::sqrt(squares) * (1.0 + 1e-6)));
}

// Groups the rows that make up a whole group and are not grouped yet.
void regroup(VectorBlock& block) {
  constexpr std::size_t n = VectorBlock::kGroup;
  for (std::size_t g = block.grouped_at.size(); (g + 1) * n <= block.uuids.size(); ++g) {
    const std::size_t length = block.at(g * n).size();
    bool even = true;
    for (std::size_t k = 1; k < n; ++k) even = even && block.at(g * n + k).size() == length;
    if (!even) {
      block.grouped_at.push_back(VectorBlock::kUneven);
      continue;
    }
    const std::size_t at = block.grouped.size();
    block.grouped_at.push_back(at);
    block.grouped.resize(at + length * n);
    for (std::size_t k = 0; k < n; ++k) {
      const auto row = block.at(g * n + k);
      for (std::size_t i = 0; i < length; ++i) block.grouped[at + i * n + k] = row[i];
    }
  }
}

// The eight sums of q[i] * row[i] of a group, each added in the order of i from -0.0,
// as tr_core::embed::cosine adds them.
__attribute__((target_clones("avx2", "default"))) void group_sums(const float* q, const float* group,
                                                                  std::size_t length, float* out) {
  typedef float Lanes __attribute__((vector_size(32)));
  static_assert(sizeof(Lanes) == VectorBlock::kGroup * sizeof(float));
  Lanes sum = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  for (std::size_t i = 0; i < length; ++i) {
    Lanes x;
    std::memcpy(&x, group + i * VectorBlock::kGroup, sizeof x);
    const float qi = q[i];
    const Lanes qs = {qi, qi, qi, qi, qi, qi, qi, qi};
    sum += qs * x;
  }
  std::memcpy(out, &sum, sizeof sum);
}

// The sums of four groups of one length at once, each as group_sums adds it: four chains of additions
// keep the processor busy where one waits for each addition before the next.
constexpr std::size_t kAtOnce = 4;
__attribute__((target_clones("avx2", "default"))) void group_sums_4(const float* q,
                                                                    const std::array<const float*, kAtOnce>& groups,
                                                                    std::size_t length, float* out) {
  typedef float Lanes __attribute__((vector_size(32)));
  static_assert(sizeof(Lanes) == VectorBlock::kGroup * sizeof(float));
  const Lanes zero = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};
  Lanes s0 = zero, s1 = zero, s2 = zero, s3 = zero;
  for (std::size_t i = 0; i < length; ++i) {
    Lanes x0, x1, x2, x3;
    std::memcpy(&x0, groups[0] + i * VectorBlock::kGroup, sizeof x0);
    std::memcpy(&x1, groups[1] + i * VectorBlock::kGroup, sizeof x1);
    std::memcpy(&x2, groups[2] + i * VectorBlock::kGroup, sizeof x2);
    std::memcpy(&x3, groups[3] + i * VectorBlock::kGroup, sizeof x3);
    const float qi = q[i];
    const Lanes qs = {qi, qi, qi, qi, qi, qi, qi, qi};
    s0 += qs * x0;
    s1 += qs * x1;
    s2 += qs * x2;
    s3 += qs * x3;
  }
  std::memcpy(out, &s0, sizeof s0);
  std::memcpy(out + VectorBlock::kGroup, &s1, sizeof s1);
  std::memcpy(out + 2 * VectorBlock::kGroup, &s2, sizeof s2);
  std::memcpy(out + 3 * VectorBlock::kGroup, &s3, sizeof s3);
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
      if (rowid <= k.last) return false;
      continue;
    }
    auto uuid = st.getColumn(1);
    if (it->second != std::string_view(uuid.getText(), static_cast<std::size_t>(uuid.getBytes()))) return false;
    ++same;
  }
  return same == k.rows.size();
}

}  // namespace

std::shared_ptr<const VectorBlock> stored_vectors(const ledger::Ledger& ledger, std::string_view embedder) {
  struct stat st {};
  const std::string file = ledger.db().getFilename();
  const bool on_disk = !file.empty() && ::stat(file.c_str(), &st) == 0;
  return tr_core::db::guard([&] {
    const std::lock_guard hold(kept_lock);
    // Read before the rows: a change made while they are read counts after it.
    const std::optional<ledger::IndexStamp> stamp = ledger.index_stamp();
    const bool same_file =
        on_disk && kept.block && kept.dev == st.st_dev && kept.ino == st.st_ino && kept.embedder == embedder;
    if (same_file && stamp && kept.current_at == stamp) {
      // Grouped once it is used again (a process that searches once would not gain),
      // and only while no caller holds it.
      if (kept.block.use_count() == 1) regroup(*kept.block);
      return std::shared_ptr<const VectorBlock>(kept.block);
    }
    const std::int64_t deleted = deletions(ledger);
    const bool same_key = on_disk && kept.block && kept.dev == st.st_dev && kept.ino == st.st_ino &&
                          kept.embedder == embedder && kept.deletions == deleted;
    if (same_key && only_added(ledger, kept)) {
      // A block still in use by a caller is copied before it grows.
      if (kept.block.use_count() > 1) kept.block = std::make_shared<VectorBlock>(*kept.block);
      read_rows(ledger, kept, *kept.block, kept.last);
      regroup(*kept.block);
      kept.current_at = stamp;
      return std::shared_ptr<const VectorBlock>(kept.block);
    }
    Kept fresh;
    fresh.dev = st.st_dev;
    fresh.ino = st.st_ino;
    fresh.embedder = std::string(embedder);
    fresh.deletions = deleted;
    fresh.block = std::make_shared<VectorBlock>();
    read_rows(ledger, fresh, *fresh.block, std::numeric_limits<std::int64_t>::min());
    std::shared_ptr<const VectorBlock> out = fresh.block;
    if (on_disk) {
      fresh.current_at = stamp;
      kept = std::move(fresh);
    } else {
      kept = Kept{};
    }
    return out;
  });
}

std::vector<float> similarities(const VectorBlock& block, std::span<const float> query) {
  constexpr std::size_t n = VectorBlock::kGroup;
  const std::size_t rows = block.uuids.size();
  std::vector<float> out(rows);
  // Whether group g is grouped, of `length`, and summed whole: a longer row is summed as far as the query
  // goes, as cosine does.
  const auto whole = [&](std::size_t g, std::size_t length) {
    return block.grouped_at[g] != VectorBlock::kUneven && block.at(g * n).size() == length && length <= query.size();
  };
  for (std::size_t g = 0; g < block.grouped_at.size(); ++g) {
    const std::size_t length = block.at(g * n).size();
    bool four = g + kAtOnce <= block.grouped_at.size();
    for (std::size_t k = 0; four && k < kAtOnce; ++k) four = whole(g + k, length);
    if (four) {
      std::array<const float*, kAtOnce> groups{};
      for (std::size_t k = 0; k < kAtOnce; ++k) groups[k] = block.grouped.data() + block.grouped_at[g + k];
      group_sums_4(query.data(), groups, length, out.data() + g * n);
      g += kAtOnce - 1;
      continue;
    }
    if (!whole(g, length)) {
      for (std::size_t k = 0; k < n; ++k) out[g * n + k] = tr_core::embed::cosine(query, block.at(g * n + k));
      continue;
    }
    group_sums(query.data(), block.grouped.data() + block.grouped_at[g], length, out.data() + g * n);
  }
  std::vector<std::span<const float>> rest;
  for (std::size_t r = block.grouped_at.size() * n; r < rows; ++r) rest.push_back(block.at(r));
  const std::vector<float> sums = tr_core::embed::cosines(query, rest);
  std::copy(sums.begin(), sums.end(), out.begin() + static_cast<std::ptrdiff_t>(block.grouped_at.size() * n));
  return out;
}

bool has_unindexed(const ledger::Ledger& ledger, const VectorBlock& block) {
  return tr_core::db::guard([&] {
    const std::lock_guard hold(kept_lock);
    const std::optional<ledger::IndexStamp> stamp = ledger.index_stamp();
    // The kept block, current as of now, was found complete as of now.
    const bool kept_block = kept.block.get() == &block && stamp && kept.current_at == stamp;
    if (kept_block && kept.indexed_at == stamp) return false;
    std::unordered_set<std::string_view> indexed;
    indexed.reserve(block.uuids.size());
    for (const auto& uuid : block.uuids) indexed.insert(uuid);
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid FROM episodes");
    while (st.executeStep()) {
      if (!indexed.contains(std::string_view(st.getColumn(0).getText()))) return true;
    }
    if (kept_block) kept.indexed_at = stamp;
    return false;
  });
}

}  // namespace tr_memory::search
