#pragma once
// JSON records: value trees, the text writers and the strict reader with record helpers.
//
// Values
//   Value    nlohmann::json; objects keep their keys in ascending byte order, one key once.
//   Ordered  nlohmann::ordered_json; objects keep insertion order (records written as text).
//   f32_value(x), number(x), time_value(t), path_value(p) build tree values the way records do.
//
// Writing (always through these functions, never nlohmann's dump())
//   write(v) / write_pretty(v)       compact (no blanks) or pretty (two-blank indent) text of a
//                                    Value or Ordered; floats in shortest round-trip digits
//                                    (1.0, 0.5, 1e+16, 1e-6), NaN and infinities as null.
//   Writer w(Layout::pretty);        streaming writer for records written field by field:
//     w.begin_object().field("id", id).field("ratio", 0.1f).key("tags").begin_array()
//      .value("a").end_array().end_object();  std::string text = w.take();
//     A float is written with the shortest digits of the float itself (0.1f as 0.1);
//     std::optional without a value is written as null.
//   format_f64 / format_f32, quote(s); times as text through tr_core::time (format_record).
//
// Reading
//   parse(text) -> Value             strict JSON; a repeated key keeps the later value;
//                                    nesting deeper than kMaxDepth (or a given depth) is refused.
//   try_parse(text) -> optional      the same, nothing when the text does not read.
//   Document doc = Document::parse(text); doc.node()
//                                    the same tree with positions, so errors read
//                                    "{text} at line {L} column {C}" and records can refuse
//                                    repeated keys.
//   read_text<T>(text), read_value<T>(value)
//                                    T through decode(const Node&, T&), found by ADL.
//   Document::parse_bounded(text), read_text_bounded<T>(text)
//                                    the same for a peer's text: at most one value per
//                                    kBytesPerValue bytes (and kSpareValues more).
//   Errors are ReadError (a tr_core::Error); value-tree readers give the bare text.
//
// A record reader is a decode() overload in the record's namespace:
//
//   void decode(const tr_core::json::Node& n, PairRequest& r) {
//     tr_core::json::Fields f(n, "PairRequest", {"name", "port", "note", "retries"});
//     r.name = f.required<std::string>("name");
//     r.port = f.required<std::uint16_t>("port");
//     r.note = f.optional<std::string>("note");                  // null or missing: absent
//     r.retries = f.with_default<std::uint32_t>("retries", 3);   // missing: 3; null: error
//   }
//
// Call the field readers in declaration order: a record may also be given as a list of its
// values in that order, and the errors follow the order of the calls.
// Unit enumerations: read_enum(n, {"open", "closed"}) gives the variant's index; variants with
// data: read_variant(), read_tag() (internally tagged), read_untagged().
// A record's own refusals: node.fail("text") (positioned after the value when read from text),
// node.fail_type(expected), node.fail_value(expected); a variant that needs data but came as a
// bare text: node.fail_type("unit variant", "newtype variant").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/base/time.hpp"

namespace tr_core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// An integer type other than bool.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
// A value tree or an ordered tree.
template <class T>
concept Tree = std::is_same_v<T, Value> || std::is_same_v<T, Ordered>;

// A UTC time as records hold it.
using Time = time::Time;

enum class Layout { compact, pretty };

// ---------------------------------------------------------------------------------------------
// Writing

// The shortest decimal that reads back as the same float, in the record layout; "null" when
// not finite.
std::string format_f64(double d);
std::string format_f32(float f);
void append_f64(std::string& out, double d);
void append_f32(std::string& out, float f);

// The member under `key`; null when it is absent or `object` is not an object.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
// The text under `key`; none when it is absent or not text, or `object` is not an object.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key);

// The text between double quotes with the record escapes.
std::string quote(std::string_view s);
void append_quoted(std::string& out, std::string_view s);

std::string write(const Value& v);
std::string write(const Ordered& v);
std::string write_pretty(const Value& v);
std::string write_pretty(const Ordered& v);
std::string write(const Value& v, Layout layout);
std::string write(const Ordered& v, Layout layout);
void append(std::string& out, const Value& v, Layout layout = Layout::compact);
void append(std::string& out, const Ordered& v, Layout layout = Layout::compact);

// Tree values built the way records build them.
inline Value f32_value(float f) { return Value(static_cast<double>(f)); }  // widened digits
Value number(double d);                                                    // null when not finite
inline Value time_value(Time t) { return Value(time::format_record(t)); }
// Throws tr_core::Error "path contains invalid UTF-8 characters".
Value path_value(const std::filesystem::path& p);

