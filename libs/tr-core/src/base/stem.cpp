#include <libstemmer.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "tr_core/base/stem.hpp"

namespace tr_core::text {

namespace {

// A Snowball stemmer keeps its state between calls: one per thread.
struct Stemmer {
  sb_stemmer* english = sb_stemmer_new("english", nullptr);
  Stemmer() = default;
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;
  ~Stemmer() {
    if (english != nullptr) sb_stemmer_delete(english);
  }
};

// Frequent English words, question words among them, carry little of a text's meaning.
constexpr std::array<std::string_view, 75> kStopWords = {
    "a",    "about", "after", "all",   "also", "an",   "and",    "any",   "are",  "as",   "at",  "be",    "been",
    "but",  "by",    "can",   "could", "did",  "do",   "does",   "for",   "from", "had",  "has", "have",  "he",
    "her",  "his",   "how",   "i",     "if",   "in",   "into",   "is",    "it",   "its",  "me",  "my",    "no",
    "not",  "of",    "on",    "or",    "our",  "she",  "should", "so",    "than", "that", "the", "their", "them",
    "then", "there", "these", "they",  "this", "to",   "too",    "up",    "us",   "was",  "we",  "were",  "what",
    "when", "where", "which", "who",   "why",  "will", "with",   "would", "you",  "your",
};
static_assert(std::is_sorted(kStopWords.begin(), kStopWords.end()));
// Longer words are never looked up.
constexpr std::size_t kLongestStopWord = [] {
  std::size_t longest = 0;
  for (const auto w : kStopWords) longest = std::max(longest, w.size());
  return longest;
}();

}  // namespace

bool stop_word(std::string_view word) {
  return word.size() <= kLongestStopWord && std::binary_search(kStopWords.begin(), kStopWords.end(), word);
}

std::string stem(std::string_view word) {
  thread_local Stemmer stemmer;
  if (stemmer.english == nullptr || word.empty()) return std::string(word);
  const sb_symbol* out =
      sb_stemmer_stem(stemmer.english, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  // Nothing only when the stemmer ran out of memory: the word stands.
  if (out == nullptr) return std::string(word);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer.english)));
}

}  // namespace tr_core::text
