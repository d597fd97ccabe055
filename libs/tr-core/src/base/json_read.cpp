// The strict JSON reader: text into a value tree, with positions for record readers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "json_marks.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::json {

ReadError::ReadError(std::string text) : tr_core::Error(Kind::invalid, text), text_(std::move(text)) {}

ReadError::ReadError(std::string text, std::size_t line, std::size_t column)
    : tr_core::Error(Kind::invalid, fmt::format("{} at line {} column {}", text, line, column)),
      text_(std::move(text)),
      line_(line),
      column_(column) {}

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json& m = member(object, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

namespace detail {

std::pair<std::size_t, std::size_t> Marks::position(std::size_t offset) const {
  // line_starts holds 0 and the offset after every line feed read so far.
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const auto line = static_cast<std::size_t>(it - line_starts.begin());
  return {line, offset - line_starts[line - 1]};
}

std::pair<std::size_t, std::size_t> position_in(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool scan_number(std::string_view s, std::size_t& i, Number& out, NumberError& err) {
  const std::size_t n = s.size();
  const std::size_t start = i;
  const bool negative = s[i] == '-';
  if (negative) ++i;
  auto fail = [&](const char* text, std::size_t offset) {
    err = NumberError{text, offset};
    return false;
  };
  if (i == n) return fail("EOF while parsing a value", i);
  const char first = s[i++];
  const std::size_t int_start = i - 1;
  if (first == '0') {
    if (i < n && is_digit(s[i])) return fail("invalid number", i + 1);
  } else if (first >= '1' && first <= '9') {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return fail("invalid number", i);
  }
  const std::size_t int_end = i;
  bool is_float = false;
  long long exp10 = 0;  // explicit exponent, saturated
  if (i < n && s[i] == '.') {
    ++i;
    is_float = true;
    const std::size_t frac_start = i;
    while (i < n && is_digit(s[i])) ++i;
    if (i == frac_start) return i < n ? fail("invalid number", i + 1) : fail("EOF while parsing a value", n);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    is_float = true;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == n) return fail("EOF while parsing a value", i);
    if (!is_digit(s[i++])) return fail("invalid number", i);
    exp10 = s[i - 1] - '0';
    while (i < n && is_digit(s[i])) {
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exp10 = -exp10;
  }

  if (!is_float) {
    std::uint64_t u = 0;
    bool overflow = false;
    for (std::size_t k = int_start; k < int_end; ++k) {
      const auto digit = static_cast<std::uint64_t>(s[k] - '0');
      if (u > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      u = u * 10 + digit;
    }
    if (!overflow) {
      if (!negative) {
        out = Number{Number::unsigned_int, u, 0, 0};
        return true;
      }
      if (u != 0 && u <= (std::uint64_t{1} << 63)) {
        out = Number{Number::signed_int, 0, static_cast<std::int64_t>(0 - u), 0};
        return true;
      }
      // "-0" and integers below the signed range are floats.
    }
  }

  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + i, d);
  bool too_large = ec == std::errc() && std::isinf(d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decide from the decimal magnitude of the first significant digit.
    long long magnitude = 0;
    std::size_t k = int_start;
    while (k < int_end && s[k] == '0') ++k;
    bool nonzero = false;
    if (k < int_end) {
      magnitude = static_cast<long long>(int_end - k);
      nonzero = true;
    } else if (int_end < i && s[int_end] == '.') {
      std::size_t f = int_end + 1;
      long long zeros = 0;
      while (f < i && s[f] == '0') {
        ++f;
        ++zeros;
      }
      if (f < i && is_digit(s[f])) {
        nonzero = true;
        magnitude = -zeros;
      }
    }
    too_large = nonzero && magnitude + exp10 > 0;
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + i) {
    return fail("invalid number", i);
  }
  if (too_large) return fail("number out of range", i);
  out = Number{Number::floating, 0, 0, d};
  return true;
}

namespace {

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  Parser(std::string_view s, Marks* marks, std::size_t max_depth = kMaxDepth,
         std::size_t max_values = std::numeric_limits<std::size_t>::max())
      : s_(s), marks_(marks), max_depth_(max_depth), values_left_(max_values) {}

  void parse_root(Value& out) {
    Mark m;
    parse_value(out, m);
    if (marks_) marks_->nodes[&out] = m;
    if (whitespace()) peek_error("trailing characters");
  }

 private:
  [[noreturn]] void error_at(const char* text, std::size_t offset) {
    auto [line, column] = position_in(s_, offset);
    throw ReadError(text, line, column);
  }
  // At the last byte read.
  [[noreturn]] void error(const char* text) { error_at(text, i_); }
  // At the byte looked at but not read.
  [[noreturn]] void peek_error(const char* text) { error_at(text, std::min(i_ + 1, s_.size())); }

  // Skips blanks; the next byte, or nullopt at the end.
  std::optional<char> whitespace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        if (marks_ && marks_->line_starts.back() < i_ + 1) marks_->line_starts.push_back(i_ + 1);
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return c;
      }
      ++i_;
    }
    return std::nullopt;
  }

  void ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ == s_.size()) error("EOF while parsing a value");
      if (s_[i_++] != want) error("expected ident");
    }
  }

  void parse_value(Value& out, Mark& m) {
    const auto c = whitespace();
    if (!c) peek_error("EOF while parsing a value");
    if (values_left_ == 0) peek_error("too many values for the size of the text");
    --values_left_;
    m.start = i_;
    switch (*c) {
      case 'n':
        ++i_;
        ident("ull");
        out = nullptr;
        break;
      case 't':
        ++i_;
        ident("rue");
        out = true;
        break;
      case 'f':
        ++i_;
        ident("alse");
        out = false;
        break;
      case '"':
        ++i_;
        out = string();
        break;
      case '[':
        array(out, m);
        break;
      case '{':
        object(out, m);
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          number(out);
          break;
        }
        peek_error("expected value");
    }
    m.end = i_;
  }

  void number(Value& out) {
    Number num;
    NumberError err;
    if (!scan_number(s_, i_, num, err)) error_at(err.text, err.offset);
    switch (num.kind) {
      case Number::unsigned_int:
        out = num.u;
        break;
      case Number::signed_int:
        out = num.i;
        break;
      case Number::floating:
        out = num.d;
        break;
    }
  }

  void enter() {
    if (++depth_ > max_depth_) peek_error("recursion limit exceeded");
  }

  void array(Value& out, Mark&) {
    enter();
    ++i_;
    std::vector<Value> items;
    std::vector<Mark> marks;
    bool first = true;
    for (;;) {
      auto c = whitespace();
      if (!c) peek_error("EOF while parsing a list");
      if (*c == ']') break;
      if (*c == ',' && !first) {
        ++i_;
        c = whitespace();
        if (!c) peek_error("EOF while parsing a value");
        if (*c == ']') peek_error("trailing comma");
      } else if (first) {
        first = false;
      } else {
        peek_error("expected `,` or `]`");
      }
      items.emplace_back();
      marks.emplace_back();
      parse_value(items.back(), marks.back());
    }
    ++i_;
    --depth_;
    out = Value::array();
    auto& arr = out.get_ref<Value::array_t&>();
    arr = std::move(items);
    if (marks_)
      for (std::size_t k = 0; k < arr.size(); ++k) marks_->nodes[&arr[k]] = marks[k];
  }

  void forget(const Value& v) {
    marks_->nodes.erase(&v);
    if (v.is_array() || v.is_object())
      for (const auto& child : v) forget(child);
  }

  void object(Value& out, Mark& m) {
    enter();
    ++i_;
    out = Value::object();
    auto& obj = out.get_ref<Value::object_t&>();
    bool first = true;
    bool first_member_done = false;
    for (;;) {
      auto c = whitespace();
      if (first_member_done && m.first_after == kNoOffset) m.first_after = i_;
      if (!c) peek_error("EOF while parsing an object");
      if (*c == '}') break;
      if (*c == ',' && !first) {
        ++i_;
        c = whitespace();
      } else if (first) {
        first = false;
      } else {
        peek_error("expected `,` or `}`");
      }
      if (!c) peek_error("EOF while parsing a value");
      if (*c == '}') peek_error("trailing comma");
      if (*c != '"') peek_error("key must be a string");
      const std::size_t key_start = i_;
      ++i_;
      std::string key = string();
      const std::size_t key_end = i_;
      c = whitespace();
      if (!c) peek_error("EOF while parsing an object");
      if (*c != ':') peek_error("expected `:`");
      const std::size_t key_after = i_;
      ++i_;

      Value v;
      Mark vm;
      parse_value(v, vm);
      vm.key_start = key_start;
      vm.key_end = key_end;
      vm.key_after = key_after;
      first_member_done = true;
      auto [it, inserted] = obj.try_emplace(std::move(key));
      if (!inserted && marks_) {
        if (m.repeats < 0) {
          m.repeats = static_cast<int>(marks_->repeats.size());
          marks_->repeats.emplace_back();
        }
        marks_->repeats[static_cast<std::size_t>(m.repeats)].push_back(Repeat{it->first, key_end, key_after});
        forget(it->second);
      }
      it->second = std::move(v);
      if (marks_) marks_->nodes[&it->second] = vm;
    }
    ++i_;
    --depth_;
  }

  // After the opening quote; leaves i_ after the closing quote.
  std::string string() {
    std::string out;
    std::size_t run = i_;
    for (;;) {
      if (i_ == s_.size()) error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_, run, i_ - run);
        ++i_;
        if (!tr_core::text::valid_utf8(out)) error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        out.append(s_, run, i_ - run);
        ++i_;
        escape(out);
        run = i_;
        continue;
      }
      ++i_;
      if (c < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  void escape(std::string& out) {
    if (i_ == s_.size()) error("EOF while parsing a string");
    const char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return;
      case '\\':
        out.push_back('\\');
        return;
      case '/':
        out.push_back('/');
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u':
        unicode_escape(out);
        return;
      default:
        error("invalid escape");
    }
  }

  std::uint32_t hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) error("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  void unicode_escape(std::string& out) {
    const std::uint32_t n1 = hex4();
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      push_utf8(out, n1);
      return;
    }
    for (char want : {'\\', 'u'}) {
      if (i_ == s_.size()) error("EOF while parsing a string");
      if (s_[i_++] != want) error("unexpected end of hex escape");
    }
    const std::uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    push_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  std::string_view s_;
  Marks* marks_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t values_left_;
};

}  // namespace
}  // namespace detail

Value parse(std::string_view text, std::size_t max_depth) {
  Value out;
  detail::Parser(text, nullptr, max_depth).parse_root(out);
  return out;
}

std::optional<Value> try_parse(std::string_view text, std::size_t max_depth) {
  try {
    return parse(text, max_depth);
  } catch (const ReadError&) {
    return std::nullopt;
  }
}

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse(std::string_view text) {
  Document doc;
  doc.root_ = std::make_unique<Value>();
  doc.marks_ = std::make_unique<detail::Marks>();
  detail::Parser(text, doc.marks_.get()).parse_root(*doc.root_);
  return doc;
}

Document Document::parse_bounded(std::string_view text) {
  Document doc;
  doc.root_ = std::make_unique<Value>();
  doc.marks_ = std::make_unique<detail::Marks>();
  detail::Parser(text, doc.marks_.get(), kMaxDepth, text.size() / kBytesPerValue + kSpareValues).parse_root(*doc.root_);
  return doc;
}

Value Document::take() {
  Value out = std::move(*root_);
  marks_->nodes.clear();
  return out;
}

}  // namespace tr_core::json