// Streaming writer for records written directly as text (declaration order).
class Writer {
 public:
  explicit Writer(Layout layout = Layout::compact);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b);
  Writer& value(double d);
  Writer& value(float f);  // the float's own shortest digits
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(Time t);
  Writer& value(const std::filesystem::path& p);  // fails on invalid UTF-8
  template <Integer I>
  Writer& value(I i) {
    if constexpr (std::is_signed_v<I>)
      return signed_value(static_cast<std::int64_t>(i));
    else
      return unsigned_value(static_cast<std::uint64_t>(i));
  }
  // A value tree or ordered tree, nested at the current place.
  template <Tree J>
  Writer& value(const J& v) {
    return tree(v);
  }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T, class A>
  Writer& value(const std::vector<T, A>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }
  template <class T, class C, class A>
  Writer& value(const std::set<T, C, A>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }
  template <class T, class C, class A>
  Writer& value(const std::map<std::string, T, C, A>& items) {
    begin_object();
    for (const auto& [k, v] : items) key(k).value(v);
    return end_object();
  }

  // key(k) then value(v).
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& signed_value(std::int64_t i);
  Writer& unsigned_value(std::uint64_t u);
  Writer& tree(const Value& v);
  Writer& tree(const Ordered& v);
  void before_value();
  void open(char c, bool object);
  void close(char c, bool object);

  struct Level {
    bool object;
    std::size_t count;
  };
  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Reading

// A failed read. message()/what() is "{text} at line {L} column {C}" for text readers and the
// bare text for value-tree readers; text() is always the bare text.
class ReadError : public tr_core::Error {
 public:
  explicit ReadError(std::string text);
  ReadError(std::string text, std::size_t line, std::size_t column);
  const std::string& text() const noexcept { return text_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }      // from 1; 0 without a position
  std::size_t column() const noexcept { return column_; }  // bytes within the line

 private:
  std::string text_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

// How deep records read from text may nest arrays and objects (the outermost counts).
inline constexpr std::size_t kMaxDepth = 128;

// Text from a peer read with a bound: at most one value for every kBytesPerValue bytes of text,
// and kSpareValues more, so that the tree it builds stays within a fixed multiple of the text.
// The records peers send spend far more than that on each value (its key, quotes and commas).
inline constexpr std::size_t kBytesPerValue = 8;
inline constexpr std::size_t kSpareValues = 256;

// Strict JSON text into a value tree; a repeated key keeps the later value. Arrays and
// objects nested deeper than max_depth levels fail with "recursion limit exceeded".
Value parse(std::string_view text, std::size_t max_depth = kMaxDepth);

// The same for callers that fall back on text that does not read: nothing instead of a
// ReadError.
std::optional<Value> try_parse(std::string_view text, std::size_t max_depth = kMaxDepth);

namespace detail {
struct Marks;
struct Access;
}  // namespace detail
class Node;

// Parsed text with the positions of its values (for errors) and its repeated keys.
class Document {
 public:
  static Document parse(std::string_view text);
  // The same with the bound on values: more fail with "too many values for the size of the text".
  static Document parse_bounded(std::string_view text);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Value& value() const { return *root_; }
  Node node() const;
  // Moves the tree out; the document is empty afterwards.
  Value take();

 private:
  Document();
  std::unique_ptr<Value> root_;
  std::unique_ptr<detail::Marks> marks_;
};

// One value being read: a place in a value tree, with positions when it came from text.
class Node {
 public:
  explicit Node(const Value& v) : v_(&v) {}
  Node(const Value&&) = delete;

  const Value& value() const { return *v_; }
  const Value* operator->() const { return v_; }
  bool from_text() const { return marks_ != nullptr; }

  // List item i (must exist).
  Node at(std::size_t i) const;
  // Object member, if present.
  std::optional<Node> find(std::string_view key) const;

  template <class T>
  T as() const;

  // "invalid type: {found}, expected {expected}".
  [[noreturn]] void fail_type(std::string_view expected) const;
  // "invalid type: {found_text}, expected {expected}" with a given found text ("unit variant").
  [[noreturn]] void fail_type(std::string_view found_text, std::string_view expected) const;
  // "invalid value: {found}, expected {expected}".
  [[noreturn]] void fail_value(std::string_view expected) const;
  // Any other text, positioned where reading of this value stopped.
  [[noreturn]] void fail(std::string text) const;

