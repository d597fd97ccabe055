// The document: the live operations of every map, its changes, and sync.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "codec.hpp"
#include "columns.hpp"
#include "tr_core/base/error.hpp"
#include "tr_replica/crdt.hpp"

namespace tr_replica::crdt {

using codec::Reader;
using codec::Writer;

// Both the failing and the repeated start of libsodium are handled here: sodium_init returns a
// negative number on failure and may be called again once it has succeeded.
ActorId random_actor() {
  if (sodium_init() < 0) tr_core::fail("the random source is not available");
  ActorId a{};
  randombytes_buf(a.data(), a.size());
  return a;
}

// The alternatives must match before the values do, so two numbers held as different types differ
// even when equal in size. Doubles compare as numbers: 0.0 equals -0.0, and a NaN never equals
// itself, so `put` records a NaN again over a NaN.
bool same_scalar(const Scalar& a, const Scalar& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<double>(&a)) return *x == std::get<double>(b);
  return a == b;
}

namespace {

// What a saved document may hold once inflated.
constexpr std::size_t kMaxDocumentBytes = std::size_t{1} << 30;

// Op ids come from other devices too: they hash with SipHash under a key of this process, so that no device can
// choose ids that all fall together.
struct OpIdHasher {
  std::size_t operator()(const OpId& id) const {
    // Drawn once, on the first hash, and kept until the process ends. The order of the tables that
    // use it differs from run to run, so nothing saved or sent may follow that order.
    static const auto key = [] {
      std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k{};
      if (sodium_init() < 0) tr_core::fail("the random source is not available");
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    // The two fields are packed side by side, so padding inside OpId never reaches the hash and
    // equal ids hash alike.
    std::array<std::uint8_t, sizeof id.counter + sizeof id.actor> in{};
    std::memcpy(in.data(), &id.counter, sizeof id.counter);
    std::memcpy(in.data() + sizeof id.counter, id.actor.data(), id.actor.size());
    std::uint64_t h = 0;
    static_assert(crypto_shorthash_BYTES == sizeof h);
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), in.data(), in.size(), key.data());
    return static_cast<std::size_t>(h);
  }
};

struct HashLess {
  bool operator()(const Hash& a, const Hash& b) const { return a < b; }
};

// One operation that no later one has overwritten.
struct LiveOp {
  OpId id;
  // When set, the value of the key is the map whose id is `id`, and `value` stays empty.
  bool is_map = false;
  Scalar value;
};

struct Object {
  // More than one entry means concurrent writes that have not seen one another; the last, with the
  // highest id, is the one `get` returns. The transparent comparison lets a string_view look up a
  // key without building a string.
  std::map<std::string, std::vector<LiveOp>, std::less<>> keys;  // each list sorted by id
};

Value value_of(const LiveOp& op) {
  if (op.is_map) return Value{op.id};
  return Value{op.value};
}

// A bloom filter over change hashes: 10 bits per entry, 7 probes.
struct Bloom {
  std::vector<std::uint8_t> bits;

  // Rounds up to whole bytes: 3 entries want 30 bits and get 4 bytes, while 0 entries get an empty
  // filter.
  explicit Bloom(std::size_t entries) : bits((entries * 10 + 7) / 8) {}
  explicit Bloom(std::vector<std::uint8_t> b) : bits(std::move(b)) {}

  // Calls `f` with the seven bit positions of a hash. Adding and testing both come through here,
  // so they must agree on the positions; changing this on one device would make its filters
  // unreadable to the others.
  template <class F>
  void probes(const Hash& h, F&& f) const {
    const std::uint64_t m = bits.size() * 8;
    // An empty filter has no positions, and the remainders below would divide by zero.
    if (m == 0) return;
    auto le = [&](int at) {
      return static_cast<std::uint64_t>(h[at]) | static_cast<std::uint64_t>(h[at + 1]) << 8 |
             static_cast<std::uint64_t>(h[at + 2]) << 16 | static_cast<std::uint64_t>(h[at + 3]) << 24;
    };
    // Three words of the hash give all seven probes, the step itself growing each time. With m =
    // 32, x = 5, y = 3 and z = 2 the positions are 5, 8, 13, 20, 29, 8 and 21; a position may come
    // up twice.
    std::uint64_t x = le(0) % m;
    std::uint64_t y = le(4) % m;
    std::uint64_t z = le(8) % m;
    for (int i = 0; i < 7; ++i) {
      f(x);
      x = (x + y) % m;
      y = (y + z) % m;
    }
  }
  void add(const Hash& h) {
    // Position 13 is bit 5 of byte 1.
    probes(h, [&](std::uint64_t b) { bits[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8)); });
  }
  bool contains(const Hash& h) const {
    // Without this, no probe would run, `all` would stay true and an empty filter would claim to
    // hold every change. A filter may claim a change it was never given, but never denies one it
    // was.
    if (bits.empty()) return false;
    bool all = true;
    probes(h, [&](std::uint64_t b) { all = all && (bits[b / 8] & (1u << (b % 8))) != 0; });
    return all;
  }
};

