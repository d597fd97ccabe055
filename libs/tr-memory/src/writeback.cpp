/*
 * Decides whether a text or procedure repeats one already held, and turns scored episodes into
 * bullet lines. Texts are compared as sets of lowercased words, so word order, repetition and
 * punctuation do not count. word_set feeds same_text, which known_text and known_procedure apply
 * to two lists in turn, stopping at the first match. For output, sort_by_score must run before
 * bullet_lines, which takes the first entries in whatever order it finds them.
 */
#include "tr_memory/writeback.hpp"

#include <algorithm>

#include "tr_memory/order.hpp"
#include "unicode.hpp"

namespace tr_memory::writeback {

WordSet word_set(std::string_view text) {
  WordSet words;
  std::size_t start = std::string_view::npos;
  auto close = [&](std::size_t end) {
    if (start != std::string_view::npos && end > start) words.insert(unicode::lower(text.substr(start, end - start)));
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode(text, i);
    // An undecodable byte comes back as U+FFFD with length 1 and ends the word, whereas a real
    // U+FFFD takes three bytes in UTF-8.
    bool alnum = !(d.cp == 0xFFFD && d.len == 1) && unicode::is_alnum(d.cp);
    if (alnum) {
      if (start == std::string_view::npos) start = i;
    } else {
      close(i);
    }
    i += d.len;
  }
  close(text.size());
  return words;
}

std::size_t shared_words(const WordSet& s, const WordSet& t) {
  std::size_t n = 0;
  for (const auto& w : s) n += t.count(w);
  return n;
}

std::size_t unshared_words(const WordSet& s, const WordSet& t) {
  std::size_t n = 0;
  for (const auto& w : s) n += t.count(w) ? 0 : 1;
  return n;
}

bool same_text(std::string_view a, std::string_view b) {
  WordSet wa = word_set(a), wb = word_set(b);
  if (wa.empty() || wb.empty()) return wa.empty() && wb.empty();
  const WordSet& small = wa.size() <= wb.size() ? wa : wb;
  const WordSet& large = wa.size() <= wb.size() ? wb : wa;
  double c = static_cast<double>(shared_words(small, large));
  // A cheap rejection first: a pair that reaches 0.8 in the last test reaches at least 0.88 here,
  // so no match is lost.
  if (2.0 * c / static_cast<double>(wa.size() + wb.size()) < 0.8) return false;
  double u = static_cast<double>(unshared_words(small, large));
  return c / (static_cast<double>(large.size()) + u) >= 0.8;
}

bool known_text(std::span<const Episode> first, std::span<const Episode> second, std::string_view text) {
  for (auto list : {first, second})
    for (const auto& e : list)
      if (same_text(e.text, text)) return true;
  return false;
}

bool known_procedure(std::span<const Episode> first, std::span<const Episode> second, std::string_view failed,
                     const std::vector<std::string>& steps, std::string_view text) {
  for (auto list : {first, second})
    for (const auto& e : list) {
      // The same failed command with the same steps is a repeat even when the wording differs.
      if (e.procedure && e.procedure->failed == failed && e.procedure->steps == steps) return true;
      if (same_text(e.text, text)) return true;
    }
  return false;
}

void sort_by_score(std::vector<std::pair<float, Episode>>& scored) {
  // Stable, so entries with equal scores keep the order they arrived in.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return order::total_cmp(a.first, b.first) > 0; });
}

std::vector<std::string> bullet_lines(const std::vector<std::pair<float, Episode>>& scored, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back("- " + scored[i].second.full_text());
  return out;
}

}  // namespace tr_memory::writeback
