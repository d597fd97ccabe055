#include "tr_core/base/redact.hpp"

#include <optional>
#include <vector>

namespace tr_core::redact {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = fold(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte written at `at` and how many characters its writing takes: itself,
// "%XX", "\uXXXX" (one byte only, below 0x80) or a two-character JSON escape.
struct Unit {
  char byte;
  std::size_t size;
};

Unit decode(std::string_view s, std::size_t at) {
  const char c = s[at];
  if (c == '%' && at + 2 < s.size()) {
    const int hi = hex(s[at + 1]);
    const int lo = hex(s[at + 2]);
    if (hi >= 0 && lo >= 0) return Unit{static_cast<char>(hi * 16 + lo), 3};
  }
  if (c == '\\' && at + 1 < s.size()) {
    const char e = s[at + 1];
    if (e == 'u' && at + 5 < s.size()) {
      int v = 0;
      for (std::size_t i = 2; i < 6; ++i) {
        const int d = hex(s[at + i]);
        if (d < 0) return Unit{c, 1};
        v = v * 16 + d;
      }
      if (v < 0x80) return Unit{static_cast<char>(v), 6};
      return Unit{c, 1};
    }
    if (e == '/' || e == '\\' || e == '"') return Unit{e, 2};
  }
  return Unit{c, 1};
}

// The length of the secret's writing starting at `at`, if one starts there.
std::optional<std::size_t> match(std::string_view s, std::size_t at, std::string_view secret) {
  std::size_t pos = at;
  for (char want : secret) {
    if (pos >= s.size()) return std::nullopt;
    // A character may be written plainly or encoded; try the encoded reading first.
    const Unit u = decode(s, pos);
    if (fold(u.byte) == fold(want)) {
      pos += u.size;
    } else if (u.size > 1 && fold(s[pos]) == fold(want)) {
      pos += 1;
    } else {
      return std::nullopt;
    }
  }
  return pos - at;
}

}  // namespace

std::string text(std::string_view s, std::string_view secret) {
  if (secret.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    if (auto n = match(s, at, secret)) {
      out.append(kMark);
      at += *n;
    } else {
      out.push_back(s[at]);
      ++at;
    }
  }
  return out;
}

Error error(const Error& e, std::string_view secret) {
  std::vector<std::string> causes;
  causes.reserve(e.causes().size());
  for (const auto& c : e.causes()) causes.push_back(text(c, secret));
  return Error(e.kind(), text(e.message(), secret), std::move(causes));
}

}  // namespace tr_core::redact