std::vector<Hash> sorted_unique(std::vector<Hash> v) {
  // std::unique drops equal neighbours only, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

// All state of a document. Local operations gather in `pending` until `commit` encodes them into a
// change; changes from elsewhere wait in `queue` until their dependencies are here. Both end in
// `record`, which keeps `changes`, `index`, `heads` and `max_seq` in step. `objects` is the result
// of the operations and may lag behind: by the whole history while `unread` is set, by the fresh
// maps while any are deferred.
struct Document::Impl {
  ActorId actor = random_actor();
  // The root is there from the start, as no operation makes it. Elements of an unordered_map keep
  // their address when it grows, which `last_found` relies on.
  std::unordered_map<ObjId, Object, OpIdHasher> objects{{kRoot, Object{}}};
  // The highest counter used so far, deferred operations included. The next local operation takes
  // the one after it.
  std::uint64_t max_op = 0;

  struct Stored {
    Hash hash;
    std::vector<std::uint8_t> bytes;
    // Held apart from the bytes, so that walking the history needs no decoding and works while the
    // columns are unread.
    std::vector<Hash> deps;
    // What writing a large change into columns took from it, once it was written.
    columns::PieceRef piece{};
  };
  // In applied order: the dependencies of a change stand before it. Changes are only appended, so
  // the positions in `index` stay right.
  std::vector<Stored> changes;
  std::unordered_map<Hash, std::size_t, codec::HashHasher> index;
  // The changes no recorded change depends on. The set keeps them sorted, which the binary
  // searches in `receive_sync_message` and the comparisons of heads need.
  std::set<Hash> heads;

  // The changes as columns, after the header the caller wrote.
  void write_columns(Writer& out) {
    std::vector<std::span<const std::uint8_t>> bytes;
    std::vector<Hash> hashes;
    std::vector<columns::PieceRef> pieces;
    bytes.reserve(changes.size());
    hashes.reserve(changes.size());
    pieces.reserve(changes.size());
    for (const auto& c : changes) {
      bytes.emplace_back(c.bytes);
      hashes.push_back(c.hash);
      pieces.push_back(c.piece);
    }
    out.byte(0);  // the columns deflate themselves
    columns::write(out, bytes, hashes, &pieces);
    // Pieces filled by this write go back to their changes, so that the next write finds them.
    for (std::size_t i = 0; i < changes.size(); ++i) changes[i].piece = std::move(pieces[i]);
  }
  std::map<ActorId, std::uint64_t> max_seq;

  // The operations of the open change, in order. They are already applied or listed in
  // `pending_deferred`, so `commit` does not apply them again.
  std::vector<Op> pending;
  // The counter of the first pending operation; the one at place i has the id `pending_start + i`.
  // Meaningless while `pending` is empty.
  std::uint64_t pending_start = 0;

  // The columns of a document loaded from the indexed form, until something needs the operations or the
  // changes' bytes; `changes` holds their hashes and dependencies meanwhile.
  std::optional<std::vector<std::uint8_t>> unread;
  // The note an indexed form held.
  std::optional<std::vector<std::uint8_t>> note;

  struct Queued {
    Hash hash;
    std::vector<std::uint8_t> bytes;
    Change change;
    columns::PieceRef piece;
  };
  std::vector<Queued> queue;

  // The map found last, since operations come in runs on one map; `objects` keeps each map it gets until it is
  // reset, which forgets this.
  mutable std::optional<std::pair<ObjId, const Object*>> last_found;

  // Fresh maps' operations whose application waits until something needs those maps (see put_fresh_map): the
  // committed changes that hold some, with their places in the change; the places of the open change's ones; and
  // the maps that existed before them that they write into (every other map they write into they make).
  struct Deferred {
    // The id of the first operation of the change, not of the first deferred one: the operation at
    // place i has the counter `start.counter + i`.
    OpId start;
    std::vector<Op> ops;
    std::vector<std::size_t> at;
  };
  std::vector<Deferred> deferred;
  std::vector<std::size_t> pending_deferred;
  std::unordered_set<ObjId, OpIdHasher> deferred_parents;

  bool has_deferred() const { return !deferred.empty() || !pending_deferred.empty(); }

  // A map the deferred operations make or write into is found once they are applied.
  void settle_for(const ObjId& obj) const {
    // Either the map is a known parent of deferred writes, or it is not in `objects` and one of
    // the deferred operations may make it. Lookups are const, yet may have to bring the maps up to
    // date, hence the cast.
    if (deferred_parents.contains(obj) || !objects.contains(obj)) const_cast<Impl*>(this)->settle();
  }

  // Applies the deferred operations, in their order.
  void settle() {
    // The lists are moved out and cleared before anything is applied: `apply_op` looks up its map
    // through `find_object`, which would otherwise see deferred operations and come back in here.
    auto committed = std::move(deferred);
    auto open = std::move(pending_deferred);
    deferred.clear();
    pending_deferred.clear();
    deferred_parents.clear();
    last_found.reset();
    // Committed changes go first, as the open one may write into maps they make. Their bytes are
    // already encoded, so the values can be moved.
    for (auto& d : committed)
      for (auto i : d.at) apply_op(OpId{d.start.counter + i, d.start.actor}, d.ops[i], std::move(d.ops[i].value));
    // These values are copied, because `commit` still has to encode the pending operations.
    for (auto i : open) apply_op(OpId{pending_start + i, actor}, pending[i], pending[i].value);
  }

  const Object* find_object(const ObjId& obj) const {
    // This shortcut passes by the check for deferred operations, so whoever defers writes into an
    // existing map must reset `last_found`, as `put_fresh_map` does.
    if (last_found && last_found->first == obj) return last_found->second;
    if (has_deferred()) [[unlikely]]
      settle_for(obj);
    auto it = objects.find(obj);
    // A miss is not remembered, since the map may be made later.
    if (it == objects.end()) return nullptr;
    last_found.emplace(obj, &it->second);
    return &it->second;
  }

  const Object& object(const ObjId& obj) const {
    const auto* o = find_object(obj);
    if (o == nullptr) tr_core::fail("no such map");
    return *o;
  }

  // Null when the key holds nothing, but an unknown map fails. The list belongs to the map and
  // changes with the next operation on the key, so callers take the ids they need before applying
  // one.
  const std::vector<LiveOp>* live(const ObjId& obj, std::string_view key) const {
    const auto& o = object(obj);
    auto it = o.keys.find(key);
    return it == o.keys.end() ? nullptr : &it->second;
  }

  // Applies one checked operation, with the value it puts.
  void apply_op(const OpId& id, const Op& op, Scalar value) {
    // A map of this document's own, found through the const lookup.
    auto& obj = const_cast<Object&>(object(op.obj));
    // One walk down the keys, whether the key is there or comes in here.
    auto it = obj.keys.lower_bound(op.key);
    if (it == obj.keys.end() || it->first != op.key) it = obj.keys.emplace_hint(it, op.key, std::vector<LiveOp>{});
    auto& ops = it->second;
    // Only the operations named in `pred` go. If a key holds 5 from A and 5 from B, an operation 6
    // from A that has seen just A's leaves 5 from B and 6 from A side by side.
    if (!op.pred.empty())
      std::erase_if(ops,
                    [&](const LiveOp& l) { return std::find(op.pred.begin(), op.pred.end(), l.id) != op.pred.end(); });
    if (op.action != Op::Action::del) {
      LiveOp l{id, op.action == Op::Action::make_map, op.action == Op::Action::put ? std::move(value) : Scalar{}};
      // Inserting by id instead of appending gives the same order whichever concurrent change
      // arrives first, so devices agree on the last one.
      ops.insert(std::upper_bound(ops.begin(), ops.end(), id, [](const OpId& a, const LiveOp& b) { return a < b.id; }),
                 std::move(l));
      // The map gets its entry even when another operation wins the key, since later operations
      // may write into it. Overwriting or deleting the key does not take the entry away.
      if (op.action == Op::Action::make_map) objects.emplace(id, Object{});
    }
    // A key without live operations is removed, so `keys` lists just those that hold a value.
    if (ops.empty()) obj.keys.erase(it);
    max_op = std::max(max_op, id.counter);
  }

  // Fails unless every operation of the change can apply: its maps exist
  // (or the change makes them first) and no op id is taken.
  void check(const Change& c) const {
    // Maps the change makes itself. Nothing is applied while checking, so they cannot be found in
    // `objects` yet; an operation may refer to one only after the operation that makes it.
    std::unordered_set<ObjId, OpIdHasher> made;
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
      const auto& op = c.ops[i];
      // Ids follow from the place: with `start_op` 10 the third operation has the counter 12.
      OpId id{c.start_op + i, c.actor};
      // Each map once per run of operations on it.
      const bool same = i > 0 && op.obj == c.ops[i - 1].obj;
      if (!same && !made.contains(op.obj) && find_object(op.obj) == nullptr)
        tr_core::fail("change refers to an unknown map");
      if (op.action == Op::Action::make_map) {
        if (objects.contains(id) || !made.insert(id).second) tr_core::fail("change reuses an operation id");
      }
    }
  }

  void record(const Hash& h, std::vector<std::uint8_t> bytes, const Change& c, columns::PieceRef piece = {}) {
    // A dependency stops being a head once something builds on it.
    for (const auto& d : c.deps) heads.erase(d);
    heads.insert(h);
    // The size before the append is the position the change is about to get, so this must stay
    // ahead of the push_back.
    index.emplace(h, changes.size());
    changes.push_back({h, std::move(bytes), c.deps, std::move(piece)});
    auto& s = max_seq[c.actor];
    s = std::max(s, c.seq);
  }

  // The operations' values move into the maps.
  void apply_ops(Change& c) {
    // Checking the whole change first means that a refused one leaves the maps as they were.
    check(c);
    for (std::size_t i = 0; i < c.ops.size(); ++i)
      apply_op(OpId{c.start_op + i, c.actor}, c.ops[i], std::move(c.ops[i].value));
  }

  void apply_change(const Hash& h, std::vector<std::uint8_t> bytes, Change& c, columns::PieceRef piece = {}) {
    // Applied before it is recorded, so a change that fails never enters the history. The values
    // are moved out of `c` here; `record` needs just its dependencies, actor and sequence number.
    apply_ops(c);
    record(h, std::move(bytes), c, std::move(piece));
  }

  // Reads the columns kept unread: each change must come back with the hash and dependencies the index gave.
  void ready() {
    if (!unread) return;
    // Held in a local, so that the handler below can put it back after a failure.
    const auto body = std::move(*unread);
    unread.reset();
    try {
      Reader head(body);
      const auto inflated = codec::read_body(head, kMaxDocumentBytes);
      Reader r(inflated);
      auto read = columns::read(r, codec::kMaxDocumentChanges, kMaxDocumentBytes);
      r.expect_end();
      if (read.hashes.size() != changes.size()) tr_core::fail("the changes do not match their index");
      for (std::size_t i = 0; i < changes.size(); ++i) {
        auto c = decode_change(read.bytes[i]);
        // `heads` and `index` were built from the index alone, so a change that disagrees with it
        // would leave the history inconsistent.
        if (read.hashes[i] != changes[i].hash || c.deps != changes[i].deps)
          tr_core::fail("change {} does not match its index", i);
        apply_ops(c);
        changes[i].bytes = std::move(read.bytes[i]);
        changes[i].piece = std::move(read.pieces[i]);
        // The index holds no sequence numbers, so they are gathered here.
        auto& seq = max_seq[c.actor];
        seq = std::max(seq, c.seq);
      }
    } catch (const std::exception& e) {
      // Left as loaded, so that every use fails alike.
      objects = {{kRoot, Object{}}};
      // It points into the maps just replaced.
      last_found.reset();
      max_op = 0;
      max_seq.clear();
      for (auto& c : changes) {
        c.bytes.clear();
        c.piece.reset();
      }
      unread = body;
      throw tr_core::Error::wrap("reading the document's changes", e);
    }
  }

  bool deps_present(const Change& c) const {
    return std::all_of(c.deps.begin(), c.deps.end(), [&](const Hash& d) { return index.contains(d); });
  }

  std::optional<Hash> commit(const CommitOptions& options) {
    if (pending.empty()) return std::nullopt;
    Change c;
    c.actor = actor;
    // An actor not seen before starts at 1, as the map gives it 0.
    c.seq = max_seq[actor] + 1;
    c.start_op = pending_start;
    c.time = options.time.value_or(0);
    c.message = options.message.value_or("");
    // The new change builds on all current heads, which joins concurrent branches: after `record`
    // it is the one head left.
    c.deps.assign(heads.begin(), heads.end());
    c.ops = std::move(pending);
    pending.clear();
    // Encoded while `c.ops` is still whole, since the deferred operations are moved away below and
    // belong to the change like the others.
    auto bytes = encode_change(c);
    auto h = hash_of(bytes);
    record(h, std::move(bytes), c);
    if (!pending_deferred.empty()) {
      // The places in `pending_deferred` count from the start of the change, so they stay right
      // for the moved operations.
      deferred.push_back({OpId{c.start_op, c.actor}, std::move(c.ops), std::move(pending_deferred)});
      pending_deferred.clear();
    }
    return h;
  }

  OpId next_id() {
    // With `max_op` at 7 the first operation of a change gets 8 and sets `pending_start` to 8, the
    // second gets 9. Calling this again before the operation is added gives the same id, which
    // `put_map` and `put_fresh_map` rely on to return it.
    if (pending.empty()) pending_start = max_op + 1;
    return OpId{max_op + 1, actor};
  }

  void local(Op op) {
    auto id = next_id();
    // Applied before it joins `pending`, so an operation on an unknown map fails without leaving a
    // trace in the open change. The value is copied, as the operation is still to be encoded.
    apply_op(id, op, op.value);
    pending.push_back(std::move(op));
  }

  // An operation of the open change applied only when something needs the maps it touches.
  void defer(Op op) {
    const auto id = next_id();
    pending_deferred.push_back(pending.size());
    pending.push_back(std::move(op));
    // `apply_op` would raise this, but has not run yet; without it the next operation would get
    // the same id.
    max_op = std::max(max_op, id.counter);
  }

  // The changes with their hashes, or with none to hash them here.
  // The pieces, one for each change or none, come with them from the columns.
  void apply_encoded(const std::vector<std::vector<std::uint8_t>>& changes, std::span<const Hash> hashes,
                     std::span<const columns::PieceRef> pieces = {}) {
    ready();
    // Closes the open change before `max_op` can jump: its operations must have consecutive
    // counters, and a change applied in between would break the run.
    commit({});
    const bool hashed = hashes.size() == changes.size();
    const bool pieced = pieces.size() == changes.size();
    // All changes are decoded before the first is applied, so one that does not decode stops the
    // whole batch.
    std::vector<Queued> incoming;
    incoming.reserve(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i)
      incoming.push_back({hashed ? hashes[i] : hash_of(changes[i]), changes[i], decode_change(changes[i]),
                          pieced ? pieces[i] : nullptr});
    // Another change of this document's actor may reuse the ids of maps not made yet.
    if (has_deferred() &&
        std::any_of(incoming.begin(), incoming.end(), [&](const Queued& q) { return q.change.actor == actor; }))
      settle();
    apply_all(std::move(incoming));
  }

  // Applies what can apply, queueing the rest until its dependencies come.
  void apply_all(std::vector<Queued> incoming) {
    // Changes already recorded or waiting are dropped. A duplicate within the batch is dropped
    // too, as the first copy is in the queue by then.
    for (auto& q : incoming)
      if (!index.contains(q.hash) &&
          std::none_of(queue.begin(), queue.end(), [&](const Queued& x) { return x.hash == q.hash; }))
        queue.push_back(std::move(q));
    bool progress = true;
    // Repeats until a pass applies nothing. If C needs B and B needs A, the queue C, B, A takes
    // three passes to empty, applying A, then B, then C.
    while (progress) {
      progress = false;
      for (std::size_t i = 0; i < queue.size();) {
        if (deps_present(queue[i].change)) {
          // Taken out of the queue before it is applied, so a change that fails is not tried again
          // with every later batch. The next one moves into place i, which is why i does not
          // advance here.
          auto q = std::move(queue[i]);
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
          apply_change(q.hash, std::move(q.bytes), q.change, std::move(q.piece));
          progress = true;
        } else {
          ++i;
        }
      }
    }
  }

  // The indexes of the changes that are not ancestors of `since` (or are
  // `since` itself excluded), in applied order.
  std::vector<std::size_t> changes_since(const std::vector<Hash>& since) const {
    std::vector<bool> known(changes.size(), false);
    std::vector<std::size_t> stack;
    // Hashes not in the history are passed over; an empty `since` gives all changes.
    for (const auto& h : since)
      if (auto it = index.find(h); it != index.end()) stack.push_back(it->second);
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (known[i]) continue;
      known[i] = true;
      // The dependencies of a recorded change are recorded too, so `at` finds them. The explicit
      // stack keeps a long history from becoming deep recursion.
      for (const auto& d : changes[i].deps) stack.push_back(index.at(d));
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (!known[i]) out.push_back(i);
    return out;
  }

  std::vector<Hash> missing_deps(const std::vector<Hash>& their_heads) const {
    std::vector<Hash> out;
    // A dependency that is itself waiting in the queue has arrived already and need not be asked
    // for again.
    std::set<Hash> queued;
    for (const auto& q : queue) queued.insert(q.hash);
    for (const auto& q : queue)
      for (const auto& d : q.change.deps)
        if (!index.contains(d) && !queued.contains(d)) out.push_back(d);
    for (const auto& h : their_heads)
      if (!index.contains(h) && !queued.contains(h)) out.push_back(h);
    return sorted_unique(std::move(out));
  }

  std::vector<std::size_t> changes_to_send(const std::vector<SyncState::Have>& have,
                                           const std::vector<Hash>& need) const {
    std::vector<std::size_t> out;
    // A peer that sends no filter is missing particular changes and gets exactly those it names.
    if (have.empty()) {
      for (const auto& h : need)
        if (auto it = index.find(h); it != index.end()) out.push_back(it->second);
      return out;
    }
    std::vector<Hash> last_sync;
    std::vector<Bloom> blooms;
    for (const auto& h : have) {
      last_sync.insert(last_sync.end(), h.last_sync.begin(), h.last_sync.end());
      blooms.emplace_back(h.bloom);
    }
    auto since = changes_since(last_sync);
    std::set<std::size_t> send;
    std::map<std::size_t, std::vector<std::size_t>> dependents;
    for (auto i : since) {
      for (const auto& d : changes[i].deps) dependents[index.at(d)].push_back(i);
      // A filter has no false denials, so a change that none of them claims is one the peer did
      // not put in.
      if (std::none_of(blooms.begin(), blooms.end(), [&](const Bloom& b) { return b.contains(changes[i].hash); }))
        send.insert(i);
    }
    // Whoever lacks a change cannot have applied what builds on it, so a filter that claims a
    // dependent is mistaken. In a chain 4, 5, 6 where the filter lacks 4 but claims 5 and 6 by
    // chance, `send` grows from 4 to all three.
    std::vector<std::size_t> stack(send.begin(), send.end());
    while (!stack.empty()) {
      auto i = stack.back();
      stack.pop_back();
      if (auto it = dependents.find(i); it != dependents.end())
        for (auto d : it->second)
          if (send.insert(d).second) stack.push_back(d);
    }
    // Changes asked for by hash go even when a filter claims them; this is how a false claim the
    // steps above did not catch is put right.
    for (const auto& h : need)
      if (auto it = index.find(h); it != index.end() && !send.contains(it->second)) out.push_back(it->second);
    // Applied order puts dependencies ahead of what needs them, so the receiver can mostly apply
    // as it reads.
    for (auto i : since)
      if (send.contains(i)) out.push_back(i);
    return out;
  }
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// A loaded document gets a new random actor; call `set_actor` to go on as an earlier one. The
// indexed form stops after its index and leaves the columns to `ready`, while the other forms
// apply each change at once.
Document Document::load(std::span<const std::uint8_t> bytes) {
  Reader head(bytes);
  const auto version = codec::read_header(head, codec::kDocMagic, "document", true);
  if (version == codec::kIndexedVersion) {
    Document doc;
    auto& d = *doc.impl_;
    d.note = head.blob();
    const auto n = head.count(sizeof(Hash) + 1, codec::kMaxDocumentChanges);
    d.changes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Impl::Stored c{head.hash(), {}, {}};
      const auto deps = head.count(1, codec::kMaxHashes);
      for (std::size_t k = 0; k < deps; ++k) {
        const auto back = head.uvarint();
        // Dependencies are distances back: in change 5 a 2 means change 3. Zero would be the
        // change itself, and more than i lies before the first change.
        if (back == 0 || back > i) tr_core::fail("change {} depends on a missing change", i);
        c.deps.push_back(d.changes[i - static_cast<std::size_t>(back)].hash);
      }
      if (!d.index.emplace(c.hash, i).second) tr_core::fail("change {} appears twice", i);
      for (const auto& dep : c.deps) d.heads.erase(dep);
      d.heads.insert(c.hash);
      d.changes.push_back(std::move(c));
    }
    const auto rest = head.raw(head.left());
    // Kept as it stands, neither inflated nor decoded. Heads, the change count and `has_change`
    // are answered from the index until then.
    d.unread.emplace(rest.begin(), rest.end());
    return doc;
  }
  const auto body = codec::read_body(head, kMaxDocumentBytes);
  Reader r(body);
  Document doc;
  auto add = [&](std::size_t i, const Hash& h, std::vector<std::uint8_t> b) {
    auto c = decode_change(b);
    if (doc.impl_->index.contains(h)) tr_core::fail("change {} appears twice", i);
    // Nothing is queued while loading: a change must stand after its dependencies, as `save`
    // writes them.
    if (!doc.impl_->deps_present(c)) tr_core::fail("change {} depends on a missing change", i);
    doc.impl_->apply_change(h, std::move(b), c);
  };
  if (version == codec::kRowsVersion) {
    auto n = r.count(1, codec::kMaxDocumentChanges);
    for (std::size_t i = 0; i < n; ++i) {
      auto b = r.blob();
      // Hashed before the bytes are moved into `add`.
      const auto h = hash_of(b);
      add(i, h, std::move(b));
    }
  } else {
    auto changes = columns::read(r, codec::kMaxDocumentChanges, kMaxDocumentBytes);
    for (std::size_t i = 0; i < changes.bytes.size(); ++i) add(i, changes.hashes[i], std::move(changes.bytes[i]));
  }
  r.expect_end();
  return doc;
}

