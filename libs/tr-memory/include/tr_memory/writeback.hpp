#pragma once
// Word-overlap tests of write-back: whether two texts say the same thing, and
// whether a learning or procedure is already kept.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tr_memory/episode.hpp"

namespace tr_memory::writeback {

using WordSet = std::unordered_set<std::string>;

// Distinct lower-cased runs of alphanumeric characters.
WordSet word_set(std::string_view text);
// Words of s that t also holds.
std::size_t shared_words(const WordSet& s, const WordSet& t);
// Words of s that t does not hold.
std::size_t unshared_words(const WordSet& s, const WordSet& t);

// Jaccard index of the two word sets at 0.8 or more (two empty sets are the same).
bool same_text(std::string_view a, std::string_view b);

// A learning of either list (first, then second) whose text is the same as `text`.
bool known_text(std::span<const Episode> first, std::span<const Episode> second, std::string_view text);

// A learning with the same failed command and steps, or the same text.
bool known_procedure(std::span<const Episode> first, std::span<const Episode> second, std::string_view failed,
                     const std::vector<std::string>& steps, std::string_view text);

// Score descending (total order); stable.
void sort_by_score(std::vector<std::pair<float, Episode>>& scored);

// "- " and the full text of each of the first n learnings.
std::vector<std::string> bullet_lines(const std::vector<std::pair<float, Episode>>& scored, std::size_t n);

}  // namespace tr_memory::writeback
