// Record readers: field lookup, wrong-type texts, enumerations and the built-in field types.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "json_marks.hpp"

namespace tr_core::json {

using detail::Access;
using detail::kNoOffset;
using detail::Mark;
using detail::Marks;

namespace {

// The text as the error texts quote it: in double quotes, with \0 \t \r \n \\ \" and other
// control characters as \u{..}.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 control characters U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return format_f64(d);
}

}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "unit value";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
  }
  return "unit value";
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

namespace {

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(fields));
}

std::optional<std::size_t> index_in(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

const Mark* mark_of(const Value* v, const Marks* marks) { return marks ? marks->find(v) : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Node

void Node::fail_at(std::string text, std::size_t offset) const {
  if (marks_ && offset != kNoOffset) {
    auto [line, column] = marks_->position(offset);
    throw ReadError(std::move(text), line, column);
  }
  throw ReadError(std::move(text));
}

namespace {
// Wrong-kind errors stand before an opening bracket, others after the value.
std::size_t type_error_offset(const Value& v, const Mark* m) {
  if (!m) return kNoOffset;
  return v.is_array() || v.is_object() ? m->start : m->end;
}
}  // namespace

void Node::fail_type(std::string_view expected) const {
  fail_at(fmt::format("invalid type: {}, expected {}", describe(*v_), expected),
          type_error_offset(*v_, mark_of(v_, marks_)));
}

void Node::fail_type(std::string_view found_text, std::string_view expected) const {
  const Mark* m = mark_of(v_, marks_);
  fail_at(fmt::format("invalid type: {}, expected {}", found_text, expected), m ? m->end : kNoOffset);
}

void Node::fail_value(std::string_view expected) const {
  fail_at(fmt::format("invalid value: {}, expected {}", describe(*v_), expected),
          type_error_offset(*v_, mark_of(v_, marks_)));
}

void Node::fail(std::string text) const {
  const Mark* m = mark_of(v_, marks_);
  fail_at(std::move(text), m ? m->end : kNoOffset);
}

std::pair<std::size_t, std::size_t> Node::end_position() const {
  const Mark* m = mark_of(v_, marks_);
  if (!m) return {0, 0};
  return marks_->position(m->end);
}

Node Node::at(std::size_t i) const { return Node(&v_->get_ref<const Value::array_t&>().at(i), marks_); }

std::optional<Node> Node::find(std::string_view key) const {
  if (!v_->is_object()) return std::nullopt;
  const auto& obj = v_->get_ref<const Value::object_t&>();
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return Node(&it->second, marks_);
}

// ---------------------------------------------------------------------------------------------
// Fields

Fields::Fields(const Node& node, std::string_view type_name, std::initializer_list<std::string_view> fields,
               RecordOptions options)
    : Fields(node, type_name, std::span<const std::string_view>(fields.begin(), fields.size()), options) {}

Fields::Fields(const Node& node, std::string_view type_name, std::span<const std::string_view> fields,
               RecordOptions options)
    : node_(node), type_(type_name), fields_(fields.begin(), fields.end()) {
  init(options);
}

void Fields::init(RecordOptions options) {
  const Value& v = node_.value();
  if (v.is_array()) {
    list_ = true;
    return;
  }
  if (!v.is_object()) node_.fail_type(options.expecting.empty() ? "struct " + type_ : std::string(options.expecting));

  std::vector<std::string_view> names(fields_.begin(), fields_.end());
  const Marks* marks = node_.marks_;
  if (marks) {
    if (const auto* repeats = marks->repeats_of(node_.v_)) {
      for (const auto& r : *repeats)
        if (index_in(names, r.key)) node_.fail_at(fmt::format("duplicate field `{}`", r.key), r.key_after);
    }
  }
  if (options.refuse_unknown) {
    // The first unknown key in text order (key order for value trees).
    const std::string* bad = nullptr;
    std::size_t bad_at = kNoOffset;
    for (const auto& [k, member] : v.get_ref<const Value::object_t&>()) {
      if (index_in(names, k) || (!options.tag.empty() && k == options.tag)) continue;
      const Mark* m = mark_of(&member, marks);
      const std::size_t at = m ? m->key_after : kNoOffset;
      if (!bad || (at != kNoOffset && (bad_at == kNoOffset || at < bad_at))) {
        bad = &k;
        bad_at = at;
      }
      if (!marks) break;
    }
    if (bad) node_.fail_at(unknown_field(*bad, names), bad_at);
  }
}

std::size_t Fields::index_of(std::string_view key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == key) return i;
  throw std::logic_error(fmt::format("json record {}: `{}` is not one of its declared fields", type_, key));
}

bool Fields::has(std::string_view key) const {
  if (list_) return index_of(key) < node_.value().size();
  return node_.find(key).has_value();
}

void Fields::missing(std::string_view key) const {
  const Mark* m = mark_of(node_.v_, node_.marks_);
  node_.fail_at(fmt::format("missing field `{}`", key), m ? m->end : kNoOffset);
}

std::optional<Node> Fields::take(std::string_view key, Want want) {
  if (!list_) {
    auto n = node_.find(key);
    if (!n && want == Want::required) missing(key);
    return n;
  }
  const std::size_t idx = index_of(key);
  if (idx < node_.value().size()) return node_.at(idx);
  if (want == Want::defaulted) return std::nullopt;
  const Mark* m = mark_of(node_.v_, node_.marks_);
  node_.fail_at(fmt::format("invalid length {}, expected struct {} with {} element{}", idx, type_, fields_.size(),
                            fields_.size() == 1 ? "" : "s"),
                m ? m->end : kNoOffset);
}

void Fields::done(std::string_view key) {
  if (!list_ || index_of(key) + 1 != fields_.size()) return;
  const std::size_t count = node_.value().size();
  if (count <= fields_.size()) return;
  if (node_.from_text()) {
    const Mark* m = mark_of(&node_.value()[fields_.size()], node_.marks_);
    node_.fail_at("trailing characters", m ? m->start + 1 : kNoOffset);
  }
  node_.fail_at(fmt::format("invalid length {}, expected fewer elements in array", count), kNoOffset);
}

// ---------------------------------------------------------------------------------------------
// Enumerations

Variant read_variant(const Node& node, std::initializer_list<std::string_view> variants) {
  return read_variant(node, std::span<const std::string_view>(variants.begin(), variants.size()));
}

Variant read_variant(const Node& node, std::span<const std::string_view> variants) {
  const Value& v = node.value();
  const Mark* m = mark_of(&v, Access::marks(node));
  auto lookup = [&](std::string_view name, std::size_t offset) {
    auto idx = index_in(variants, name);
    if (!idx) Access::fail_at(node, unknown_variant(name, variants), offset);
    return *idx;
  };
  if (v.is_string()) return Variant{lookup(v.get_ref<const std::string&>(), m ? m->end : kNoOffset), std::nullopt};

  if (!node.from_text()) {
    if (!v.is_object()) node.fail_type("string or map");
    if (v.size() != 1) node.fail_value("map with a single key");
    auto it = v.begin();
    return Variant{lookup(it.key(), kNoOffset), Access::make(&it.value(), nullptr)};
  }

  if (!v.is_object()) Access::fail_at(node, "expected value", m ? m->start + 1 : kNoOffset);
  if (v.empty()) Access::fail_at(node, "expected value", m ? m->end : kNoOffset);
  // The first key in the text names the variant.
  const auto& obj = v.get_ref<const Value::object_t&>();
  auto first = obj.begin();
  const Mark* first_mark = mark_of(&first->second, Access::marks(node));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Mark* im = mark_of(&it->second, Access::marks(node));
    if (im && first_mark && im->key_start < first_mark->key_start) {
      first = it;
      first_mark = im;
    }
  }
  const std::size_t idx = lookup(first->first, first_mark ? first_mark->key_end : kNoOffset);
  const auto* repeats = Access::marks(node)->repeats_of(&v);
  if (obj.size() + (repeats ? repeats->size() : 0) > 1)
    Access::fail_at(node, "expected value", m ? m->first_after : kNoOffset);
  return Variant{idx, Access::make(&first->second, Access::marks(node))};
}