// Closes the open change, so later operations start a new one. Reading the columns first is
// required, because writing needs the bytes of every change.
std::vector<std::uint8_t> Document::save() {
  impl_->ready();
  impl_->commit({});
  Writer out;
  codec::write_header(out, codec::kDocMagic, codec::kFormatVersion);
  impl_->write_columns(out);
  return out.take();
}

std::vector<std::uint8_t> Document::save_indexed(std::span<const std::uint8_t> note) {
  impl_->ready();
  impl_->commit({});
  const auto& all = impl_->changes;
  Writer out;
  codec::write_header(out, codec::kDocMagic, codec::kIndexedVersion);
  out.blob(note);
  out.uvarint(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    out.hash(all[i].hash);
    out.uvarint(all[i].deps.size());
    // Each change follows its dependencies.
    for (const auto& dep : all[i].deps) out.uvarint(i - impl_->index.at(dep));
  }
  impl_->write_columns(out);
  return out.take();
}

// Given only while the columns are unread. The first use that needs the operations makes this
// null, even though the note is still held; if that read fails, the note is available again.
const std::vector<std::uint8_t>* Document::note() const {
  return impl_->unread && impl_->note ? &*impl_->note : nullptr;
}

const ActorId& Document::actor() const { return impl_->actor; }

void Document::set_actor(const ActorId& actor) {
  // A change has one actor and its operation ids are derived from it, so the open change must be
  // closed under the old one.
  impl_->commit({});
  impl_->actor = actor;
}

