/*
 * Decides whether a learned pattern applies to a goal or a text, and gives patterns and their
 * enums their word and JSON forms. for_goal and for_text build a MatchContext, and applies then
 * tests it by the pattern's scope: everywhere, by repository, by language or by site. Comparisons
 * run on case-folded text from fold, so "Rust" and "rust" are equal. Language names must match a
 * whole word, while site values may match any part of the text.
 */
#include "tr_core/pattern.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdlib>

#include "base/words.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"

namespace tr_core::learn {

namespace {

// to_string indexes these tables by enum value, so each must list its words in the order of the
// enumerators.
constexpr std::array<std::string_view, 4> kScope{"global", "repo", "language", "site"};
constexpr std::array<std::string_view, 3> kStatus{"pending", "approved", "rejected"};
constexpr std::array<std::string_view, 2> kOrigin{"learned", "user"};

// Case-folded text; invalid UTF-8 is first made valid.
std::string fold(std::string_view s) {
  // utf8proc_map gives an error on invalid UTF-8, so bad input is repaired first and can still be
  // folded.
  std::string valid = text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &out, UTF8PROC_CASEFOLD);
  // When folding fails, the unfolded text is used, so matching goes on but minds the case.
  if (n < 0) return valid;
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc and leaves it to the caller to free.
  std::free(out);
  return result;
}

bool letter_or_digit(utf8proc_int32_t c) { return text::letter_or_number(static_cast<char32_t>(c)); }

// The words of a folded text: runs of letters and digits.
bool has_word(std::string_view folded_text, std::string_view folded_word) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(folded_text.data());
  utf8proc_ssize_t len = static_cast<utf8proc_ssize_t>(folded_text.size());
  // Scans by code point and compares whole runs, so "go" is found in "a go tool" but not in
  // "good". start is meaningful only while in_word is true.
  utf8proc_ssize_t i = 0;
  std::size_t start = 0;
  bool in_word = false;
  while (i < len) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + i, len - i, &c);
    if (n <= 0) {
      // An undecodable byte is stepped over alone and ends the current word; without a step of at
      // least 1 the loop would not advance.
      n = 1;
      c = -1;
    }
    bool inside = c >= 0 && letter_or_digit(c);
    if (inside && !in_word) {
      start = static_cast<std::size_t>(i);
      in_word = true;
    } else if (!inside && in_word) {
      if (folded_text.substr(start, static_cast<std::size_t>(i) - start) == folded_word) return true;
      in_word = false;
    }
    i += n;
  }
  // A word that runs to the end of the text has no character after it to close it, so it is
  // compared here.
  return in_word && folded_text.substr(start) == folded_word;
}

}  // namespace

std::string_view to_string(Scope s) { return kScope[static_cast<std::size_t>(s)]; }
std::string_view to_string(PatternStatus s) { return kStatus[static_cast<std::size_t>(s)]; }
std::string_view to_string(Origin o) { return kOrigin[static_cast<std::size_t>(o)]; }

Scope parse_scope(std::string_view w) { return words::parse<Scope>(kScope, w, "Scope"); }
PatternStatus parse_pattern_status(std::string_view w) {
  return words::parse<PatternStatus>(kStatus, w, "PatternStatus");
}
Origin parse_origin(std::string_view w) { return words::parse<Origin>(kOrigin, w, "Origin"); }

const Pattern& pattern_of(const AddOutcome& outcome) {
  // Works for any outcome because each alternative has a pattern member. The reference points into
  // outcome and lasts no longer than it.
  return std::visit([](const auto& c) -> const Pattern& { return c.pattern; }, outcome);
}

bool MatchContext::applies(const Pattern& pattern) const {
  switch (pattern.scope) {
    case Scope::global:
      return true;
    case Scope::repo:
      // Without a known repository, repo patterns do not apply.
      return repo && fold(*repo) == fold(pattern.scope_value);
    case Scope::language: {
      auto value = fold(pattern.scope_value);
      // The listed languages are tried first; after that a mention in the text is enough, so a
      // goal titled "Port the parser to Rust" matches the value "rust" with no languages listed.
      for (const auto& l : languages)
        if (fold(l) == value) return true;
      return !value.empty() && has_word(fold(text), value);
    }
    case Scope::site: {
      // Searching for an empty string succeeds at position 0, so without this check an empty site
      // value would apply to every text.
      if (pattern.scope_value.empty()) return false;
      return fold(text).find(fold(pattern.scope_value)) != std::string::npos;
    }
  }
  return false;
}

MatchContext for_goal(const model::Goal& goal) {
  MatchContext c;
  // The line break keeps the last word of the title and the first of the description apart for
  // has_word.
  c.text = goal.title + "\n" + goal.description;
  c.repo = goal.repo;
  c.languages = goal.languages;
  return c;
}

// Leaves repo and languages empty, so repo patterns never apply and language patterns can match
// only through the text.
MatchContext for_text(std::string text) {
  MatchContext c;
  c.text = std::move(text);
  return c;
}

}  // namespace tr_core::learn

// ---- Shared JSON form -------------------------------------------------------------

namespace tr_core::learn {

void to_json(nlohmann::json& j, Scope s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, PatternStatus s) { j = std::string(to_string(s)); }
void to_json(nlohmann::json& j, Origin o) { j = std::string(to_string(o)); }

void to_json(nlohmann::json& j, const Pattern& p) {
  j = TR_JSON_MEMBERS(json::Value, p, id, trigger, guidance, scope, scope_value, status, origin, source_episode_ids,
                      uses);
  j["confidence"] = json::number(p.confidence);
  // null marks a pattern with no recorded use; the key is still written.
  j["last_used_at"] = p.last_used_at ? json::time_value(*p.last_used_at) : json::Value(nullptr);
  j["created_at"] = json::time_value(p.created_at);
  j["updated_at"] = json::time_value(p.updated_at);
}

}  // namespace tr_core::learn
