// Changes in columns. The writer reads each change in the change format and
// spreads its fields over the columns; the reader writes them back in order.
// A change the writer cannot give back byte for byte (an integer written
// longer than it needs) goes into the columns as its bytes.
//
// The bytes: the number of changes; when there are any, the actors they name
// (16 bytes each), the SHA-256 of their hashes in order, a bit per column that
// is there, and each such column as a flag (0 as is, 1 deflated) and its
// length-prefixed bytes.
#include "columns.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tr_core/base/error.hpp"

namespace tr_replica::crdt::columns {

namespace {

using codec::Reader;
using codec::Writer;

// The columns in the order they are written.
enum Column : unsigned {
  c_kind,    // per change, run-length: 0 in columns, 1 as its bytes
  c_raw,     // the bytes of the changes kept as they are
  c_actors,  // per change: its actors' count and their places in the actor table
  c_seq,
  c_start,  // the start op less the op after the previous change's
  c_time,   // less the previous change's
  c_message,
  c_deps,  // per change: the count, then per dependency its distance back in the list, 0 for a hash
  c_dep_hashes,
  c_key_count,
  c_key_prefix,  // what a key shares with the key before it
  c_key_suffix_len,
  c_key_suffix,
  c_op_count,
  c_action,        // run-length
  c_obj_kind,      // run-length: an ObjKind
  c_obj_actor,     // run-length
  c_obj_counter,   // less the previous operation's map's counter
  c_key,           // 0 for the key after the greatest one so far, else its place plus one
  c_pred_count,    // run-length
  c_pred_actor,    // run-length
  c_pred_counter,  // less the operation's map's counter
  // The values of the puts ordered by their keys, in operation order within a key.
  c_tag,          // run-length
  c_number,       // the integer as the change writes it
  c_float,        // 8 bytes
  c_text_kind,    // run-length: 0 written out, 1 one of the change's keys
  c_text_key,     // the key's place less the previous such value's
  c_text_prefix,  // what a text shares with the text written out before it
  c_text_suffix_len,
  c_text_suffix,
  c_count
};

// Run-length columns hold pairs of a count and a value, written by RunWriter and read by
// RunReader; the others hold plain bytes. Encoder and Decoder both ask here, so a change to this
// list changes the format.
constexpr bool is_run(unsigned c) {
  return c == c_kind || c == c_action || c == c_obj_kind || c == c_obj_actor || c == c_pred_count ||
         c == c_pred_actor || c == c_tag || c == c_text_kind;
}

// A map as a change names it: the actor's place in the change and the counter.
struct Obj {
  std::uint64_t actor = 0;
  std::uint64_t counter = 0;
  // False until an operation sets the map. Since it takes part in the comparison, an unset Obj
  // differs from a real map with actor 0 and counter 0, and the decoder can refuse a reference to
  // it.
  bool known = false;
  bool operator==(const Obj&) const = default;
};

// Where an operation's map is: the previous operation's, the one before that,
// the map this change made last, or written out.
enum ObjKind : std::uint64_t { obj_same = 0, obj_before = 1, obj_made = 2, obj_written = 3 };

// Action 2 is accepted as well on both sides; like a_make_map it carries no value, but it does not
// become the map made last.
enum Action : std::uint8_t { a_put = 0, a_make_map = 1 };

// Tags 0, 4 and 5 also pass and are carried as the tag byte alone, with nothing in the value
// columns.
enum Tag : std::uint8_t { t_int = 1, t_uint = 2, t_f64 = 3, t_str = 6, t_bytes = 7, t_last = 7 };

// Columns smaller than this are not worth deflating; the level keeps a save
// of ten thousand rows within some tens of milliseconds.
constexpr std::size_t kDeflateFrom = 256;
constexpr int kDeflateLevel = 4;

std::size_t shared_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const auto n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Takes the vector's storage as one run of bytes, so it relies on Hash being plain bytes without
// padding. The order of the hashes counts.
Hash digest_of(const std::vector<Hash>& hashes) {
  return hash_of({reinterpret_cast<const std::uint8_t*>(hashes.data()), hashes.size() * sizeof(Hash)});
}

// ---- Writing -------------------------------------------------------------------

class RunWriter {
 public:
  // Lengthens the open run while the value stays the same, else writes that run out and opens
  // another. Putting 5, 5, 7 and then taking gives the bytes 2 5 1 7.
  void put(std::uint64_t v, std::uint64_t n = 1) {
    if (n_ > 0 && v == v_) {
      n_ += n;
      return;
    }
    flush();
    v_ = v;
    n_ = n;
  }
  std::vector<std::uint8_t> take() {
    // The last run is still open here and would be lost without this.
    flush();
    return w_.take();
  }