std::optional<Value> Document::get(const ObjId& obj, std::string_view key) const {
  impl_->ready();
  const auto* ops = impl_->live(obj, key);
  if (ops == nullptr || ops->empty()) return std::nullopt;
  return value_of(ops->back());
}

// Lowest id first, so the last value is the one `get` returns.
std::vector<Value> Document::get_all(const ObjId& obj, std::string_view key) const {
  impl_->ready();
  std::vector<Value> out;
  if (const auto* ops = impl_->live(obj, key))
    for (const auto& op : *ops) out.push_back(value_of(op));
  return out;
}

std::vector<std::string> Document::keys(const ObjId& obj) const {
  impl_->ready();
  std::vector<std::string> out;
  for (const auto& [k, ops] : impl_->object(obj).keys) out.push_back(k);
  return out;
}

// A map whose key was overwritten or deleted still counts, since its entry stays.
bool Document::has_object(const ObjId& obj) const {
  impl_->ready();
  return impl_->find_object(obj) != nullptr;
}

void Document::put(const ObjId& obj, std::string_view key, Scalar value) {
  impl_->ready();
  const auto* ops = impl_->live(obj, key);
  // Skipped only when this value is the sole live one. With concurrent values the write goes ahead
  // even if one of them is equal, because it settles the conflict.
  if (ops != nullptr && ops->size() == 1 && !ops->front().is_map && same_scalar(ops->front().value, value)) return;
  Op op{obj, std::string(key), Op::Action::put, std::move(value), {}};
  if (ops != nullptr)
    for (const auto& l : *ops) op.pred.push_back(l.id);
  impl_->local(std::move(op));
}

