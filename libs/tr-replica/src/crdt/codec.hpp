#pragma once
// Byte writing and bounds-checked reading for the document's formats.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tr_replica/crdt.hpp"

namespace tr_replica::crdt::codec {

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void uvarint(std::uint64_t v);
  void svarint(std::int64_t v);
  void text(std::string_view s);
  void blob(std::span<const std::uint8_t> b);
  void hash(const Hash& h) { raw(h); }
  void hashes(const std::vector<Hash>& hs);
  // Appends `n` bytes of what is written so far, from `at` on.
  void again(std::size_t at, std::size_t n);
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read fails with tr_core::Error when the bytes run out or are malformed.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint8_t byte();
  std::span<const std::uint8_t> raw(std::size_t n);
  std::uint64_t uvarint();
  std::int64_t svarint();
  // A count of items that each take at least `min_size` bytes: never more
  // than the bytes left could hold, nor more than `most`.
  std::size_t count(std::size_t min_size, std::size_t most);
  std::string text();
  std::vector<std::uint8_t> blob();
  Hash hash();
  std::vector<Hash> hashes();
  std::size_t left() const { return in_.size() - at_; }
  void expect_end() const;

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

// Hashes change hashes by their first bytes, which are already random.
struct HashHasher {
  std::size_t operator()(const Hash& h) const {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The start of the file and of every sync message.
inline constexpr std::uint8_t kDocMagic[4] = {'T', 'R', 'D', 'C'};
inline constexpr std::uint8_t kSyncMagic[4] = {'T', 'R', 'S', 'M'};
// Documents and sync messages of version 1 hold their changes one after
// another and deflate the whole body; version 3 holds them in columns. A
// document of version 4 puts its note and each change's hash and dependencies
// before the columns, so that it can be used without reading them.
inline constexpr std::uint64_t kRowsVersion = 1;
inline constexpr std::uint64_t kFormatVersion = 3;
inline constexpr std::uint64_t kIndexedVersion = 4;

// The most items of each kind that one change, sync message or document holds.
inline constexpr std::size_t kMaxHashes = std::size_t{1} << 16;  // heads, needs, dependencies
inline constexpr std::size_t kMaxHave = 64;
inline constexpr std::size_t kMaxMessageChanges = std::size_t{1} << 20;
inline constexpr std::size_t kMaxDocumentChanges = std::size_t{1} << 26;
inline constexpr std::size_t kMaxActors = std::size_t{1} << 16;
inline constexpr std::size_t kMaxKeys = std::size_t{1} << 20;
inline constexpr std::size_t kMaxOps = std::size_t{1} << 22;
inline constexpr std::size_t kMaxPred = std::size_t{1} << 16;

// Inflated data may be this many times its compressed size, and any size up
// to kInflateFloor, so what it costs stays in step with the bytes that came.
inline constexpr std::size_t kInflateRatio = 64;
inline constexpr std::size_t kInflateFloor = std::size_t{16} << 20;

// zlib's deflate at a level (-1 its default), and its inflate refusing to give more than `max` bytes or
// more than the ratio above allows.
std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> in, int level = -1);
std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> in, std::size_t max);

// The body after a header: a flag byte (0 as is, 1 deflated), then the bytes.
void write_body(Writer& w, std::span<const std::uint8_t> body);
std::vector<std::uint8_t> read_body(Reader& r, std::size_t max);

void write_header(Writer& w, const std::uint8_t (&magic)[4], std::uint64_t version = kRowsVersion);
// Gives the version (kIndexedVersion only when `indexed`); fails with "not a document of this program (bad magic
// number)" or "unsupported format version {}".
std::uint64_t read_header(Reader& r, const std::uint8_t (&magic)[4], std::string_view what, bool indexed = false);

}  // namespace tr_replica::crdt::codec
