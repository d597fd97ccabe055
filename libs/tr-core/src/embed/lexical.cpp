#include "embed/lexical.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tr_core/base/stem.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::embed::detail {

namespace {

constexpr float kWordWeight = 1.0f;
constexpr float kStopWordWeight = 0.2f;
constexpr float kPairWeight = 0.6f;
// Total weight of one word's trigrams, shared among them.
constexpr float kTrigramWeight = 0.6f;

// 64-bit FNV-1a with a splitmix64 finish, so that every bit depends on every byte.
std::uint64_t feature_hash(std::string_view kind, std::string_view feature) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(kind);
  mix(std::string_view("\x1f", 1));
  mix(feature);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

void add(Vector& v, std::string_view kind, std::string_view feature, float weight) {
  const std::uint64_t h = feature_hash(kind, feature);
  const float sign = (h >> 63) ? -1.0f : 1.0f;
  v[static_cast<std::size_t>(h % v.size())] += sign * weight;
}

// Case-folded, accents removed, compatibility forms unified (NFKC).
std::string normalised(std::string_view input) {
  std::string valid = text::valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
  utf8proc_uint8_t* out = nullptr;
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                      UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK);
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &out, options);
  if (n < 0) return valid;
  std::string s(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return s;
}

bool is_word_char(utf8proc_int32_t c) { return c >= 0 && text::letter_or_number(static_cast<char32_t>(c)); }

// Runs of letters and digits, each with the byte offsets of its code points.
struct Word {
  std::string text;
  std::vector<std::size_t> starts;
};

std::vector<Word> words_of(const std::string& s) {
  std::vector<Word> out;
  Word current;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto len = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(p + i, len - i, &c);
    if (n <= 0) break;
    if (is_word_char(c)) {
      current.starts.push_back(current.text.size());
      current.text.append(s, static_cast<std::size_t>(i), static_cast<std::size_t>(n));
    } else if (!current.text.empty()) {
      out.push_back(std::move(current));
      current = Word{};
    }
    i += n;
  }
  if (!current.text.empty()) out.push_back(std::move(current));
  return out;
}

// The trigrams of the word with its edges marked: "^ab", "abc", ..., "yz$".
void add_trigrams(Vector& v, const Word& w) {
  const std::size_t chars = w.starts.size();
  if (chars < 2) return;
  std::vector<std::string> grams;
  std::string marked = "^" + w.text + "$";
  std::vector<std::size_t> starts{0};
  for (auto s : w.starts) starts.push_back(s + 1);
  starts.push_back(marked.size() - 1);
  starts.push_back(marked.size());
  for (std::size_t i = 0; i + 3 < starts.size(); ++i)
    grams.push_back(marked.substr(starts[i], starts[i + 3] - starts[i]));
  const float each = kTrigramWeight / std::sqrt(static_cast<float>(grams.size()));
  for (const auto& g : grams) add(v, "t", g, each);
}

}  // namespace

Vector lexical_embed(std::string_view text, std::size_t dimension) {
  Vector v(dimension, 0.0f);
  const auto words = words_of(normalised(text));
  std::vector<std::string> stems;
  for (const auto& w : words) stems.push_back(text::stem(w.text));
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool stop = text::stop_word(words[i].text);
    add(v, "w", stems[i], stop ? kStopWordWeight : kWordWeight);
    if (!stop) add_trigrams(v, words[i]);
    if (i + 1 < words.size()) add(v, "p", stems[i] + " " + stems[i + 1], kPairWeight);
  }
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm == 0.0) {
    // A text without words still gets a unit vector, the same for all such texts.
    add(v, "e", "", 1.0f);
    norm = 1.0;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= scale;
  return v;
}

}  // namespace tr_core::embed::detail