ObjId Document::put_fresh_map(const ObjId& obj, std::string_view key, const std::vector<std::string>& keys,
                              const std::vector<Scalar>& values) {
  impl_->ready();
  if (keys.size() != values.size()) tr_core::fail("the map's keys and values do not pair up");
  auto& d = *impl_;
  // The key is looked up on the first call for a map only, as looking again would apply everything
  // deferred and undo the saving. Until then the caller must not give the same key twice: neither
  // operation would name the other in `pred`, and both would stay live.
  if (!d.deferred_parents.contains(obj)) {
    if (const auto* ops = d.live(obj, key); ops != nullptr && !ops->empty())
      tr_core::fail("the map already holds the key");
    d.deferred_parents.insert(obj);
    // The lookup above has just remembered this map; left there, `find_object` would return it
    // without the deferred operations.
    d.last_found.reset();
  }
  const auto id = d.next_id();
  d.defer(Op{obj, std::string(key), Op::Action::make_map, Scalar{}, {}});
  // With `max_op` at 9 and two keys, the map is operation 10 and its values are 11 and 12. `pred`
  // is empty because a new map holds nothing to overwrite.
  for (std::size_t i = 0; i < keys.size(); ++i) d.defer(Op{id, keys[i], Op::Action::put, values[i], {}});
  return id;
}

