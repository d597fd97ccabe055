// The document's byte formats: changes, saved documents' headers and sync messages.
#include "codec.hpp"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "columns.hpp"
#include "tr_core/base/error.hpp"

namespace tr_replica::crdt {

namespace codec {

namespace {
// What a sync message may hold once inflated.
constexpr std::size_t kMaxSyncBodyBytes = std::size_t{256} << 20;
}  // namespace

// Seven bits go into each byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02. A value takes one to ten bytes.
void Writer::uvarint(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::svarint(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  // Zigzag: the sign moves to the lowest bit so that small negative numbers stay short. 3 is
  // written as 6 and -3 as 5.
  uvarint((u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0));
}

// Appends a copy of `n` bytes already written, from offset `at`. Each byte is read by index as it
// is appended, so the range may run into the copy itself: starting at the last byte with `n` 3
// repeats that byte three times.
void Writer::again(std::size_t at, std::size_t n) {
  out_.reserve(out_.size() + n);
  for (std::size_t i = 0; i < n; ++i) out_.push_back(out_[at + i]);
}

void Writer::text(std::string_view s) {
  uvarint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::blob(std::span<const std::uint8_t> b) {
  uvarint(b.size());
  raw(b);
}

void Writer::hashes(const std::vector<Hash>& hs) {
  uvarint(hs.size());
  for (const auto& h : hs) hash(h);
}

std::uint8_t Reader::byte() {
  if (at_ >= in_.size()) tr_core::fail("truncated data");
  return in_[at_++];
}

std::span<const std::uint8_t> Reader::raw(std::size_t n) {
  if (n > left()) tr_core::fail("truncated data");
  auto out = in_.subspan(at_, n);
  at_ += n;
  return out;
}

std::uint64_t Reader::uvarint() {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    std::uint8_t b = byte();
    // The tenth byte has room for bit 63 only. A larger value, or one with the continuation bit
    // set, would not fit 64 bits.
    if (shift == 63 && b > 1) tr_core::fail("integer out of range");
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  tr_core::fail("integer out of range");
}

std::int64_t Reader::svarint() {
  std::uint64_t u = uvarint();
  // Undoes the zigzag: the lowest bit becomes a mask of all zeros or all ones. For 5, 2 is flipped
  // by all ones into -3.
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Reads a count of items that take at least `min_size` bytes each and refuses more than the
// remaining input could hold, so callers can size memory by the result. With 100 bytes left and
// items of 32, at most 3 pass. Dividing avoids the overflow that multiplying the claimed count
// could cause.
std::size_t Reader::count(std::size_t min_size, std::size_t most) {
  std::uint64_t n = uvarint();
  if (min_size == 0) min_size = 1;
  if (n > left() / min_size || n > most) tr_core::fail("count out of range");
  return static_cast<std::size_t>(n);
}

std::string Reader::text() {
  // The `left()` given here is taken before the length itself is read, so it is slightly too high.
  // The exact bound is the check inside `count`, made after the length is consumed.
  auto b = raw(count(1, left()));
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<std::uint8_t> Reader::blob() {
  auto b = raw(count(1, left()));
  return {b.begin(), b.end()};
}

Hash Reader::hash() {
  Hash h{};
  auto b = raw(h.size());
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

std::vector<Hash> Reader::hashes() {
  std::vector<Hash> out(count(sizeof(Hash), kMaxHashes));
  for (auto& h : out) h = hash();
  return out;
}

void Reader::expect_end() const {
  if (left() != 0) tr_core::fail("{} bytes left over", left());
}

std::vector<std::uint8_t> deflate(std::span<const std::uint8_t> in, int level) {
  z_stream z{};
  if (deflateInit(&z, level) != Z_OK) tr_core::fail("compressing failed");
  // With this much room a single call with Z_FINISH completes the stream, so no output loop is
  // needed and any result but Z_STREAM_END is a failure.
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) tr_core::fail("compressing failed");
  return out;
}

std::vector<std::uint8_t> inflate(std::span<const std::uint8_t> in, std::size_t max) {
  // The limit follows the input's size by a fixed ratio, is raised to the floor for small inputs,
  // and never exceeds the caller's `max`. Comparing with `max / kInflateRatio` first keeps the
  // product from overflowing.
  max = std::min(max, std::max(kInflateFloor, in.size() > max / kInflateRatio ? max : in.size() * kInflateRatio));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) tr_core::fail("decompressing failed");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = ::inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      tr_core::fail("compressed data is corrupt");
    }
    const std::size_t got = sizeof chunk - z.avail_out;
    // Checked before the chunk is added, so the output never grows past the limit, whatever the
    // stream expands to.
    if (out.size() + got > max) {
      inflateEnd(&z);
      tr_core::fail("data too large");
    }
    out.insert(out.end(), chunk, chunk + got);
    // Input used up, nothing produced and no end marker: the stream was cut short. A round that
    // did produce output goes on, as zlib may hold more; if it holds none, the next call makes no
    // progress and fails above as corrupt.
    if (rc != Z_STREAM_END && got == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      tr_core::fail("truncated data");
    }
  }
  // Exactly one stream must fill the input. The count is read here because the state is released
  // before any failure is raised.
  const bool trailing = z.avail_in != 0;
  inflateEnd(&z);
  if (trailing) tr_core::fail("bytes left over");
  return out;
}

// A flag byte tells `read_body` which form follows: 0 for the bytes as they are, used below 256
// bytes, and 1 for a deflated stream.
void write_body(Writer& w, std::span<const std::uint8_t> body) {
  if (body.size() < 256) {
    w.byte(0);
    w.raw(body);
    return;
  }
  w.byte(1);
  w.raw(deflate(body));
}

std::vector<std::uint8_t> read_body(Reader& r, std::size_t max) {
  auto flag = r.byte();
  // The body has no length of its own and takes all that is left, so it must come last in its
  // container. `max` bounds only the inflated form; the plain one is already as small as the
  // input.
  auto rest = r.raw(r.left());
  if (flag == 0) return {rest.begin(), rest.end()};
  if (flag == 1) return inflate(rest, max);
  tr_core::fail("unknown compression");
}

void write_header(Writer& w, const std::uint8_t (&magic)[4], std::uint64_t version) {
  w.raw(magic);
  w.uvarint(version);
}

std::uint64_t read_header(Reader& r, const std::uint8_t (&magic)[4], std::string_view what, bool indexed) {
  // Testing the length first gives short input the same message as a wrong magic number instead of
  // a truncation error.
  if (r.left() < 4 || !std::equal(std::begin(magic), std::end(magic), r.raw(4).begin()))
    tr_core::fail("not a {} of this program (bad magic number)", what);
  auto v = r.uvarint();
  // The indexed version passes only for callers that ask for it. The version is returned because
  // the layout after the header depends on it.
  if (v != kRowsVersion && v != kFormatVersion && !(indexed && v == kIndexedVersion))
    tr_core::fail("unsupported format version {}", v);
  return v;
}

}  // namespace codec

using codec::Reader;
using codec::Writer;

namespace {

// These numbers are part of the encoded bytes, and so of each change's hash: renumbering them
// would make existing data read differently. A boolean is its tag alone, with no payload.
enum Tag : std::uint8_t {
  t_null = 0,
  t_int = 1,
  t_uint = 2,
  t_f64 = 3,
  t_false = 4,
  t_true = 5,
  t_str = 6,
  t_bytes = 7
};

void write_scalar(Writer& w, const Scalar& s) {
  struct V {
    Writer& w;
    void operator()(const Null&) const { w.byte(t_null); }
    void operator()(std::int64_t v) const {
      w.byte(t_int);
      w.svarint(v);
    }
    void operator()(std::uint64_t v) const {
      w.byte(t_uint);
      w.uvarint(v);
    }
    void operator()(double v) const {
      w.byte(t_f64);
      std::uint64_t bits = 0;
      // The bit pattern is copied and written lowest byte first, so the bytes do not depend on the
      // machine's byte order and -0.0 keeps its sign.
      std::memcpy(&bits, &v, sizeof bits);
      for (int i = 0; i < 8; ++i) w.byte(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void operator()(bool v) const { w.byte(v ? t_true : t_false); }
    void operator()(const std::string& v) const {
      w.byte(t_str);
      w.text(v);
    }
    void operator()(const Bytes& v) const {
      w.byte(t_bytes);
      w.blob(v.bytes);
    }
  };
  std::visit(V{w}, s);
}

Scalar read_scalar(Reader& r) {
  // The tag keeps the number kinds apart: a signed 5 is stored as bytes 1, 10 and an unsigned 5 as
  // 2, 5, and each comes back as the type it was.
  switch (r.byte()) {
    case t_null:
      return Null{};
    case t_int:
      return r.svarint();
    case t_uint:
      return r.uvarint();
    case t_f64: {
      auto b = r.raw(8);
      std::uint64_t bits = 0;
      for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(b[i]) << (8 * i);
      double v = 0;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    case t_false:
      return false;
    case t_true:
      return true;
    case t_str:
      return r.text();
    case t_bytes:
      return Bytes{r.blob()};
    default:
      tr_core::fail("unknown value kind");
  }
}

// Key bytes the operations of a change may copy: per byte of the change, and a little more.
constexpr std::size_t kKeyCopies = 8;
constexpr std::size_t kKeyCopySlack = std::size_t{1} << 20;

// The actors a change's op ids name, the change's own first.
struct Actors {
  std::vector<ActorId> list;
  // Gives the actor's place in the list, adding it at the end when it is new.
  std::size_t index(const ActorId& a) {
    auto it = std::find(list.begin(), list.end(), a);
    if (it != list.end()) return static_cast<std::size_t>(it - list.begin());
    list.push_back(a);
    return list.size() - 1;
  }
};

}  // namespace

// Works in two passes, because the actor and key tables stand before the operations that refer to
// them by index. Both tables are in order of first use, so equal changes give equal bytes and
// therefore equal hashes.
std::vector<std::uint8_t> encode_change(const Change& c) {
  Actors actors;
  actors.index(c.actor);
  // The keys in the order the operations first name them, and each operation's place in that list.
  std::vector<std::string_view> keys;
  std::vector<std::size_t> op_key;
  op_key.reserve(c.ops.size());
  // The views point into the change's own key strings, which outlive this map. Operations on keys
  // a, b, a give the table a, b and the places 0, 1, 0.
  std::unordered_map<std::string_view, std::size_t> key_index;
  for (const auto& op : c.ops) {
    if (op.obj.counter != 0) actors.index(op.obj.actor);
    for (const auto& p : op.pred) actors.index(p.actor);
    const auto [it, added] = key_index.emplace(op.key, keys.size());
    if (added) keys.push_back(op.key);
    op_key.push_back(it->second);
  }
  Writer w;
  w.uvarint(actors.list.size());
  for (const auto& a : actors.list) w.raw(a);
  w.uvarint(c.seq);
  w.uvarint(c.start_op);
  w.svarint(c.time);
  w.text(c.message);
  w.hashes(c.deps);
  w.uvarint(keys.size());
  for (auto k : keys) w.text(k);
  w.uvarint(c.ops.size());
  auto id = [&](const OpId& o) {
    // The root is written as 0, 0 whatever actor it carries. Every other actor was gathered in the
    // first pass; one added here would be missing from the table already written.
    w.uvarint(o.counter == 0 ? 0 : actors.index(o.actor));
    w.uvarint(o.counter);
  };
  for (std::size_t i = 0; i < c.ops.size(); ++i) {
    const auto& op = c.ops[i];
    w.byte(static_cast<std::uint8_t>(op.action));
    id(op.obj);
    w.uvarint(op_key[i]);
    // Only a put carries a value; a value set on another action is not written and does not come
    // back from decoding.
    if (op.action == Op::Action::put) write_scalar(w, op.value);
    w.uvarint(op.pred.size());
    for (const auto& p : op.pred) id(p);
  }
  return w.take();
}

Change decode_change(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Change c;
  // Each actor takes 16 bytes. The first is the change's author, which is why an empty list is
  // refused.
  std::vector<ActorId> actors(r.count(16, codec::kMaxActors));
  if (actors.empty()) tr_core::fail("change without an actor");
  for (auto& a : actors) {
    auto b = r.raw(16);
    std::copy(b.begin(), b.end(), a.begin());
  }
  c.actor = actors[0];
  c.seq = r.uvarint();
  c.start_op = r.uvarint();
  c.time = r.svarint();
  c.message = r.text();
  c.deps = r.hashes();
  // Dependencies must ascend strictly, without duplicates. The encoder writes them in the order it
  // is given, so its caller has to sort them.
  if (!std::is_sorted(c.deps.begin(), c.deps.end()) || std::adjacent_find(c.deps.begin(), c.deps.end()) != c.deps.end())
    tr_core::fail("change dependencies out of order");
  // Memory follows the bytes rather than the counts they claim.
  std::vector<std::string> keys;
  const std::size_t key_count = r.count(1, codec::kMaxKeys);
  keys.reserve(std::min<std::size_t>(key_count, 1024));
  for (std::size_t i = 0; i < key_count; ++i) keys.push_back(r.text());
  const std::size_t op_count = r.count(4, codec::kMaxOps);
  if (c.seq == 0 || c.start_op == 0) tr_core::fail("change numbered 0");
  // Operation ids count up from `start_op`, so the whole range must fit 64 bits.
  if (c.start_op > std::numeric_limits<std::uint64_t>::max() - op_count)
    tr_core::fail("operation counter out of range");
  // Each operation holds a copy of its key: together they stay within a fixed multiple of the change's bytes.
  const std::size_t key_budget = kKeyCopies * bytes.size() + kKeyCopySlack;
  // Without this total, a long key stored once could be copied by very many tiny operations. A
  // change of 1000 bytes may copy 8 * 1000 + 1048576 = 1056576 key bytes.
  std::size_t key_bytes = 0;
  // Room for the operations at once, as many as the bytes left could hold at most: each takes at least its action,
  // map, key and count of predecessors.
  c.ops.reserve(std::min<std::size_t>(op_count, r.left() / 5));
  auto id = [&]() {
    auto a = r.uvarint();
    auto counter = r.uvarint();
    if (a >= actors.size()) tr_core::fail("actor index out of range");
    // The actor index is checked even here but then dropped, so every id with counter 0 compares
    // equal to `kRoot`.
    if (counter == 0) return kRoot;
    return OpId{counter, actors[a]};
  };
  for (std::size_t i = 0; i < op_count; ++i) {
    auto& op = c.ops.emplace_back();
    auto action = r.byte();
    if (action > 2) tr_core::fail("unknown operation");
    op.action = static_cast<Op::Action>(action);
    op.obj = id();
    auto k = r.uvarint();
    if (k >= keys.size()) tr_core::fail("key index out of range");
    key_bytes += keys[k].size();
    if (key_bytes > key_budget) tr_core::fail("change too large");
    op.key = keys[k];
    if (op.action == Op::Action::put) op.value = read_scalar(r);
    op.pred.resize(r.count(2, codec::kMaxPred));
    for (auto& p : op.pred) {
      p = id();
      // Predecessors name earlier operations, and the root was made by none.
      if (p.counter == 0) tr_core::fail("operation refers to the root");
    }
  }
  r.expect_end();
  return c;
}

Hash hash_of(std::span<const std::uint8_t> encoded) {
  Hash h{};
  crypto_hash_sha256(h.data(), encoded.data(), encoded.size());
  return h;
}

std::vector<std::uint8_t> encode_sync_message(const SyncMessage& m) {
  Writer w;
  codec::write_header(w, codec::kSyncMagic, codec::kFormatVersion);
  w.byte(0);  // the changes' columns deflate themselves
  w.hashes(m.heads);
  w.hashes(m.need);
  w.uvarint(m.have.size());
  for (const auto& h : m.have) {
    w.hashes(h.last_sync);
    w.blob(h.bloom);
  }
  std::vector<std::span<const std::uint8_t>> changes(m.changes.begin(), m.changes.end());
  // A copy, because `columns::write` takes a pointer to a list it may modify, while the message is
  // const.
  auto pieces = m.pieces;
  const bool pieced = pieces.size() == changes.size();
  if (m.hashes.size() == m.changes.size()) {
    columns::write(w, changes, m.hashes, pieced ? &pieces : nullptr);
  } else {
    std::vector<Hash> hashes;
    hashes.reserve(changes.size());
    for (auto c : changes) hashes.push_back(hash_of(c));
    columns::write(w, changes, hashes);
  }
  return w.take();
}

SyncMessage decode_sync_message(std::span<const std::uint8_t> bytes) {
  Reader head(bytes);
  const auto version = codec::read_header(head, codec::kSyncMagic, "sync message");
  const auto body = codec::read_body(head, codec::kMaxSyncBodyBytes);
  // `r` reads from `body`, which must stay alive until the last field is taken.
  Reader r(body);
  SyncMessage m;
  m.heads = r.hashes();
  m.need = r.hashes();
  // Each entry needs at least two bytes: an empty hash list's count and an empty filter's length.
  m.have.resize(r.count(2, codec::kMaxHave));
  for (auto& h : m.have) {
    h.last_sync = r.hashes();
    h.bloom = r.blob();
  }
  if (version == codec::kRowsVersion) {
    // In this version each change is a length and its bytes. `hashes` and `pieces` stay empty, and
    // encoding the message again computes the hashes.
    const std::size_t changes = r.count(1, codec::kMaxMessageChanges);
    // A change may claim as little as one byte of input but costs a whole vector here, so the room
    // made ahead is capped and the rest grows as changes are really read.
    m.changes.reserve(std::min<std::size_t>(changes, 1024));
    for (std::size_t i = 0; i < changes; ++i) m.changes.push_back(r.blob());
  } else {
    auto read = columns::read(r, codec::kMaxMessageChanges, codec::kMaxSyncBodyBytes);
    m.changes = std::move(read.bytes);
    m.pieces = std::move(read.pieces);
    m.hashes = std::move(read.hashes);
  }
  r.expect_end();
  return m;
}

}  // namespace tr_replica::crdt
