// Text writers: compact and pretty layout, numbers, texts and the streaming writer.
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::json {

namespace {

// Lays out shortest digits given in scientific form ("-1.5e+16") by the record rules:
// positional for decimal exponents -5..15, otherwise d.ddde±x.
void layout_scientific(std::string& out, std::string_view sci) {
  // Splits the text into sign, digits without the point, and exponent: "-1.5e+16" gives '-', "15"
  // and 16.
  std::size_t i = 0;
  if (i < sci.size() && sci[i] == '-') {
    out.push_back('-');
    ++i;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp = 0;
  // from_chars takes a '-' but not a '+', so a plus is stepped over.
  if (i < sci.size()) std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Drop trailing zeros of the significand ("0e+00" keeps one digit).
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp >= -5 && exp <= 15) {
    // The point goes before the digits: "15" with exponent -3 takes two zeros and gives 0.0015.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (digits.size() > static_cast<std::size_t>(exp) + 1) {
      // The point falls inside the digits: "12345" with exponent 2 gives 123.45.
      out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp) + 1);
    } else {
      // A whole number is padded up to its units and keeps a ".0", so that it still reads as a
      // float: "15" with exponent 3 gives 1500.0, and zero gives 0.0.
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  // The exponent has a sign but no leading zeros: 1e-07 comes out as 1e-7.
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
}

// F stays float for a float, because the shortest digits depend on the type: 0.1f gives 0.1, but
// widened to double it would give 0.10000000149011612.
template <class F>
void append_float(std::string& out, F f) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  // Without a precision, to_chars gives the fewest digits that read back as the same value.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  if (ec != std::errc()) throw std::logic_error("float formatting failed");
  layout_scientific(out, std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data())));
}

constexpr char kHex[] = "0123456789abcdef";