ObjId Document::put_map(const ObjId& obj, std::string_view key) {
  impl_->ready();
  const auto* ops = impl_->live(obj, key);
  Op op{obj, std::string(key), Op::Action::make_map, Scalar{}, {}};
  if (ops != nullptr)
    for (const auto& l : *ops) op.pred.push_back(l.id);
  // The id of the operation is also the id of the map it makes, so it is taken before `local` uses
  // it up.
  auto id = impl_->next_id();
  impl_->local(std::move(op));
  return id;
}

void Document::del(const ObjId& obj, std::string_view key) {
  impl_->ready();
  const auto* ops = impl_->live(obj, key);
  // A key that holds nothing leaves no operation behind, but an unknown map fails.
  if (ops == nullptr || ops->empty()) return;
  Op op{obj, std::string(key), Op::Action::del, Scalar{}, {}};
  for (const auto& l : *ops) op.pred.push_back(l.id);
  impl_->local(std::move(op));
}

std::optional<Hash> Document::commit(const CommitOptions& options) { return impl_->commit(options); }
std::size_t Document::pending_ops() const { return impl_->pending.size(); }

std::vector<Hash> Document::heads() const { return {impl_->heads.begin(), impl_->heads.end()}; }
bool Document::has_change(const Hash& h) const { return impl_->index.contains(h); }
std::size_t Document::change_count() const { return impl_->changes.size(); }