  // Position after the value ("where reading stopped"), 0/0 for tree values.
  std::pair<std::size_t, std::size_t> end_position() const;

 private:
  friend class Document;
  friend class Fields;
  friend struct detail::Access;
  Node(const Value* v, const detail::Marks* m) : v_(v), marks_(m) {}
  [[noreturn]] void fail_at(std::string text, std::size_t offset) const;
  const Value* v_;
  const detail::Marks* marks_ = nullptr;
};

inline Node Document::node() const { return Node(root_.get(), marks_.get()); }

// What a value is, as error texts name it: "unit value", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Options of a record reader.
struct RecordOptions {
  // Refuse keys the record does not name ("unknown field `x`, expected ...").
  bool refuse_unknown = false;
  // A key that is not a field (the tag of an internally tagged record): never refused.
  std::string_view tag = {};
  // Expecting text for a wrong kind of value; default "struct {type}".
  std::string_view expecting = {};
};

// The fields of one record, from an object (keys in any order) or a list in declaration order.
class Fields {
 public:
  Fields(const Node& node, std::string_view type_name, std::initializer_list<std::string_view> fields,
         RecordOptions options = {});
  Fields(const Node& node, std::string_view type_name, std::span<const std::string_view> fields,
         RecordOptions options = {});

  bool is_list() const { return list_; }
  const Node& node() const { return node_; }
  // The key is present (null included) or, in a list, its position is.
  bool has(std::string_view key) const;

  // Missing: "missing field `k`"; null is a wrong type unless T is std::optional.
  template <class T>
  T required(std::string_view key) {
    Node n = take(key, Want::required).value();
    T out{};
    decode(n, out);
    done(key);
    return out;
  }
  // Missing or null: absent.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    std::optional<Node> n = take(key, Want::optional);
    std::optional<T> out;
    if (n && !n->value().is_null()) {
      T v{};
      decode(*n, v);
      out = std::move(v);
    }
    done(key);
    return out;
  }
  // Missing: the fallback; null is a wrong type.
  template <class T>
  T with_default(std::string_view key, T fallback) {
    std::optional<Node> n = take(key, Want::defaulted);
    if (n) decode(*n, fallback);
    done(key);
    return fallback;
  }
  // The field's node when present (null included); missing: "missing field `k`" when required.
  Node node(std::string_view key) {
    Node n = take(key, Want::required).value();
    done(key);
    return n;
  }
  std::optional<Node> maybe_node(std::string_view key) {
    std::optional<Node> n = take(key, Want::defaulted);
    done(key);
    return n;
  }

  [[noreturn]] void missing(std::string_view key) const;

 private:
  enum class Want { required, optional, defaulted };
  void init(RecordOptions options);
  std::optional<Node> take(std::string_view key, Want want);
  void done(std::string_view key);
  std::size_t index_of(std::string_view key) const;

  Node node_;
  std::string type_;
  std::vector<std::string> fields_;
  bool list_ = false;
};

// Unit enumeration: the index of the variant named by a text (or by an object of one key
// whose value is null).
std::size_t read_enum(const Node& node, std::initializer_list<std::string_view> variants);
std::size_t read_enum(const Node& node, std::span<const std::string_view> variants);

// Externally tagged enumeration: the variant and its data (absent when given as a bare text).
struct Variant {
  std::size_t index;
  std::optional<Node> data;
};
Variant read_variant(const Node& node, std::initializer_list<std::string_view> variants);
Variant read_variant(const Node& node, std::span<const std::string_view> variants);

// Internally tagged record: the index of the variant named by the tag key (a text, or an
// unsigned position). Read the variant's own fields with Fields(node, ..., {.tag = tag_key}).
std::size_t read_tag(const Node& node, std::string_view tag_key, std::string_view type_name,
                     std::initializer_list<std::string_view> variants);
std::size_t read_tag(const Node& node, std::string_view tag_key, std::string_view type_name,
                     std::span<const std::string_view> variants);

// Untagged: the first attempt that reads without error wins; otherwise
// "data did not match any variant of untagged enum {type}".
template <class T>
T read_untagged(const Node& node, std::string_view type_name,
                std::initializer_list<std::function<T(const Node&)>> attempts) {
  for (const auto& attempt : attempts) {
    try {
      return attempt(node);
    } catch (const ReadError&) {
    }
  }
  node.fail("data did not match any variant of untagged enum " + std::string(type_name));
}