std::size_t read_enum(const Node& node, std::initializer_list<std::string_view> variants) {
  return read_enum(node, std::span<const std::string_view>(variants.begin(), variants.size()));
}

std::size_t read_enum(const Node& node, std::span<const std::string_view> variants) {
  Variant var = read_variant(node, variants);
  if (var.data && !var.data->value().is_null()) var.data->fail_type("unit");
  return var.index;
}

std::size_t read_tag(const Node& node, std::string_view tag_key, std::string_view type_name,
                     std::initializer_list<std::string_view> variants) {
  return read_tag(node, tag_key, type_name, std::span<const std::string_view>(variants.begin(), variants.size()));
}

std::size_t read_tag(const Node& node, std::string_view tag_key, std::string_view type_name,
                     std::span<const std::string_view> variants) {
  const Value& v = node.value();
  if (!v.is_object()) node.fail_type("internally tagged enum " + std::string(type_name));
  if (Access::marks(node)) {
    if (const auto* repeats = Access::marks(node)->repeats_of(&v))
      for (const auto& r : *repeats)
        if (r.key == tag_key) Access::fail_at(node, fmt::format("duplicate field `{}`", tag_key), r.key_after);
  }
  auto tag = node.find(tag_key);
  if (!tag) {
    const Mark* m = mark_of(&v, Access::marks(node));
    Access::fail_at(node, fmt::format("missing field `{}`", tag_key), m ? m->end : kNoOffset);
  }
  const Value& t = tag->value();
  if (t.is_string()) {
    const auto& name = t.get_ref<const std::string&>();
    auto idx = index_in(variants, name);
    if (!idx) tag->fail(unknown_variant(name, variants));
    return *idx;
  }
  if (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0)) {
    const auto i = t.get<std::uint64_t>();
    if (i >= variants.size()) tag->fail_value(fmt::format("variant index 0 <= i < {}", variants.size()));
    return static_cast<std::size_t>(i);
  }
  tag->fail_type("variant identifier");
}