// The spans look into the document's own bytes and must not outlive it. Operations still pending
// are not in them.
std::vector<std::span<const std::uint8_t>> Document::changes() const {
  impl_->ready();
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(impl_->changes.size());
  for (const auto& c : impl_->changes) out.emplace_back(c.bytes);
  return out;
}

void Document::apply_changes(const std::vector<std::vector<std::uint8_t>>& changes) {
  impl_->apply_encoded(changes, {});
}

void Document::merge(Document& other) {
  impl_->ready();
  other.impl_->ready();
  // The other document's open change is closed so that it comes along; this one's is closed in
  // `apply_encoded`.
  other.impl_->commit({});
  std::vector<std::vector<std::uint8_t>> all;
  for (const auto& c : other.impl_->changes)
    if (!impl_->index.contains(c.hash)) all.push_back(c.bytes);
  apply_changes(all);
}

// Works from hashes and dependencies as long as it can, so a document loaded from the indexed form
// is not read just to find that both sides agree. Returns nothing when there is nothing to say or
// an answer is still due.
std::optional<SyncMessage> Document::generate_sync_message(SyncState& state) {
  auto& d = *impl_;
  d.commit({});
  auto our_heads = heads();
  auto our_need = d.missing_deps(state.their_heads.value_or(std::vector<Hash>{}));
  std::vector<SyncState::Have> our_have;
  // While changes are missing no filter goes out, and the peer then sends just those in `need`.
  if (our_need.empty()) {
    auto since = d.changes_since(state.shared_heads);
    Bloom bloom(since.size());
    for (auto i : since) bloom.add(d.changes[i].hash);
    our_have.push_back({state.shared_heads, std::move(bloom.bits)});
  }
  if (state.their_have && !state.their_have->empty()) {
    const auto& last = state.their_have->front().last_sync;
    if (!std::all_of(last.begin(), last.end(), [&](const Hash& h) { return d.index.contains(h); })) {
      // They remember a sync we know nothing of: start over from nothing.
      SyncMessage reset;
      reset.heads = our_heads;
      // An empty `Have` names no earlier sync and its filter claims nothing, so the peer offers
      // its whole history.
      reset.have.push_back({});
      return reset;
    }
  }
  std::vector<std::size_t> to_send;
  if (state.their_have && state.their_need) to_send = d.changes_to_send(*state.their_have, *state.their_need);
  std::erase_if(to_send, [&](std::size_t i) { return state.sent_hashes.contains(d.changes[i].hash); });
  // The bytes are needed from here on; hashes alone sufficed until now.
  if (!to_send.empty()) d.ready();

  const bool heads_unchanged = state.last_sent_heads == our_heads;
  const bool heads_equal = state.their_heads && *state.their_heads == our_heads;
  // New heads are announced even while an answer is due; unchanged ones wait for it.
  if (heads_unchanged) {
    if (heads_equal && to_send.empty()) return std::nullopt;
    if (state.in_flight) return std::nullopt;
  }

  SyncMessage m;
  m.heads = our_heads;
  m.need = std::move(our_need);
  m.have = std::move(our_have);
  std::size_t bytes = 0;
  for (auto i : to_send) {
    const auto& c = d.changes[i];
    // The first change goes whatever its size, or a large one could never be sent. With a limit of
    // 100, sizes 60, 30 and 20 send the first two; the third is not marked as sent and goes in a
    // later message.
    if (!m.changes.empty() && bytes + c.bytes.size() > kMaxSyncChanges) break;
    bytes += c.bytes.size();
    m.changes.push_back(c.bytes);
    m.hashes.push_back(c.hash);
    m.pieces.push_back(c.piece);
    state.sent_hashes.insert(c.hash);
  }
  state.last_sent_heads = our_heads;
  state.in_flight = true;
  return m;
}

