#pragma once
// Positions of the values of a parsed text, kept beside its value tree.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"

namespace tr_core::json::detail {

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

// Offsets are byte counts from the start of the text ("consumed so far").
struct Mark {
  std::size_t start = 0;  // first byte of the value
  std::size_t end = 0;    // after its last byte
  // For object members: the key's opening quote, after its closing quote, and the ":".
  std::size_t key_start = kNoOffset;
  std::size_t key_end = kNoOffset;
  std::size_t key_after = kNoOffset;
  // For objects: after the first member's value and the blanks that follow it.
  std::size_t first_after = kNoOffset;
  // For objects with a repeated key: index into Marks::repeats.
  int repeats = -1;
};

// A key met again in the same object (second and later occurrences, in text order).
struct Repeat {
  std::string key;
  std::size_t key_end;
  std::size_t key_after;
};

struct Marks {
  std::unordered_map<const Value*, Mark> nodes;
  std::vector<std::vector<Repeat>> repeats;
  std::vector<std::size_t> line_starts{0};

  const Mark* find(const Value* v) const {
    auto it = nodes.find(v);
    return it == nodes.end() ? nullptr : &it->second;
  }
  const std::vector<Repeat>* repeats_of(const Value* v) const {
    const Mark* m = find(v);
    return m && m->repeats >= 0 ? &repeats[static_cast<std::size_t>(m->repeats)] : nullptr;
  }
  // Line from 1 and column in bytes after `offset` bytes were read.
  std::pair<std::size_t, std::size_t> position(std::size_t offset) const;
};

// Record readers' way into Node.
struct Access {
  static const Marks* marks(const Node& n) { return n.marks_; }
  static Node make(const Value* v, const Marks* m) { return Node(v, m); }
  [[noreturn]] static void fail_at(const Node& n, std::string text, std::size_t offset) {
    n.fail_at(std::move(text), offset);
  }
};

// Line and column after `offset` bytes of `text` were read.
std::pair<std::size_t, std::size_t> position_in(std::string_view text, std::size_t offset);

// A number scanned by the JSON grammar.
struct Number {
  enum Kind { unsigned_int, signed_int, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};
struct NumberError {
  const char* text;
  std::size_t offset;  // where reading stopped
};
// Scans a number starting at s[i] ('-' or a digit); on success i is after it.
// Returns false and fills err on a malformed number.
bool scan_number(std::string_view s, std::size_t& i, Number& out, NumberError& err);

}  // namespace tr_core::json::detail