void newline_indent(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

// Writes v at the current end of out; the caller has already put any comma, key and indent before
// it. `depth` is the level of v's own brackets: children are indented at depth + 1 and the closing
// bracket at depth. Recurses once per level of nesting.
template <class J>
void write_tree(std::string& out, const J& v, Layout layout, std::size_t depth) {
  const bool pretty = layout == Layout::pretty;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_f64(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      append_quoted(out, v.template get_ref<const typename J::string_t&>());
      return;
    // Bytes go out as an array of numbers from 0 to 255; the subtype is not written.
    case nlohmann::json::value_t::binary: {
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        out += std::to_string(static_cast<unsigned>(b));
      }
      if (pretty && !first) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        write_tree(out, item, layout, depth + 1);
      }
      // An empty container stays "[]" in the pretty layout too.
      if (pretty && !first) newline_indent(out, depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Members keep the container's own iteration order; nothing is sorted here.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline_indent(out, depth + 1);
        append_quoted(out, it.key());
        out += pretty ? ": " : ":";
        write_tree(out, it.value(), layout, depth + 1);
      }
      if (pretty && !first) newline_indent(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void append_f64(std::string& out, double d) { append_float(out, d); }
void append_f32(std::string& out, float f) { append_float(out, f); }

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

std::string format_f32(float f) {
  std::string s;
  append_f32(s, f);
  return s;
}

// Escapes the quote, the backslash and control bytes below 0x20. Other bytes are copied as they
// are, without a check that they form valid UTF-8.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    // As a signed char, a byte from 0x80 up would be negative and get escaped as a control
    // character.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes before this one in one go and starts the next run after it: for "ab",
    // newline, "cd", this appends "ab", and the append after the loop adds "cd".
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  // Exact when nothing needs escaping: the text and its two quotes.
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

// Adds to what out already holds, indents from level 0 and ends without a newline.
void append(std::string& out, const Value& v, Layout layout) { write_tree(out, v, layout, 0); }
void append(std::string& out, const Ordered& v, Layout layout) { write_tree(out, v, layout, 0); }

std::string write(const Value& v, Layout layout) {
  std::string out;
  append(out, v, layout);
  return out;
}
std::string write(const Ordered& v, Layout layout) {
  std::string out;
  append(out, v, layout);
  return out;
}
std::string write(const Value& v) { return write(v, Layout::compact); }
std::string write(const Ordered& v) { return write(v, Layout::compact); }
std::string write_pretty(const Value& v) { return write(v, Layout::pretty); }
std::string write_pretty(const Ordered& v) { return write(v, Layout::pretty); }

// Turns a non-finite number into null in the tree already, matching what append_f64 would write
// for it.
Value number(double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); }

namespace {
// Checked here because append_quoted would pass invalid bytes through. The reference is to p's own
// text, so it must not outlive p.
const std::string& checked_path_text(const std::filesystem::path& p) {
  if (!tr_core::text::valid_utf8(p.native())) throw tr_core::Error("path contains invalid UTF-8 characters");
  return p.native();
}
}  // namespace

Value path_value(const std::filesystem::path& p) { return Value(checked_path_text(p)); }

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(Layout layout) : layout_(layout) {}

// Runs before each value or opening bracket is written, and puts the separator the place calls
// for. Inside an object, key() has already written the comma, indent and colon, so this just uses
// up the pending key.
void Writer::before_value() {
  if (stack_.empty()) {
    // Output with no open level means that one top-level value is complete.
    if (!out_.empty()) throw std::logic_error("json writer: a second top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) throw std::logic_error("json writer: object member without a key");
    after_key_ = false;
    return;
  }
  // Counts the element and puts a comma before all but the first.
  if (top.count++ > 0) out_.push_back(',');
  if (layout_ == Layout::pretty) newline_indent(out_, stack_.size());
}

Writer& Writer::key(std::string_view k) {
  // The after_key_ test refuses a second key while the first still waits for its value. Repeated
  // names in one object are not detected.
  if (stack_.empty() || !stack_.back().object || after_key_)
    throw std::logic_error("json writer: a key outside an object");
  Level& top = stack_.back();
  // Object members are counted here and not in before_value, so a key and its value count as one.
  if (top.count++ > 0) out_.push_back(',');
  if (layout_ == Layout::pretty) newline_indent(out_, stack_.size());
  append_quoted(out_, k);
  out_ += layout_ == Layout::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

void Writer::open(char c, bool object) {
  // Must come before the push: the comma and indent belong to the enclosing level, whose count
  // goes up for this container.
  before_value();
  out_.push_back(c);
  stack_.push_back(Level{object, 0});
}

void Writer::close(char c, bool object) {
  // Refuses the wrong kind of bracket, a close with nothing open, and a key left without its
  // value.
  if (stack_.empty() || stack_.back().object != object || after_key_)
    throw std::logic_error("json writer: unbalanced close");
  // Read before the pop discards the level. After the pop, stack_.size() is the depth at which the
  // closing bracket lines up with its opening line.
  const bool had_members = stack_.back().count > 0;
  stack_.pop_back();
  if (layout_ == Layout::pretty && had_members) newline_indent(out_, stack_.size());
  out_.push_back(c);
}

Writer& Writer::begin_object() {
  open('{', true);
  return *this;
}
Writer& Writer::end_object() {
  close('}', true);
  return *this;
}
Writer& Writer::begin_array() {
  open('[', false);
  return *this;
}
Writer& Writer::end_array() {
  close(']', false);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(double d) {
  // Even a NaN, written as null, uses up the pending key or counts as an element.
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::value(float f) {
  before_value();
  append_f32(out_, f);
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

// The temporary string lives until the whole expression ends, so the view stays valid during the
// inner call.
Writer& Writer::value(Time t) { return value(std::string_view(time::format_record(t))); }

// The path is checked before anything is written, so a refused path leaves the output and the
// pending key as they were.
Writer& Writer::value(const std::filesystem::path& p) { return value(std::string_view(checked_path_text(p))); }

Writer& Writer::signed_value(std::int64_t i) {
  before_value();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::unsigned_value(std::uint64_t u) {
  before_value();
  out_ += std::to_string(u);
  return *this;
}

Writer& Writer::tree(const Value& v) {
  before_value();
  // Starting at the current depth lines the tree up with its surroundings: directly inside one
  // open array, its members are indented by four spaces.
  write_tree(out_, v, layout_, stack_.size());
  return *this;
}

Writer& Writer::tree(const Ordered& v) {
  before_value();
  write_tree(out_, v, layout_, stack_.size());
  return *this;
}

}  // namespace tr_core::json
