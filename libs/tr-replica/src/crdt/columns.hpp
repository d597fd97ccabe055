#pragma once
// Changes in columns, as documents and sync messages carry them: each field of
// the change format in a column of its own, run-length or delta coded, each
// column deflated. Every change comes back byte for byte, so its hash stays.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec.hpp"
#include "tr_replica/crdt.hpp"

namespace tr_replica::crdt::columns {

// Writes the encoded changes, each with its hash; a change depends only on
// those before it or outside the list.
void write(codec::Writer& w, const std::vector<std::span<const std::uint8_t>>& changes,
           const std::vector<Hash>& hashes);

struct Changes {
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<Hash> hashes;
};

// Reads the rest of `r` as `write` wrote it: at most `most` changes and `max`
// bytes of them, and no more than the inflate ratio allows for the bytes read
// (any size up to the inflate floor). Fails with tr_core::Error.
Changes read(codec::Reader& r, std::size_t most, std::size_t max);

}  // namespace tr_replica::crdt::columns