// ---------------------------------------------------------------------------------------------
// decode(): how each field type is read. Records add their own overloads beside them.

void decode(const Node& n, bool& out);
void decode(const Node& n, std::string& out);
void decode(const Node& n, double& out);
void decode(const Node& n, float& out);
void decode(const Node& n, Value& out);  // any value, unchanged
void decode(const Node& n, std::filesystem::path& out);
void decode(const Node& n, Time& out);

namespace detail {
std::uint64_t read_unsigned(const Node& n, std::uint64_t max, const char* name);
std::int64_t read_signed(const Node& n, std::int64_t min, std::int64_t max, const char* name);
void expect_list(const Node& n, const char* expecting);
void expect_object(const Node& n, const char* expecting);
// For a fixed-size list (tuple): checks the count like a record given as a list.
void expect_tuple(const Node& n, std::size_t size);
template <class I>
constexpr const char* int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}
// A key of an integer-keyed map, as the map's key type.
std::uint64_t key_unsigned(const Node& member, std::string_view key, std::uint64_t max, const char* name);
std::int64_t key_signed(const Node& member, std::string_view key, std::int64_t min, std::int64_t max, const char* name);
// Members of an object with their nodes, in key order.
std::vector<std::pair<std::string_view, Node>> members(const Node& n);
}  // namespace detail

template <Integer I>
void decode(const Node& n, I& out) {
  if constexpr (std::is_signed_v<I>)
    out = static_cast<I>(
        detail::read_signed(n, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), detail::int_name<I>()));
  else
    out = static_cast<I>(detail::read_unsigned(n, std::numeric_limits<I>::max(), detail::int_name<I>()));
}

template <class T>
void decode(const Node& n, std::optional<T>& out) {
  if (n.value().is_null()) {
    out.reset();
    return;
  }
  T v{};
  decode(n, v);
  out = std::move(v);
}

template <class T, class A>
void decode(const Node& n, std::vector<T, A>& out) {
  detail::expect_list(n, "a sequence");
  out.clear();
  out.reserve(n.value().size());
  for (std::size_t i = 0; i < n.value().size(); ++i) {
    T v{};
    decode(n.at(i), v);
    out.push_back(std::move(v));
  }
}

template <class T, class C, class A>
void decode(const Node& n, std::set<T, C, A>& out) {
  detail::expect_list(n, "a sequence");
  out.clear();
  for (std::size_t i = 0; i < n.value().size(); ++i) {
    T v{};
    decode(n.at(i), v);
    out.insert(std::move(v));
  }
}

template <class T, class C, class A>
void decode(const Node& n, std::map<std::string, T, C, A>& out) {
  detail::expect_object(n, "a map");
  out.clear();
  for (auto& [k, member] : detail::members(n)) {
    T v{};
    decode(member, v);
    out.insert_or_assign(std::string(k), std::move(v));
  }
}

template <Integer K, class T, class C, class A>
void decode(const Node& n, std::map<K, T, C, A>& out) {
  detail::expect_object(n, "a map");
  out.clear();
  for (auto& [k, member] : detail::members(n)) {
    K key;
    if constexpr (std::is_signed_v<K>)
      key = static_cast<K>(detail::key_signed(member, k, std::numeric_limits<K>::min(), std::numeric_limits<K>::max(),
                                              detail::int_name<K>()));
    else
      key = static_cast<K>(detail::key_unsigned(member, k, std::numeric_limits<K>::max(), detail::int_name<K>()));
    T v{};
    decode(member, v);
    out.insert_or_assign(key, std::move(v));
  }
}

template <class A, class B>
void decode(const Node& n, std::pair<A, B>& out) {
  detail::expect_tuple(n, 2);
  decode(n.at(0), out.first);
  decode(n.at(1), out.second);
}

template <class T>
T Node::as() const {
  T out{};
  decode(*this, out);
  return out;
}

// T from text, with positions in its errors.
template <class T>
T read_text(std::string_view text) {
  Document doc = Document::parse(text);
  return doc.node().as<T>();
}

// T from text read with the bound on values.
template <class T>
T read_text_bounded(std::string_view text) {
  Document doc = Document::parse_bounded(text);
  return doc.node().as<T>();
}

// T from a value tree; errors carry the bare text.
template <class T>
T read_value(const Value& v) {
  return Node(v).as<T>();
}

}  // namespace tr_core::json