void Document::receive_sync_message(SyncState& state, const SyncMessage& message) {
  auto& d = *impl_;
  d.commit({});
  auto before = heads();
  if (!message.changes.empty()) {
    d.apply_encoded(message.changes, message.hashes, message.pieces);
    auto after = heads();
    std::vector<Hash> advanced;
    // Shared from now on are the heads this message brought and the earlier shared ones that are
    // still heads.
    for (const auto& h : after)
      if (!std::binary_search(before.begin(), before.end(), h)) advanced.push_back(h);
    for (const auto& h : state.shared_heads)
      if (std::binary_search(after.begin(), after.end(), h)) advanced.push_back(h);
    state.shared_heads = sorted_unique(std::move(advanced));
  }
  // The peer is where we are, so our heads need no announcing and the next `generate_sync_message`
  // can stay silent.
  if (message.changes.empty() && message.heads == before) state.last_sent_heads = message.heads;
  std::vector<Hash> known;
  for (const auto& h : message.heads)
    if (d.index.contains(h)) known.push_back(h);
  if (known.size() == message.heads.size()) {
    state.shared_heads = message.heads;
    // A peer without heads has no history, perhaps after losing it, so what was sent before must
    // be sent again.
    if (message.heads.empty()) {
      state.last_sent_heads.clear();
      state.sent_hashes.clear();
    }
  } else {
    known.insert(known.end(), state.shared_heads.begin(), state.shared_heads.end());
    state.shared_heads = sorted_unique(std::move(known));
  }
  state.their_have = message.have;
  state.their_heads = message.heads;
  state.their_need = message.need;
  // The answer has come, so the next message may go even with unchanged heads.
  state.in_flight = false;
}

}  // namespace tr_replica::crdt
