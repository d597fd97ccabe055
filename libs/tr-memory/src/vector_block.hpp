#pragma once
// The stored vectors of one embedder, kept for the life of the process and brought
// up to date from the ledger's changed rows, so that a long-lived process does not
// read them all again for every search.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::search {

// The vectors in the ledger's row order, as `Ledger::each_vector` gives them.
struct VectorBlock {
  std::vector<std::string> uuids;
  std::vector<float> floats;
  std::vector<std::size_t> starts{0};

  std::span<const float> at(std::size_t i) const {
    return std::span<const float>(floats).subspan(starts[i], starts[i + 1] - starts[i]);
  }
};

// The block of the ledger's file and the embedder, up to date with the ledger as it
// is now: rows added since the last call are read alone, and any other change (a
// row deleted or replaced, another file or embedder) reads the block afresh. Safe to
// call from many threads; a block handed out never changes.
std::shared_ptr<const VectorBlock> stored_vectors(const ledger::Ledger& ledger, std::string_view embedder);

}  // namespace tr_memory::search