 private:
  void flush() {
    // A run of length zero is not written, because RunReader fails on one. It also makes the first
    // flush, before any value has come, write nothing.
    if (n_ > 0) {
      w_.uvarint(n_);
      w_.uvarint(v_);
    }
    n_ = 0;
  }
  Writer w_;
  std::uint64_t v_ = 0;
  std::uint64_t n_ = 0;
};

// A change that the columns cannot give back byte for byte.
struct AsBytes {};

// Reads the change format, refusing integers written longer than they need.
class Strict {
 public:
  explicit Strict(std::span<const std::uint8_t> in) : in_(in) {}
  std::uint8_t byte() {
    if (at_ >= in_.size()) throw AsBytes{};
    return in_[at_++];
  }
  // Only the shortest form is accepted, since that is what the decoder writes back. 5 as the bytes
  // 85 00 (hex) is refused by the zero last byte: it would come back as 05 and the change's hash
  // would differ.
  std::uint64_t uvarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      // Nine bytes gave 63 bits, so the tenth can add one bit and must not ask for another byte.
      if (shift == 63 && b > 1) throw AsBytes{};
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        if (b == 0 && shift > 0) throw AsBytes{};
        return v;
      }
    }
    throw AsBytes{};
  }
  std::span<const std::uint8_t> raw(std::uint64_t n) {
    // Compares with the bytes left instead of adding to at_, which a huge n could make wrap. The
    // span returned points into the input, so the input must outlive what is parsed from it.
    if (n > in_.size() - at_) throw AsBytes{};
    auto out = in_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  bool done() const { return at_ == in_.size(); }
  std::size_t at() const { return at_; }
  std::size_t left() const { return in_.size() - at_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

struct ParsedOp {
  std::uint8_t action = 0;
  std::uint64_t obj_actor = 0;
  std::uint64_t obj_counter = 0;
  std::uint64_t key = 0;
  std::uint8_t tag = 0;
  std::uint64_t number = 0;
  std::span<const std::uint8_t> value;  // the float's bytes or the text
  // The operations share Parsed::preds: this one's predecessors are the pred_count entries from
  // pred_at on.
  std::size_t pred_at = 0;
  std::size_t pred_count = 0;
};

// One change taken apart. The spans point into the change's bytes and hold only as long as those
// do. The encoder reuses one Parsed for all changes, so each parse has to clear the lists it
// fills.
struct Parsed {
  std::vector<std::span<const std::uint8_t>> actors;
  std::uint64_t seq = 0;
  std::uint64_t start = 0;
  std::uint64_t time = 0;  // the bits of the signed time
  std::span<const std::uint8_t> message;
  std::vector<std::span<const std::uint8_t>> deps;
  std::size_t head_size = 0;  // the bytes up to the keys
  std::vector<std::span<const std::uint8_t>> keys;
  std::vector<ParsedOp> ops;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> preds;
};

// The change's fields before its keys.
void parse_head(Strict& r, Parsed& p) {
  p.actors.clear();
  p.deps.clear();
  for (auto n = r.uvarint(); n > 0; --n) p.actors.push_back(r.raw(sizeof(ActorId)));
  p.seq = r.uvarint();
  p.start = r.uvarint();
  const auto zigzag = r.uvarint();
  // Undoes the zigzag: 3 gives 1 ^ (all bits set), the bits of -2. Staying unsigned lets the
  // difference to the previous time wrap instead of overflowing.
  p.time = (zigzag >> 1) ^ (~(zigzag & 1) + 1);
  p.message = r.raw(r.uvarint());
  for (auto n = r.uvarint(); n > 0; --n) p.deps.push_back(r.raw(sizeof(Hash)));
  p.head_size = r.at();
}

// Whatever can refuse a change is thrown from here, before the encoder has written to any column,
// so a refused change leaves no half-written fields behind.
void parse(std::span<const std::uint8_t> bytes, Parsed& p) {
  p.keys.clear();
  p.ops.clear();
  p.preds.clear();
  Strict r(bytes);
  parse_head(r, p);
  // Room for as many items as the bytes left could hold, at most: a key takes a byte, an operation five.
  auto n = r.uvarint();
  p.keys.reserve(std::min<std::uint64_t>(n, r.left()));
  for (; n > 0; --n) p.keys.push_back(r.raw(r.uvarint()));
  n = r.uvarint();
  // The five bytes are the action, the map's actor and counter, the key and the predecessor count,
  // at one byte each.
  p.ops.reserve(std::min<std::uint64_t>(n, r.left() / 5));
  for (; n > 0; --n) {
    auto& op = p.ops.emplace_back();
    op.action = r.byte();
    if (op.action > 2) throw AsBytes{};
    op.obj_actor = r.uvarint();
    op.obj_counter = r.uvarint();
    op.key = r.uvarint();
    // order_puts uses the key's place as an index into its counts, so a place past the keys must
    // not get through.
    if (op.key >= p.keys.size()) throw AsBytes{};
    if (op.action == a_put) {
      op.tag = r.byte();
      if (op.tag == t_int || op.tag == t_uint) op.number = r.uvarint();
      if (op.tag == t_f64) op.value = r.raw(8);
      if (op.tag == t_str || op.tag == t_bytes) op.value = r.raw(r.uvarint());
      if (op.tag > t_last) throw AsBytes{};
    }
    op.pred_at = p.preds.size();
    for (auto k = r.uvarint(); k > 0; --k) {
      // Read on its own line because C++ does not fix the order in which two arguments are
      // evaluated, and the actor comes first.
      const auto a = r.uvarint();
      p.preds.emplace_back(a, r.uvarint());
    }
    op.pred_count = p.preds.size() - op.pred_at;
  }
  // Bytes after the last operation have no column, so such a change is kept whole.
  if (!r.done()) throw AsBytes{};
}

// The puts of a change ordered by key, in operation order within a key.
template <class KeyOf>
void order_puts(std::size_t ops, std::size_t keys, const KeyOf& key_of, std::vector<std::size_t>& starts,
                std::vector<std::size_t>& order) {
  // A counting sort: count the puts per key, sum the counts into starting places, then place each
  // put and move its key's start on. Puts with keys 1, 0, 1 give starts 0, 1, 3 and the order 1,
  // 0, 2. Encoder and decoder must get the same order, or values would land on the wrong
  // operations. key_of is asked twice per operation and must answer the same both times.
  starts.assign(keys + 1, 0);
  std::size_t puts = 0;
  for (std::size_t j = 0; j < ops; ++j)
    if (auto k = key_of(j)) {
      ++starts[*k + 1];
      ++puts;
    }
  for (std::size_t k = 0; k < keys; ++k) starts[k + 1] += starts[k];
  order.resize(puts);
  for (std::size_t j = 0; j < ops; ++j)
    if (auto k = key_of(j)) order[starts[*k]++] = j;
}

// The columns a change writes whatever its place in the list.
constexpr bool is_body(unsigned c) { return c >= c_key_count; }

// A full set of columns. Each has both kinds of writer, and is_run tells which of the two is
// filled.
struct Sink {
  std::array<Writer, c_count> col;
  std::array<RunWriter, c_count> run;
};

}  // namespace

// A change kept ready for writing again. Its body columns do not depend on the change's place in
// the list and can be appended as they are; the head does, through distances, actor places and
// differences, so it stays in the change format and is encoded anew each time.
struct Piece {
  std::vector<std::uint8_t> head;  // the change's bytes before its keys
  // Kept because the next change's start is written relative to the end of this one, and a replay
  // does not parse the operations.
  std::uint64_t ops = 0;
  // Each body column's bytes one after another (a run column's as its runs), column c from at[c].
  std::vector<std::uint8_t> body;
  // Column c is body[at[c]] up to body[at[c + 1]], hence one entry more than there are columns.
  // The columns before the body ones are empty ranges.
  std::array<std::size_t, c_count + 1> at{};
};

namespace {

// Spreads changes over the columns. Call add for each change in list order, with its place, then
// finish once. The differences carried from change to change make the order matter.
class Encoder {
 public:
  explicit Encoder(const std::vector<Hash>& hashes) : hashes_(hashes) {
    // For a hash that occurs twice, emplace keeps the first place.
    for (std::size_t i = 0; i < hashes.size(); ++i) index_.emplace(hashes[i], i);
  }

  // With a filled slot the stored piece is replayed and bytes is not read. With an empty slot the
  // change is parsed and, if it has at least kPieceFrom bytes, its piece is left there. A null
  // slot means no pieces are kept.
  void add(std::size_t i, std::span<const std::uint8_t> bytes, PieceRef* slot) {
    if (slot != nullptr && *slot != nullptr) {
      replay(i, **slot);
      return;
    }
    try {
      parse(bytes, p_);
    } catch (const AsBytes&) {
      // next_start_ and last_time_ stay as they are here, and the decoder leaves its own alone for
      // such a change too; both sides must agree or later starts and times would shift.
      out_.run[c_kind].put(1);
      out_.col[c_raw].blob(bytes);
      return;
    }
    out_.run[c_kind].put(0);
    head(i, p_.ops.size());
    if (slot == nullptr || bytes.size() < kPieceFrom) {
      body(out_);
      return;
    }
    // The body goes into columns of its own first, so that its bytes can be cut out for the piece,
    // and then joins the list through append just as a replayed one does.
    Sink own;
    body(own);
    auto piece = std::make_shared<Piece>();
    piece->head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(p_.head_size));
    piece->ops = p_.ops.size();
    std::array<std::vector<std::uint8_t>, c_count> cols;
    std::size_t size = 0;
    for (unsigned c = c_key_count; c < c_count; ++c) {
      cols[c] = is_run(c) ? own.run[c].take() : own.col[c].take();
      size += cols[c].size();
    }
    piece->body.reserve(size);
    for (unsigned c = 0; c < c_count; ++c) {
      piece->at[c] = piece->body.size();
      piece->body.insert(piece->body.end(), cols[c].begin(), cols[c].end());
    }
    piece->at[c_count] = piece->body.size();
    append(*piece);
    *slot = std::move(piece);
  }

  void finish(Writer& w) {
    // The actor table is complete only after the last change, yet it stands before the columns, so
    // nothing is written to w until here.
    w.uvarint(actors_.size());
    for (const auto& a : actors_) w.raw(a);
    w.hash(digest_of(hashes_));
    std::array<std::vector<std::uint8_t>, c_count> out;
    std::uint64_t present = 0;
    for (unsigned c = 0; c < c_count; ++c) {
      out[c] = is_run(c) ? out_.run[c].take() : out_.col[c].take();
      // Bit c stands for column c: with only columns 0 and 3 filled, the mask is 1 + 8 = 9. Empty
      // columns take no bytes beyond their zero bit.
      if (!out[c].empty()) present |= std::uint64_t{1} << c;
    }
    w.uvarint(present);
    for (const auto& col : out) {
      if (col.empty()) continue;
      if (col.size() >= kDeflateFrom) {
        auto z = codec::deflate(col, kDeflateLevel);
        // Deflated bytes are used only when shorter; otherwise the column falls through to flag 0.
        if (z.size() < col.size()) {
          w.byte(1);
          w.blob(z);
          continue;
        }
      }
      w.byte(0);
      w.blob(col);
    }
  }

 private:
  void replay(std::size_t i, const Piece& piece) {
    // Only the head is parsed, so p_.keys and p_.ops may still hold an earlier change. That is why
    // the operation count comes from the piece.
    Strict r(piece.head);
    parse_head(r, p_);
    out_.run[c_kind].put(0);
    head(i, piece.ops);
    append(piece);
  }

  // The piece's body columns after what the list wrote so far.
  void append(const Piece& piece) {
    for (unsigned c = c_key_count; c < c_count; ++c) {
      const auto col = std::span(piece.body).subspan(piece.at[c], piece.at[c + 1] - piece.at[c]);
      if (!is_run(c)) {
        out_.col[c].raw(col);
        continue;
      }
      // Runs are put again one by one instead of copied as bytes, because the list's own last run
      // is still open and would end up behind them. It also joins equal neighbours: an open run of
      // three zeros followed by a piece starting with two becomes one run of five.
      Reader runs(col);
      while (runs.left() > 0) {
        const auto n = runs.uvarint();
        out_.run[c].put(runs.uvarint(), n);
      }
    }
  }

  std::uint64_t actor(std::span<const std::uint8_t> a) {
    ActorId id{};
    std::copy(a.begin(), a.end(), id.begin());
    // Gives the actor's place in the table, in order of first appearance. If the actor is already
    // there, emplace changes nothing and its old place is returned.
    auto [it, added] = actor_index_.emplace(id, actors_.size());
    if (added) actors_.push_back(id);
    return it->second;
  }

  // The columns that the change's place in the list decides.
  void head(std::size_t i, std::size_t ops) {
    auto& col = out_.col;
    col[c_actors].uvarint(p_.actors.size());
    for (auto a : p_.actors) col[c_actors].uvarint(actor(a));
    col[c_seq].uvarint(p_.seq);
    // The subtraction wraps and the decoder's addition wraps back, so every start survives. After
    // a change starting at 10 with 5 operations, a start of 15 is written as 0 and one of 12 as
    // -3.
    col[c_start].svarint(static_cast<std::int64_t>(p_.start - next_start_));
    next_start_ = p_.start + ops;
    col[c_time].svarint(static_cast<std::int64_t>(p_.time - last_time_));
    last_time_ = p_.time;
    col[c_message].blob(p_.message);
    col[c_deps].uvarint(p_.deps.size());
    for (auto d : p_.deps) {
      Hash h{};
      std::copy(d.begin(), d.end(), h.begin());
      auto it = index_.find(h);
      // The decoder knows only the hashes of changes it has already rebuilt, so a dependency at or
      // after this place is written out. Change 7 depending on change 5 writes 2; a distance is at
      // least 1, which leaves 0 free to announce a hash.
      if (it != index_.end() && it->second < i) {
        col[c_deps].uvarint(i - it->second);
      } else {
        col[c_deps].uvarint(0);
        col[c_dep_hashes].raw(d);
      }
    }
  }

  // Uses nothing of the list, only the parsed change. Pieces depend on this: a body column that
  // looked at earlier changes could not be replayed elsewhere.
  void body(Sink& s) {
    keys(s);
    ops(s);
    values(s);
  }

  void keys(Sink& s) {
    s.col[c_key_count].uvarint(p_.keys.size());
    // Starts empty for each change, so a first key shares nothing. After "row/1", the key "row/2"
    // writes a prefix of 4, a suffix length of 1 and the suffix "2".
    std::span<const std::uint8_t> last;
    for (auto k : p_.keys) {
      const auto shared = shared_prefix(last, k);
      s.col[c_key_prefix].uvarint(shared);
      s.col[c_key_suffix_len].uvarint(k.size() - shared);
      s.col[c_key_suffix].raw(k.subspan(shared));
      last = k;
    }
  }

  void ops(Sink& s) {
    auto& col = s.col;
    auto& run = s.run;
    col[c_op_count].uvarint(p_.ops.size());
    // What the decoder can also work out: the map of the previous operation, the different one
    // before it, and the last one made. Decoder::change updates its three by the same steps, and
    // the two must stay alike.
    Obj last, before, made;
    std::uint64_t base = 0;
    std::uint64_t next_key = 0;
    for (std::size_t j = 0; j < p_.ops.size(); ++j) {
      const auto& op = p_.ops[j];
      run[c_action].put(op.action);
      const Obj obj{op.obj_actor, op.obj_counter, true};
      if (last == obj) {
        run[c_obj_kind].put(obj_same);
      } else if (before == obj) {
        run[c_obj_kind].put(obj_before);
      } else if (made == obj) {
        run[c_obj_kind].put(obj_made);
      } else {
        run[c_obj_kind].put(obj_written);
        run[c_obj_actor].put(op.obj_actor);
        col[c_obj_counter].svarint(static_cast<std::int64_t>(op.obj_counter - base));
      }
      base = op.obj_counter;
      // before moves only when the map changes. Operations on maps A, B, A, B write out the first
      // two and then use obj_before twice.
      if (last != obj) {
        before = last;
        last = obj;
      }
      const std::uint64_t counter = p_.start + j;
      // A map is named by the operation that made it: the change's first actor, place 0, and that
      // operation's counter.
      if (op.action == a_make_map) made = Obj{0, counter, true};
      // Keys used for the first time in table order cost a plain 0. Keys 0, 1, 0, 2 are written as
      // 0, 0, 1, 0.
      col[c_key].uvarint(op.key == next_key ? 0 : op.key + 1);
      next_key = std::max(next_key, op.key + 1);
      run[c_pred_count].put(op.pred_count);
      for (std::size_t k = op.pred_at; k < op.pred_at + op.pred_count; ++k) {
        run[c_pred_actor].put(p_.preds[k].first);
        // Relative to this operation's own map, which the decoder has rebuilt by the time it reads
        // the predecessors.
        col[c_pred_counter].svarint(static_cast<std::int64_t>(p_.preds[k].second - op.obj_counter));
      }
    }
  }

  void values(Sink& s) {
    auto& col = s.col;
    auto& run = s.run;
    order_puts(
        p_.ops.size(), p_.keys.size(),
        [&](std::size_t j) -> std::optional<std::size_t> {
          if (p_.ops[j].action != a_put) return std::nullopt;
          return static_cast<std::size_t>(p_.ops[j].key);
        },
        starts_, order_);
    // The views in here point into the previous change's bytes and must go. Being empty also marks
    // the table as not built yet for this change.
    key_places_.clear();
    std::uint64_t last_ref = 0;
    std::span<const std::uint8_t> last_text;
    for (auto j : order_) {
      const auto& op = p_.ops[j];
      run[c_tag].put(op.tag);
      if (op.tag == t_int || op.tag == t_uint) col[c_number].uvarint(op.number);
      if (op.tag == t_f64) col[c_float].raw(op.value);
      if (op.tag != t_str && op.tag != t_bytes) continue;
      // Built at the first text or bytes value, so a change holding only numbers does without it.
      if (key_places_.empty() && !p_.keys.empty()) {
        key_lengths_.clear();
        for (std::size_t k = 0; k < p_.keys.size(); ++k) {
          const auto n = p_.keys[k].size();
          if (n >= key_lengths_.size()) key_lengths_.resize(n + 1);
          key_lengths_[n] = true;
          // Of two equal keys the first place is kept; either would give back the same text.
          key_places_.emplace(std::string_view(reinterpret_cast<const char*>(p_.keys[k].data()), n), k);
        }
      }
      auto it = key_places_.end();
      // Looks at the length first, so a value as long as no key is not hashed at all.
      if (op.value.size() < key_lengths_.size() && key_lengths_[op.value.size()])
        it = key_places_.find(std::string_view(reinterpret_cast<const char*>(op.value.data()), op.value.size()));
      if (it != key_places_.end()) {
        run[c_text_kind].put(1);
        col[c_text_key].svarint(static_cast<std::int64_t>(it->second - last_ref));
        // last_text is left alone for a value taken from the keys, and the decoder does the same;
        // a later prefix refers to the last text written out. Key places 4 and then 6 are written
        // as 4 and 2.
        last_ref = it->second;
        continue;
      }
      run[c_text_kind].put(0);
      const auto shared = shared_prefix(last_text, op.value);
      col[c_text_prefix].uvarint(shared);
      col[c_text_suffix_len].uvarint(op.value.size() - shared);
      col[c_text_suffix].raw(op.value.subspan(shared));
      last_text = op.value;
    }
  }

  // A reference: the caller's list must outlive the encoder, since finish digests it.
  const std::vector<Hash>& hashes_;
  std::unordered_map<Hash, std::size_t, codec::HashHasher> index_;
  std::vector<ActorId> actors_;
  std::map<ActorId, std::uint64_t> actor_index_;
  Sink out_;
  std::uint64_t next_start_ = 0;
  std::uint64_t last_time_ = 0;
  Parsed p_;
  std::vector<std::size_t> starts_, order_;
  std::unordered_map<std::string_view, std::size_t> key_places_;
  std::vector<bool> key_lengths_;  // the lengths of the change's keys
};

// ---- Reading -------------------------------------------------------------------

class RunReader {
 public:
  explicit RunReader(std::span<const std::uint8_t> in) : r_(in) {}
  std::uint64_t next() {
    if (left_ == 0) {
      left_ = r_.uvarint();
      // A zero count would make the decrement below wrap and the run practically endless.
      if (left_ == 0) tr_core::fail("column data is malformed");
      value_ = r_.uvarint();
    }
    --left_;
    // Lets piece_of learn how many values one change took, by comparing with a copy made before
    // it.
    ++taken_;
    return value_;
  }
  // A run only partly used also counts as data left over.
  bool done() const { return left_ == 0 && r_.left() == 0; }
  std::uint64_t taken() const { return taken_; }

 private:
  Reader r_;
  std::uint64_t value_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t taken_ = 0;
};

// Builds the array element by element, since Reader and RunReader have no default constructor and
// their constructors from a span are explicit.
template <class T, std::size_t... I>
std::array<T, c_count> each_column(const std::array<std::span<const std::uint8_t>, c_count>& cols,
                                   std::index_sequence<I...>) {
  return {T(cols[I])...};
}

// Rebuilds the changes in list order, one per call of next, and then expect_end. It keeps views of
// the columns, so the bytes behind them must outlive it.
class Decoder {
 public:
  Decoder(std::array<std::span<const std::uint8_t>, c_count> cols, std::vector<ActorId> actors, std::size_t budget)
      : actors_(std::move(actors)),
        budget_(budget),
        col_(each_column<Reader>(cols, std::make_index_sequence<c_count>{})),
        run_(each_column<RunReader>(cols, std::make_index_sequence<c_count>{})) {}

  void next(Changes& out) {
    const auto i = out.bytes.size();
    const auto kind = run_[c_kind].next();
    std::vector<std::uint8_t> bytes;
    PieceRef piece;
    if (kind == 1) {
      bytes = col_[c_raw].blob();
    } else if (kind == 0) {
      // Copies of the reading positions, not of the column data. They must be made before change()
      // moves the readers on, as piece_of reads the same stretch again from them.
      const auto col_at = col_;
      const auto run_at = run_;
      bytes = change(out.hashes, i);
      if (bytes.size() >= kPieceFrom) piece = piece_of(bytes, col_at, run_at);
    } else {
      tr_core::fail("column data is malformed");
    }
    spend(bytes.size());
    // The hash is computed from the rebuilt bytes. Later changes find their dependencies through
    // it, and read checks it against the digest.
    out.hashes.push_back(hash_of(bytes));
    out.bytes.push_back(std::move(bytes));
    // Null for a small change or one kept as bytes, but pushed all the same, so that the three
    // lists keep the same length and places.
    out.pieces.push_back(std::move(piece));
  }

  void expect_end() const {
    for (unsigned c = 0; c < c_count; ++c)
      if (is_run(c) ? !run_[c].done() : col_[c].left() != 0) tr_core::fail("bytes left over");
  }

 private:
  void spend(std::size_t n) {
    if (n > budget_) tr_core::fail("data too large");
    budget_ -= n;
  }

  // The piece of the change just read, from what it took of each body column since `col_at` and `run_at`.
  PieceRef piece_of(std::span<const std::uint8_t> bytes, std::array<Reader, c_count> col_at,
                    std::array<RunReader, c_count> run_at) const {
    auto piece = std::make_shared<Piece>();
    // head_size_ belongs to the change rebuilt last, so this has to follow change() directly.
    piece->head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head_size_));
    piece->ops = actions_.size();
    for (unsigned c = 0; c < c_count; ++c) {
      piece->at[c] = piece->body.size();
      if (!is_body(c)) continue;
      if (is_run(c)) {
        RunWriter runs;
        // Values are put again one at a time because a change may begin or end inside a run: if it
        // took 3 values of a run of 10, the piece gets a run of 3.
        for (auto n = run_[c].taken() - run_at[c].taken(); n > 0; --n) runs.put(run_at[c].next());
        const auto col = runs.take();
        piece->body.insert(piece->body.end(), col.begin(), col.end());
      } else {
        const auto col = col_at[c].raw(col_at[c].left() - col_[c].left());
        piece->body.insert(piece->body.end(), col.begin(), col.end());
      }
    }
    piece->at[c_count] = piece->body.size();
    return piece;
  }
  void check_room(const Writer& w, const Writer& v) const {
    // Shared prefixes and texts taken from keys let a few column bytes grow into many, so this is
    // asked after each key, value and operation, not just once the change is complete.
    if (w.size() + v.size() > budget_) tr_core::fail("data too large");
  }
  // A count of items that each take at least a byte of the column.
  std::size_t count(std::uint64_t n, Column c, std::size_t most) const {
    // Ties the count to bytes that are really there before anything is sized by it.
    if (n > col_[c].left() || n > most) tr_core::fail("count out of range");
    return static_cast<std::size_t>(n);
  }

  // Rebuilds one change in the change format. Each column has its own reader, so columns may be
  // read in another order than the fields are written. Values lie in key order but are needed in
  // operation order, so they are gathered in `v` and copied out per operation.
  std::vector<std::uint8_t> change(const std::vector<Hash>& hashes, std::size_t i) {
    Writer w;
    const auto actor_count = col_[c_actors].count(1, codec::kMaxActors);
    w.uvarint(actor_count);
    for (std::size_t a = 0; a < actor_count; ++a) {
      const auto at = col_[c_actors].uvarint();
      if (at >= actors_.size()) tr_core::fail("actor index out of range");
      w.raw(actors_[static_cast<std::size_t>(at)]);
    }
    w.uvarint(col_[c_seq].uvarint());
    const std::uint64_t start = next_start_ + static_cast<std::uint64_t>(col_[c_start].svarint());
    w.uvarint(start);
    last_time_ += static_cast<std::uint64_t>(col_[c_time].svarint());
    w.svarint(static_cast<std::int64_t>(last_time_));
    w.blob(col_[c_message].raw(col_[c_message].count(1, col_[c_message].left())));
    const auto deps = col_[c_deps].count(1, codec::kMaxHashes);
    w.uvarint(deps);
    for (std::size_t d = 0; d < deps; ++d) {
      const auto back = col_[c_deps].uvarint();
      if (back == 0) {
        w.hash(col_[c_dep_hashes].hash());
      } else {
        // A distance equal to i reaches the first change; anything greater would lie before the
        // list.
        if (back > i) tr_core::fail("dependency out of range");
        w.hash(hashes[i - static_cast<std::size_t>(back)]);
      }
    }
    head_size_ = w.size();
    Writer v;
    const auto keys = count(col_[c_key_count].uvarint(), c_key_prefix, codec::kMaxKeys);
    w.uvarint(keys);
    key_at_.clear();
    // The previous key's offset in `w` and its length. Offsets are kept rather than pointers
    // because `w` may move its bytes as it grows.
    std::pair<std::size_t, std::size_t> last{0, 0};
    for (std::size_t k = 0; k < keys; ++k) {
      const auto shared = col_[c_key_prefix].uvarint();
      if (shared > last.second) tr_core::fail("column data is malformed");
      const auto suffix = col_[c_key_suffix].raw(col_[c_key_suffix_len].uvarint());
      w.uvarint(shared + suffix.size());
      last = {w.size(), static_cast<std::size_t>(shared) + suffix.size()};
      // This key is not in key_at_ yet, so back() is the key before it. For the first key the
      // shared length is known to be 0 and the offset does not matter.
      w.again(key_at_.empty() ? 0 : key_at_.back().first, static_cast<std::size_t>(shared));
      w.raw(suffix);
      key_at_.push_back(last);
      check_room(w, v);
    }
    // Measured against c_key because each operation takes at least a byte there, whereas a
    // run-length column can claim many operations in a few bytes.
    const auto ops = count(col_[c_op_count].uvarint(), c_key, codec::kMaxOps);
    actions_.resize(ops);
    op_keys_.resize(ops);
    std::uint64_t next_key = 0;
    for (std::size_t j = 0; j < ops; ++j) {
      // The actions and keys of all operations are needed before the first value can be read, as
      // the values are ordered by key.
      const auto action = run_[c_action].next();
      if (action > 2) tr_core::fail("unknown operation");
      actions_[j] = static_cast<std::uint8_t>(action);
      const auto ref = col_[c_key].uvarint();
      const std::uint64_t key = ref == 0 ? next_key : ref - 1;
      // Also catches a 0 that asks for the next key when there is none left.
      if (key >= keys) tr_core::fail("key index out of range");
      op_keys_[j] = static_cast<std::size_t>(key);
      next_key = std::max(next_key, key + 1);
    }
    values(w, v, keys);
    w.uvarint(ops);
    Obj last_obj, before, made;
    std::uint64_t base = 0;
    for (std::size_t j = 0; j < ops; ++j) {
      w.byte(actions_[j]);
      Obj obj{0, 0, true};
      switch (run_[c_obj_kind].next()) {
        case obj_same:
          if (!last_obj.known) tr_core::fail("column data is malformed");
          obj = last_obj;
          break;
        case obj_before:
          if (!before.known) tr_core::fail("column data is malformed");
          obj = before;
          break;
        case obj_made:
          if (!made.known) tr_core::fail("column data is malformed");
          obj = made;
          break;
        case obj_written:
          obj.actor = run_[c_obj_actor].next();
          obj.counter = base + static_cast<std::uint64_t>(col_[c_obj_counter].svarint());
          break;
        default:
          tr_core::fail("column data is malformed");
      }
      w.uvarint(obj.actor);
      w.uvarint(obj.counter);
      base = obj.counter;
      if (last_obj != obj) {
        before = last_obj;
        last_obj = obj;
      }
      const std::uint64_t counter = start + j;
      if (actions_[j] == a_make_map) made = Obj{0, counter, true};
      w.uvarint(op_keys_[j]);
      // value_at_ is filled for puts only; the entries of other operations may be left from an
      // earlier change.
      if (actions_[j] == a_put) w.raw(std::span(v.bytes()).subspan(value_at_[j].first, value_at_[j].second));
      const auto preds = run_[c_pred_count].next();
      // The count comes from a run-length column, so it is held against c_pred_counter, where each
      // predecessor takes at least a byte.
      if (preds > codec::kMaxPred || preds > col_[c_pred_counter].left()) tr_core::fail("count out of range");
      w.uvarint(preds);
      for (std::uint64_t k = 0; k < preds; ++k) {
        w.uvarint(run_[c_pred_actor].next());
        w.uvarint(obj.counter + static_cast<std::uint64_t>(col_[c_pred_counter].svarint()));
      }
      check_room(w, v);
    }
    next_start_ = start + ops;
    return w.take();
  }

  // The puts' values into `v`, each one's place in `value_at_`.
  void values(const Writer& w, Writer& v, std::size_t keys) {
    const auto ops = actions_.size();
    order_puts(
        ops, keys,
        [&](std::size_t j) -> std::optional<std::size_t> {
          if (actions_[j] != a_put) return std::nullopt;
          return op_keys_[j];
        },
        starts_, order_);
    value_at_.resize(ops);
    std::uint64_t last_ref = 0;
    std::pair<std::size_t, std::size_t> last_text{0, 0};
    for (auto j : order_) {
      // Taken before the tag, so the stretch stored in value_at_ holds the tag, any length and the
      // content, ready to be copied whole.
      const auto at = v.size();
      const auto tag = run_[c_tag].next();
      if (tag > t_last) tr_core::fail("unknown value kind");
      v.byte(static_cast<std::uint8_t>(tag));
      if (tag == t_int || tag == t_uint) v.uvarint(col_[c_number].uvarint());
      if (tag == t_f64) v.raw(col_[c_float].raw(8));
      if (tag == t_str || tag == t_bytes) {
        const auto kind = run_[c_text_kind].next();
        if (kind == 1) {
          last_ref += static_cast<std::uint64_t>(col_[c_text_key].svarint());
          // A negative step below zero wraps to a huge number and is refused here too.
          if (last_ref >= keys) tr_core::fail("key index out of range");
          const auto [key_at, key_len] = key_at_[static_cast<std::size_t>(last_ref)];
          v.uvarint(key_len);
          v.raw(std::span(w.bytes()).subspan(key_at, key_len));
        } else if (kind == 0) {
          const auto shared = col_[c_text_prefix].uvarint();
          if (shared > last_text.second) tr_core::fail("column data is malformed");
          const auto suffix = col_[c_text_suffix].raw(col_[c_text_suffix_len].uvarint());
          v.uvarint(shared + suffix.size());
          // After the length, so that the next text's prefix is taken from the content alone.
          const auto text_at = v.size();
          v.again(last_text.first, static_cast<std::size_t>(shared));
          v.raw(suffix);
          last_text = {text_at, v.size() - text_at};
        } else {
          tr_core::fail("column data is malformed");
        }
      }
      value_at_[j] = {at, v.size() - at};
      check_room(w, v);
    }
  }

  std::vector<ActorId> actors_;
  std::size_t budget_;
  std::array<Reader, c_count> col_;
  std::array<RunReader, c_count> run_;
  std::uint64_t next_start_ = 0;
  std::uint64_t last_time_ = 0;
  std::size_t head_size_ = 0;  // of the change being read: its bytes before its keys
  std::vector<std::pair<std::size_t, std::size_t>> key_at_, value_at_;
  std::vector<std::uint8_t> actions_;
  std::vector<std::size_t> op_keys_, starts_, order_;
};

}  // namespace

