/*
 * Holds two phrase tables and a plain substring test for whether a text contains a phrase from
 * such a list.
 */
#include "tr_memory/guidance.hpp"

#include <string>

namespace tr_memory::guidance {

namespace {
constexpr std::string_view kStanding[] = {
    "always",     "never",      "from now on", "going forward", "in future",  "in the future",
    "every time", "whenever",   "instead of",  "rather than",   "i prefer",   "we prefer",
    "prefer to",  "stop using", "remember to", "remember that", "by default",
};
constexpr std::string_view kDirective[] = {
    "don't", "dont", "do not", "avoid", "make sure", "must", "should", "please use", "use only", "only use",
};
}  // namespace

const std::span<const std::string_view> STANDING_PHRASES = kStanding;
const std::span<const std::string_view> DIRECTIVE_WORDS = kDirective;

bool mentions_any(std::span<const std::string_view> phrases, std::string_view text) {
  for (auto p : phrases) {
    // The spaces make a phrase match whole words: "must" is found in "you must go" but not in
    // "mustard". A phrase at the very start or end of the text matches only if the text itself has
    // a space there.
    std::string needle = " ";
    needle += p;
    needle += ' ';
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace tr_memory::guidance
