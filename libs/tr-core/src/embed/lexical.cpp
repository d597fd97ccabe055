#include "embed/lexical.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <utility>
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
// The words whose features a thread keeps, at most, but for the last text's.
constexpr std::size_t kKeptWords = 16384;
// A word of up to this many characters has its trigrams in its features themselves.
constexpr std::size_t kNearTrigrams = 12;

// A feature is hashed with 64-bit FNV-1a over its kind, a 0x1f byte and its text, with a
// splitmix64 finish, so that every bit depends on every byte.
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

constexpr std::uint64_t fnv(std::uint64_t h, std::string_view s) {
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// The hash state after a kind and its separator.
constexpr std::uint64_t kind_state(std::string_view kind) {
  return fnv(fnv(0xcbf29ce484222325ull, kind), std::string_view("\x1f", 1));
}
constexpr std::uint64_t kWordState = kind_state("w");
constexpr std::uint64_t kPairState = kind_state("p");
constexpr std::uint64_t kTrigramState = kind_state("t");

constexpr std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// Where a feature's hash falls in a vector of `dimension` floats and what it adds there.
struct Slot {
  std::uint32_t index = 0;  // vectors have far fewer than 2^32 floats
  float value = 0;
};

Slot slot_of(std::uint64_t hash, float weight, std::size_t dimension) {
  const float sign = (hash >> 63) ? -1.0f : 1.0f;
  return Slot{static_cast<std::uint32_t>(hash % dimension), sign * weight};
}

void add(Vector& v, Slot s) { v[s.index] += s.value; }

// Case-folded, accents removed, compatibility forms unified (NFKC). ASCII text only has its
// capitals made small by that.
std::string normalised(std::string_view input) {
  if (std::all_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::ascii_lower(input);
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

// Runs of letters and digits of the normalised text.
std::vector<std::string_view> words_of(const std::string& s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  const auto len = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t start = -1;
  utf8proc_ssize_t i = 0;
  while (i < len) {
    utf8proc_int32_t c = p[i];
    utf8proc_ssize_t n = 1;
    bool word = false;
    if (c < 0x80) {
      word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
    } else {
      n = utf8proc_iterate(p + i, len - i, &c);
      if (n <= 0) break;
      word = is_word_char(c);
    }
    if (word && start < 0) start = i;
    if (!word && start >= 0) {
      out.emplace_back(s.data() + start, static_cast<std::size_t>(i - start));
      start = -1;
    }
    i += n;
  }
  if (start >= 0) out.emplace_back(s.data() + start, static_cast<std::size_t>(i - start));
  return out;
}

// What a word adds wherever it stands in a vector of some dimension: its stem's feature, its
// trigrams' (of the word with its edges marked: "^ab", "abc", ..., "yz$", sharing one weight),
// and the hash state of a pair that it begins.
struct WordFeatures {
  std::string stem;
  Slot word;
  std::uint64_t pair = 0;
  // The trigrams, in the features themselves for a word of up to kNearTrigrams characters.
  std::size_t count = 0;
  std::array<Slot, kNearTrigrams> near{};
  std::vector<Slot> far;

  // The i-th of `count` trigrams.
  void set(std::size_t i, Slot t) {
    if (count <= near.size())
      near[i] = t;
    else
      far.push_back(t);
  }
  std::span<const Slot> trigrams() const {
    return count <= near.size() ? std::span<const Slot>(near.data(), count) : std::span<const Slot>(far);
  }
};

WordFeatures features_of(std::string_view word, std::size_t dimension) {
  WordFeatures f;
  f.stem = text::stem(word);
  const bool stop = text::stop_word(word);
  f.word = slot_of(finish(fnv(kWordState, f.stem)), stop ? kStopWordWeight : kWordWeight, dimension);
  f.pair = fnv(fnv(kPairState, f.stem), " ");
  if (stop) return f;
  const std::size_t count = static_cast<std::size_t>(
      std::count_if(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  if (count < 2) return f;
  std::string marked;
  marked.reserve(word.size() + 2);
  marked.append("^").append(word).append("$");
  // The start of the code point after the one at `i`, or the end.
  const auto next = [&](std::size_t i) {
    do ++i;
    while (i < marked.size() && (static_cast<unsigned char>(marked[i]) & 0xC0) == 0x80);
    return i;
  };
  const float weight = kTrigramWeight / std::sqrt(static_cast<float>(count));
  f.count = count;
  if (count > f.near.size()) f.far.reserve(count);
  std::size_t a = 0, b = next(a), c = next(b), d = next(c);
  for (std::size_t i = 0; i < count; ++i) {
    f.set(i, slot_of(finish(fnv(kTrigramState, std::string_view(marked).substr(a, d - a))), weight, dimension));
    a = b;
    b = c;
    c = d;
    if (d < marked.size()) d = next(d);
  }
  return f;
}

// The features of the words this thread met lately, for one dimension, in a flat table of
// their hashes that stays in the processor's cache: a lookup reads one entry besides the word's
// own. When kKeptWords are kept, the next text starts them afresh.
struct KeptWords {
  struct Word {
    std::string text;
    WordFeatures features;
  };
  // A kept word's place in `words` plus one (none: 0), beside the top bits of its hash.
  struct Place {
    std::uint16_t tag = 0;
    std::uint16_t at = 0;
  };
  static constexpr std::size_t kPlaces = 2 * kKeptWords;  // a power of two
  static_assert(kPlaces / 2 <= 0xffff);

  std::size_t dimension = 0;
  // Room for kKeptWords taken at once, so that it is never moved while a text is embedded and the
  // thread's heap does not grow a page at a time as it fills; a text's new words past it wait in
  // `unlisted` until the next text.
  std::vector<Word> words;
  std::deque<Word> unlisted;
  std::vector<Place> places = std::vector<Place>(kPlaces);

  void start(std::size_t d) {
    unlisted.clear();
    if (d == dimension && words.size() < kKeptWords) return;
    words.clear();
    words.reserve(kKeptWords);
    std::fill(places.begin(), places.end(), Place{});
    dimension = d;
  }
  const WordFeatures& features(std::string_view word) {
    const std::uint64_t hash = std::hash<std::string_view>{}(word);
    const auto tag = static_cast<std::uint16_t>(hash >> 48);
    std::size_t i = hash & (kPlaces - 1);
    for (; places[i].at != 0; i = (i + 1) & (kPlaces - 1)) {
      if (places[i].tag != tag) continue;
      const Word& kept = words[places[i].at - 1];
      if (kept.text == word) return kept.features;
    }
    Word added{std::string(word), features_of(word, dimension)};
    // Once half the places are taken, a text's further new words go unlisted until the next text.
    if (words.size() == kKeptWords) return unlisted.emplace_back(std::move(added)).features;
    words.push_back(std::move(added));
    places[i] = Place{tag, static_cast<std::uint16_t>(words.size())};
    return words.back().features;
  }
};

KeptWords& kept_words() {
  thread_local KeptWords kept;
  return kept;
}

}  // namespace

Vector lexical_embed(std::string_view text, std::size_t dimension) {
  Vector v(dimension, 0.0f);
  const std::string norm_text = normalised(text);
  const auto words = words_of(norm_text);
  KeptWords& kept = kept_words();
  kept.start(dimension);
  std::vector<const WordFeatures*> f;
  f.reserve(words.size());
  for (const auto w : words) f.push_back(&kept.features(w));
  for (std::size_t i = 0; i < f.size(); ++i) {
    add(v, f[i]->word);
    for (const Slot t : f[i]->trigrams()) add(v, t);
    if (i + 1 < f.size()) add(v, slot_of(finish(fnv(f[i]->pair, f[i + 1]->stem)), kPairWeight, dimension));
  }
  double norm = 0.0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm == 0.0) {
    // A text without words still gets a unit vector, the same for all such texts.
    add(v, slot_of(finish(kind_state("e")), 1.0f, dimension));
    norm = 1.0;
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (auto& x : v) x *= scale;
  return v;
}

}  // namespace tr_core::embed::detail