// ---------------------------------------------------------------------------------------------
// Built-in field types

void decode(const Node& n, bool& out) {
  if (!n->is_boolean()) n.fail_type("a boolean");
  out = n->get<bool>();
}

void decode(const Node& n, std::string& out) {
  if (!n->is_string()) n.fail_type("a string");
  out = n->get_ref<const std::string&>();
}

void decode(const Node& n, double& out) {
  if (!n->is_number()) n.fail_type("f64");
  out = n->get<double>();
}

void decode(const Node& n, float& out) {
  if (!n->is_number()) n.fail_type("f32");
  out = static_cast<float>(n->get<double>());
}

void decode(const Node& n, Value& out) { out = n.value(); }

void decode(const Node& n, std::filesystem::path& out) {
  if (!n->is_string()) n.fail_type("path string");
  out = std::filesystem::path(n->get_ref<const std::string&>());
}

void decode(const Node& n, Time& out) {
  if (!n->is_string()) n.fail_type("a formatted date and time string or a unix timestamp");
  try {
    out = time::parse_record(n->get_ref<const std::string&>());
  } catch (const tr_core::Error& e) {
    n.fail(e.message());
  }
}

namespace detail {

std::uint64_t read_unsigned(const Node& n, std::uint64_t max, const char* name) {
  const Value& v = n.value();
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto u = v.get<std::uint64_t>();
    if (u > max) n.fail_value(name);
    return u;
  }
  if (v.is_number_integer()) n.fail_value(name);
  n.fail_type(name);
}