// hashes must hold the hash of each change at the same place, and pieces, when given, a slot for
// each.
void write(Writer& w, const std::vector<std::span<const std::uint8_t>>& changes, const std::vector<Hash>& hashes,
           std::vector<PieceRef>* pieces) {
  w.uvarint(changes.size());
  // Zero changes end here without actors, digest or mask; read stops at the same point.
  if (changes.empty()) return;
  Encoder e(hashes);
  for (std::size_t i = 0; i < changes.size(); ++i) e.add(i, changes[i], pieces ? &(*pieces)[i] : nullptr);
  e.finish(w);
}

Changes read(Reader& r, std::size_t most, std::size_t max) {
  const std::size_t in = r.left();
  // What inflating and rebuilding may cost in all. 1 MiB of input allows 64 MiB and 100 KiB gets
  // the floor of 16 MiB, both capped by max. Dividing max first keeps the multiplication from
  // overflowing.
  std::size_t budget =
      std::min(max, std::max(codec::kInflateFloor, in > max / codec::kInflateRatio ? max : in * codec::kInflateRatio));
  Changes out;
  const auto n = r.uvarint();
  if (n > most) tr_core::fail("count out of range");
  if (n == 0) return out;
  std::vector<ActorId> actors(r.count(sizeof(ActorId), codec::kMaxActors));
  for (auto& a : actors) {
    auto b = r.raw(a.size());
    std::copy(b.begin(), b.end(), a.begin());
  }
  const auto digest = r.hash();
  const auto present = r.uvarint();
  // A bit past the last column would announce data that this reader has no place for.
  if (present >> c_count != 0) tr_core::fail("unknown column");
  std::array<std::vector<std::uint8_t>, c_count> inflated;
  std::array<std::span<const std::uint8_t>, c_count> cols;
  for (unsigned c = 0; c < c_count; ++c) {
    // A column that is not there stays an empty span; a change that needs something from it fails
    // in the reader.
    if ((present >> c & 1) == 0) continue;
    const auto flag = r.byte();
    const auto bytes = r.raw(r.count(1, r.left()));
    if (flag == 0) {
      cols[c] = bytes;
    } else if (flag == 1) {
      inflated[c] = codec::inflate(bytes, budget);
      // The columns and the decoder draw on one budget, so many columns cannot each use the full
      // allowance.
      budget -= inflated[c].size();
      cols[c] = inflated[c];
    } else {
      tr_core::fail("unknown compression");
    }
  }
  Decoder d(cols, std::move(actors), budget);
  // n is only a claim so far, so the room made in advance is limited; the lists grow as changes
  // really arrive.
  out.bytes.reserve(std::min<std::uint64_t>(n, 1024));
  out.hashes.reserve(std::min<std::uint64_t>(n, 1024));
  out.pieces.reserve(std::min<std::uint64_t>(n, 1024));
  for (std::uint64_t i = 0; i < n; ++i) d.next(out);
  d.expect_end();
  // The digest covers the hashes of the rebuilt bytes in order, so a change that came out
  // different or in another place fails the whole read.
  if (digest_of(out.hashes) != digest) tr_core::fail("the changes do not match their digest");
  return out;
}

}  // namespace tr_replica::crdt::columns
