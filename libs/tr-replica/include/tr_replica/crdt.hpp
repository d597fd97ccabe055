#pragma once
// A replicated document of nested maps and scalars, merged by operation ids:
// of concurrent writes to one key the one with the greater (counter, actor)
// wins, a delete loses to a concurrent write, and a deleted map hides every
// edit made inside it. Changes are hashed with SHA-256; the document saves to
// bytes of its own format, and peers exchange sync messages per sync state.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tr_replica::crdt {

using ActorId = std::array<std::uint8_t, 16>;
using Hash = std::array<std::uint8_t, 32>;

// A fresh random actor from the system's secure source.
ActorId random_actor();

// The id of an operation; the root map has counter 0.
struct OpId {
  std::uint64_t counter = 0;
  ActorId actor{};
  auto operator<=>(const OpId&) const = default;
};

// A map is named by the operation that made it.
using ObjId = OpId;
inline constexpr ObjId kRoot{};

struct Null {
  bool operator==(const Null&) const = default;
};
struct Bytes {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Bytes&) const = default;
};
using Scalar = std::variant<Null, std::int64_t, std::uint64_t, double, bool, std::string, Bytes>;

// Same kind and content; floats compare numerically (so 0.0 equals -0.0 and
// NaN equals nothing).
bool same_scalar(const Scalar& a, const Scalar& b);

// What a key holds: a scalar or a map.
struct Value {
  std::variant<Scalar, ObjId> v;
  bool is_map() const { return v.index() == 1; }
  const Scalar* scalar() const { return std::get_if<Scalar>(&v); }
  const ObjId* map() const { return std::get_if<ObjId>(&v); }
};

// One operation of a change: the op id is implicit (its place in the change).
struct Op {
  enum class Action : std::uint8_t { put = 0, make_map = 1, del = 2 };
  ObjId obj;
  std::string key;
  Action action = Action::put;
  Scalar value;  // for put
  std::vector<OpId> pred;
};

struct Change {
  ActorId actor{};
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time = 0;
  std::string message;
  std::vector<Hash> deps;  // sorted
  std::vector<Op> ops;
};

// The bytes of one change and back; decode fails with tr_core::Error.
std::vector<std::uint8_t> encode_change(const Change& c);
Change decode_change(std::span<const std::uint8_t> bytes);
Hash hash_of(std::span<const std::uint8_t> encoded);

// The options of a commit.
struct CommitOptions {
  std::optional<std::string> message;
  std::optional<std::int64_t> time;
};

// The state of one sync exchange with one peer.
struct SyncState {
  std::vector<Hash> shared_heads;
  std::vector<Hash> last_sent_heads;
  std::optional<std::vector<Hash>> their_heads;
  std::optional<std::vector<Hash>> their_need;
  struct Have {
    std::vector<Hash> last_sync;
    std::vector<std::uint8_t> bloom;
  };
  std::optional<std::vector<Have>> their_have;
  std::set<Hash> sent_hashes;
  bool in_flight = false;
};

namespace columns {
struct Piece;
}

// One sync message.
struct SyncMessage {
  std::vector<Hash> heads;
  std::vector<Hash> need;
  std::vector<SyncState::Have> have;
  std::vector<std::vector<std::uint8_t>> changes;  // encoded
  // Their hashes in the same order, as the document and the decoder give them; computed from the changes when
  // there is not one for each.
  std::vector<Hash> hashes;
  // What the document kept of the changes' columns, in the same order, for the encoding; none when there is not
  // one for each.
  std::vector<std::shared_ptr<const columns::Piece>> pieces;
};
std::vector<std::uint8_t> encode_sync_message(const SyncMessage& m);
// Fails with tr_core::Error when the bytes are not a sync message.
SyncMessage decode_sync_message(std::span<const std::uint8_t> bytes);

// At most this many bytes of changes go into one sync message (one change
// larger than this still goes alone).
inline constexpr std::size_t kMaxSyncChanges = std::size_t{4} << 20;

// A document that gathers local operations into an open change, committed by
// `commit` (or by save, sync and merge).
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A document from saved bytes; its actor is random. Fails with tr_core::Error. Of the indexed form only the
  // hashes and dependencies are read: the operations when something first needs them (a read or an edit, changes
  // to send or to take in), which then fails with tr_core::Error when they do not match.
  static Document load(std::span<const std::uint8_t> bytes);
  // Every change, in an order where each follows its dependencies.
  std::vector<std::uint8_t> save();
  // The same, with each change's hash and dependencies and the caller's note before them.
  std::vector<std::uint8_t> save_indexed(std::span<const std::uint8_t> note);
  // The note of the indexed form this was loaded from, while its operations are unread.
  const std::vector<std::uint8_t>* note() const;

  const ActorId& actor() const;
  void set_actor(const ActorId& actor);

  // The winning value under a key of a map, nothing when the key is missing.
  std::optional<Value> get(const ObjId& obj, std::string_view key) const;
  // Every value under the key, winner last.
  std::vector<Value> get_all(const ObjId& obj, std::string_view key) const;
  // The keys in ascending byte order.
  std::vector<std::string> keys(const ObjId& obj) const;
  bool has_object(const ObjId& obj) const;

  // Writing a scalar equal to the key's one value writes nothing; deleting a
  // missing key does nothing. An unknown map fails with tr_core::Error.
  void put(const ObjId& obj, std::string_view key, Scalar value);
  ObjId put_map(const ObjId& obj, std::string_view key);
  // A new map under `key` of `obj` holding each value under its key, as the same operations as put_map and put
  // one by one. The caller promises that `obj` holds nothing under `key` and has not been given `key` here before
  // (only the first key given for `obj` is checked). The operations take effect in the maps when something first
  // reads or edits either map, or takes in a change of this document's actor: making many fresh maps costs
  // little more than writing their operations.
  ObjId put_fresh_map(const ObjId& obj, std::string_view key, const std::vector<std::string>& keys,
                      const std::vector<Scalar>& values);
  void del(const ObjId& obj, std::string_view key);

  // Commits the open change; without operations there is no change. Gives its hash.
  std::optional<Hash> commit(const CommitOptions& options = {});
  // The operations not yet committed.
  std::size_t pending_ops() const;

  std::vector<Hash> heads() const;  // sorted
  bool has_change(const Hash& h) const;
  std::size_t change_count() const;
  // The encoded changes in applied order.
  std::vector<std::span<const std::uint8_t>> changes() const;
  // Applies encoded changes; those whose dependencies are missing wait in a
  // queue until they arrive. Fails with tr_core::Error on a malformed change.
  void apply_changes(const std::vector<std::vector<std::uint8_t>>& changes);
  // Takes in every change of another document.
  void merge(Document& other);

  // The next message for the peer, or nothing when there is nothing to say.
  std::optional<SyncMessage> generate_sync_message(SyncState& state);
  void receive_sync_message(SyncState& state, const SyncMessage& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_replica::crdt