std::int64_t read_signed(const Node& n, std::int64_t min, std::int64_t max, const char* name) {
  const Value& v = n.value();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) n.fail_value(name);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < min || i > max) n.fail_value(name);
    return i;
  }
  n.fail_type(name);
}

void expect_list(const Node& n, const char* expecting) {
  if (!n->is_array()) n.fail_type(expecting);
}

void expect_object(const Node& n, const char* expecting) {
  if (!n->is_object()) n.fail_type(expecting);
}

void expect_tuple(const Node& n, std::size_t size) {
  const std::string expecting = fmt::format("a tuple of size {}", size);
  if (!n->is_array()) n.fail_type(expecting);
  const std::size_t count = n->size();
  if (count < size) n.fail(fmt::format("invalid length {}, expected {}", count, expecting));
  if (count > size) {
    if (n.from_text()) {
      const Mark* m = mark_of(&n.value()[size], Access::marks(n));
      Access::fail_at(n, "trailing characters", m ? m->start + 1 : kNoOffset);
    }
    n.fail(fmt::format("invalid length {}, expected fewer elements in array", count));
  }
}

std::vector<std::pair<std::string_view, Node>> members(const Node& n) {
  std::vector<std::pair<std::string_view, Node>> out;
  for (const auto& [k, v] : n->get_ref<const Value::object_t&>())
    out.emplace_back(k, Access::make(&v, Access::marks(n)));
  return out;
}

namespace {

// An integer map key: the number must fill the key's text. Offsets count from the key's
// opening quote when the key came from text.
Number key_number(const Node& member, std::string_view key, const char* name) {
  const Mark* m = mark_of(&member.value(), Access::marks(member));
  const std::size_t base = m && m->key_start != kNoOffset ? m->key_start + 1 : kNoOffset;
  auto at = [&](std::size_t k) { return base == kNoOffset ? kNoOffset : base + k; };
  if (key.empty() || (key[0] != '-' && (key[0] < '0' || key[0] > '9')))
    Access::fail_at(member, "invalid value: expected key to be a number in quotes", at(0));
  std::size_t i = 0;
  Number num;
  NumberError err;
  if (!scan_number(key, i, num, err)) Access::fail_at(member, err.text, at(err.offset));
  if (num.kind == Number::floating)
    Access::fail_at(member, fmt::format("invalid type: floating point `{}`, expected {}", float_text(num.d), name),
                    at(i));
  if (i != key.size()) Access::fail_at(member, "expected `\"`", at(i + 1));
  return num;
}

}  // namespace

std::uint64_t key_unsigned(const Node& member, std::string_view key, std::uint64_t max, const char* name) {
  Number num = key_number(member, key, name);
  const Mark* m = mark_of(&member.value(), Access::marks(member));
  const std::size_t end = m && m->key_start != kNoOffset ? m->key_start + 1 + key.size() : kNoOffset;
  if (num.kind == Number::signed_int)
    Access::fail_at(member, fmt::format("invalid value: integer `{}`, expected {}", num.i, name), end);
  if (num.u > max) Access::fail_at(member, fmt::format("invalid value: integer `{}`, expected {}", num.u, name), end);
  return num.u;
}

std::int64_t key_signed(const Node& member, std::string_view key, std::int64_t min, std::int64_t max,
                        const char* name) {
  Number num = key_number(member, key, name);
  const Mark* m = mark_of(&member.value(), Access::marks(member));
  const std::size_t end = m && m->key_start != kNoOffset ? m->key_start + 1 + key.size() : kNoOffset;
  if (num.kind == Number::unsigned_int) {
    if (num.u > static_cast<std::uint64_t>(max))
      Access::fail_at(member, fmt::format("invalid value: integer `{}`, expected {}", num.u, name), end);
    return static_cast<std::int64_t>(num.u);
  }
  if (num.i < min || num.i > max)
    Access::fail_at(member, fmt::format("invalid value: integer `{}`, expected {}", num.i, name), end);
  return num.i;
}

}  // namespace detail
}  // namespace tr_core::json
