#pragma once
// The stored vectors of one embedder, kept for the life of the process and brought
// up to date from the ledger's changed rows, so that a long-lived process does not
// read them all again for every search.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::search {

// For each row asked about, the other rows whose vectors are near-identical to its
// own, among the first `upto` rows. A vector at a position never changes while its
// block only grows, so the blocks grown from one share it.
struct Twins {
  struct Of {
    std::size_t upto = 0;
    std::vector<std::size_t> rows;
  };
  std::mutex lock;
  std::unordered_map<std::size_t, Of> of;
};

// The vectors in the ledger's row order, as `Ledger::each_vector` gives them.
struct VectorBlock {
  std::vector<std::string> uuids;
  std::vector<float> floats;
  std::vector<std::size_t> starts{0};
  // Each row's Euclidean length or a little more, never less.
  std::vector<float> lengths;
  // The first row of each uuid.
  std::unordered_map<std::string, std::size_t> row_of;
  std::shared_ptr<Twins> twins = std::make_shared<Twins>();
  // The first rows again in groups of eight (a block kept and used again is grouped):
  // a group of rows of one length has its floats place by place, eight at each, from
  // grouped_at[g]; one of several lengths has kUneven there.
  static constexpr std::size_t kGroup = 8;
  static constexpr std::size_t kUneven = static_cast<std::size_t>(-1);
  std::vector<float> grouped;
  std::vector<std::size_t> grouped_at;

  std::span<const float> at(std::size_t i) const {
    return std::span<const float>(floats).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// The block of the ledger's file and the embedder, up to date with the ledger as it
// is now: rows added since the last call are read alone, and any other change (a
// row deleted or replaced, another file or embedder) reads the block afresh. Safe to
// call from many threads; a block handed out never changes.
std::shared_ptr<const VectorBlock> stored_vectors(const ledger::Ledger& ledger, std::string_view embedder);

// tr_core::embed::cosines of the query and every row of the block, in row order, with
// the same bits.
std::vector<float> similarities(const VectorBlock& block, std::span<const float> query);

// Whether a learning of the ledger has no vector in `block`, a block that
// stored_vectors gave: what index_pending would index. Told without reading the
// learnings when nothing changed since the kept block was last found complete.
bool has_unindexed(const ledger::Ledger& ledger, const VectorBlock& block);

}  // namespace tr_memory::search
