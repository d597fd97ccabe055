#pragma once
// Changes in columns, as documents and sync messages carry them: each field of
// the change format in a column of its own, run-length or delta coded, each
// column deflated. Every change comes back byte for byte, so its hash stays.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec.hpp"
#include "tr_replica/crdt.hpp"

namespace tr_replica::crdt::columns {

// What the columns take from one change wherever it stands in a list: kept for a large change, so that writing it
// again (into the file, into a sync message) does not read it again.
struct Piece;
using PieceRef = std::shared_ptr<const Piece>;

// Changes of at least this many bytes get a piece.
inline constexpr std::size_t kPieceFrom = std::size_t{16} << 10;

// Writes the encoded changes, each with its hash; a change depends only on
// those before it or outside the list. `pieces`, when given, has a slot per
// change: a filled one stands for reading the change, an empty one is filled
// when the change is large enough.
void write(codec::Writer& w, const std::vector<std::span<const std::uint8_t>>& changes, const std::vector<Hash>& hashes,
           std::vector<PieceRef>* pieces = nullptr);

struct Changes {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<Hash> hashes;
  // A piece for each large change as the columns gave it, for writing it again.
  std::vector<PieceRef> pieces;
};

// Reads the rest of `r` as `write` wrote it: at most `most` changes and `max`
// bytes of them, and no more than the inflate ratio allows for the bytes read
// (any size up to the inflate floor). Fails with tr_core::Error.
Changes read(codec::Reader& r, std::size_t most, std::size_t max);

}  // namespace tr_replica::crdt::columns
