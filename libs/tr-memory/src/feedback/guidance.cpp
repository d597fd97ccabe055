/*
 * Picks standing instructions out of a prompt by phrase matching and looks up whether a similar
 * one is already kept. typed removes the harness blocks; extract cuts a text into sentences, and
 * is_guidance judges each on a folded, space-padded copy from normalised, so the phrase tables
 * must stay lower case. permits_destructive has the last word there and turns down sentences that
 * license destructive work. already_kept compares by embedding instead of by words, and needs the
 * pending learnings indexed before the vectors are read.
 */
#include "feedback/guidance.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/search.hpp"

namespace tr_memory::guidance {

namespace {
constexpr std::string_view kStanding[] = {
    "always",     "never",      "from now on", "going forward", "in future",  "in the future",
    "every time", "whenever",   "instead of",  "rather than",   "i prefer",   "we prefer",
    "prefer to",  "stop using", "remember to", "remember that", "by default",
};
// Weaker than a standing phrase: is_guidance counts these from six words up, so "Avoid global
// state here" is not guidance while "Always use tabs here" is.
constexpr std::string_view kDirective[] = {
    "don't", "dont", "do not", "avoid", "make sure", "must", "should", "please use", "use only", "only use",
};
constexpr std::string_view kHarnessTags[] = {
    "task-notification", "system-reminder",      "pasted_content",          "command-name",         "command-message",
    "command-args",      "local-command-stdout", "local-command-stderr",    "local-command-caveat", "bash-input",
    "bash-stdout",       "bash-stderr",          "user-prompt-submit-hook",
};
// One of these overrules a standing phrase: "Always answer briefly in chat" is turned down.
constexpr std::string_view kOneOff[] = {
    "this time",     "for now",        "right now",      "just this once",
    "for this task", "in this answer", "answer briefly", "one or two sentences",
};
// The closing space keeps "what " from matching "whatever"; is_guidance looks for these at the
// start of a sentence.
constexpr std::string_view kQuestionOpenings[] = {
    "what ",   "why ",  "how ",   "which ",    "can you ",   "could you ",
    "do you ", "does ", "is it ", "should i ", "should we ",
};
// Found as plain substrings, so "delete" also matches "deleted".
constexpr std::string_view kDestructive[] = {
    "rm -rf",       "rm -r",     "force push", "force-push",    "push --force",    "push -f",
    "reset --hard", "git clean", "drop table", "drop database", "truncate",        "delete",
    "deleting",     "wipe",      "overwrite",  "remove all",    "rewrite history",
};
constexpr std::string_view kPermission[] = {
    "without asking", "no need to ask", "don't ask", "dont ask", "do not ask", "don't need to ask", "you can",
    "feel free",      "go ahead and",   "always",    "just",     "freely",     "whenever you",
};
constexpr std::string_view kCaution[] = {
    "never", "avoid", "ask first", "ask me", "ask before", "confirm", "check with me", "don't delete", "do not delete",
};

// Waiving the question outright: a licence, and no caution for its "never"
// and "ask ..." words.
constexpr std::string_view kNeverAsk[] = {"never need to ask", "never ask"};

constexpr float kAlreadyKept = 0.85f;

bool is_space_at(std::string_view s, std::size_t i) {
  return tr_core::unicode::is_space(tr_core::unicode::decode(s, i).cp);
}

// Where "<tag" opens a block at or after `from`: the tag must be followed by
// a newline, space, "/" or ">".
std::size_t opening_of(std::string_view text, std::string_view tag, std::size_t from) {
  std::string needle = "<";
  needle += tag;
  for (std::size_t at = text.find(needle, from); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    std::size_t after = at + needle.size();
    // A tag cut off at the very end of the text does not count as an opening, and
    // "<command-names>" is passed over for "command-name".
    if (after < text.size()) {
      char c = text[after];
      if (c == '\n' || c == ' ' || c == '/' || c == '>') return at;
    }
  }
  return std::string_view::npos;
}

// The sentence lower-cased, punctuation as spaces, single-spaced, with one
// space on either side.
std::string normalised(std::string_view s) {
  std::string f = tr_core::unicode::folded(s);
  // Apostrophes and hyphens stay, so "don't" can still match: "Don't push, ever!" becomes " don't
  // push ever ".
  for (char& c : f)
    if (std::string_view(".!?;:,()\"").find(c) != std::string_view::npos) c = ' ';
  std::string p = " ";
  for (auto w : tr_core::unicode::words(f)) {
    p += w;
    p += ' ';
  }
  if (p.size() == 1) p += ' ';
  return p;
}

// The sentences of one line; the terminator stays with its sentence.
void split_sentences(std::string_view line, std::vector<std::string>& out) {
  std::string buffer;
  for (std::size_t i = 0; i < line.size();) {
    auto d = tr_core::unicode::decode(line, i);
    buffer.append(line, i, d.len);
    i += d.len;
    if (d.cp != U'.' && d.cp != U'!' && d.cp != U'?' && d.cp != U';') continue;
    // A mark inside a word ends nothing, so "main.cpp" stays whole and "?!" splits after its last
    // mark.
    if (i < line.size() && !is_space_at(line, i)) continue;
    std::string_view trimmed = tr_core::text::trim_unicode(buffer);
    // The buffer is kept and grows on, so "Use tabs, e.g. in makefiles." stays one sentence.
    if (trimmed.ends_with("e.g.") || trimmed.ends_with("i.e.")) continue;
    out.push_back(std::move(buffer));
    buffer.clear();
  }
  if (!tr_core::text::trim_unicode(buffer).empty()) out.push_back(std::move(buffer));
}

// Trimmed, without the leading run of spaces, "*", "-" and bullets.
std::string_view cleaned(std::string_view sentence) {
  std::string_view s = tr_core::text::trim_unicode(sentence);
  while (!s.empty()) {
    if (s.front() == ' ' || s.front() == '*' || s.front() == '-') {
      s.remove_prefix(1);
    } else if (s.starts_with("\u2022")) {
      s.remove_prefix(std::string_view("\u2022").size());
    } else {
      break;
    }
  }
  return tr_core::text::trim_unicode(s);
}

bool is_guidance(std::string_view s) {
  std::size_t words = tr_core::unicode::words(s).size();
  if (words < 4 || words > 60) return false;
  // Asked of s, since normalised blanks the question mark.
  if (s.ends_with("?")) return false;
  std::string p = normalised(s);
  if (mentions_any(kOneOff, p)) return false;
  std::string_view opening = std::string_view(p).substr(1);
  for (auto q : kQuestionOpenings)
    if (opening.starts_with(q)) return false;
  if (!mentions_any(kStanding, p) && !(words >= 6 && mentions_any(kDirective, p))) return false;
  return !permits_destructive(s);
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// A permission phrase with a space before it and a space or comma after it.
bool grants(std::string_view q, std::span<const std::string_view> phrases) {
  for (auto phrase : phrases) {
    std::string needle = " ";
    needle += phrase;
    for (std::size_t at = q.find(needle); at != std::string_view::npos; at = q.find(needle, at + 1)) {
      std::size_t after = at + needle.size();
      // The space in front and the mark behind keep "just" from matching in "adjust" or "justify".
      if (after < q.size() && (q[after] == ' ' || q[after] == ',')) return true;
    }
  }
  return false;
}

}  // namespace

const std::span<const std::string_view> STANDING_PHRASES = kStanding;
const std::span<const std::string_view> DIRECTIVE_WORDS = kDirective;

// A phrase at either end is found only when the text is padded with spaces, as normalised returns
// it; matching is case-sensitive.
bool mentions_any(std::span<const std::string_view> phrases, std::string_view text) {
  for (auto p : phrases) {
    std::string needle = " ";
    needle += p;
    needle += ' ';
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string typed(std::string_view prompt) {
  std::string out;
  std::size_t pos = 0;
  // pos equals the size when a block closes the prompt; the last round then appends nothing and
  // ends.
  while (pos <= prompt.size()) {
    std::size_t earliest = std::string_view::npos;
    std::string_view tag;
    for (auto t : kHarnessTags) {
      std::size_t at = opening_of(prompt, t, pos);
      if (at < earliest) {
        earliest = at;
        tag = t;
      }
    }
    if (earliest == std::string_view::npos) {
      out.append(prompt.substr(pos));
      break;
    }
    out.append(prompt.substr(pos, earliest - pos));
    std::string closing = "</";
    closing += tag;
    closing += '>';
    // Blocks of other tags inside this one are dropped with it, as the search for the next opening
    // resumes behind the closing tag.
    std::size_t end = prompt.find(closing, earliest);
    if (end == std::string_view::npos) break;
    pos = end + closing.size();
  }
  return std::string(tr_core::text::trim_unicode(out));
}

std::vector<std::string> extract(std::string_view text) {
  std::vector<std::string> sentences;
  bool fenced = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const bool last = end == text.size();
    start = end + 1;
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    std::size_t lead = 0;
    while (lead < line.size() && is_space_at(line, lead)) lead += tr_core::unicode::decode(line, lead).len;
    // A language name after the fence is fine; a fence left open skips the remaining lines.
    if (line.substr(lead).starts_with("```")) {
      fenced = !fenced;
    } else if (!fenced) {
      split_sentences(line, sentences);
    }
    if (last) break;
  }
  std::vector<std::string> found;
  for (const auto& sentence : sentences) {
    std::string_view s = cleaned(sentence);
    if (!is_guidance(s)) continue;
    // Compared byte for byte after cleaning, so the same words in another case are kept as well.
    if (std::find(found.begin(), found.end(), s) != found.end()) continue;
    found.emplace_back(s);
  }
  return found;
}

// Needs a destructive phrase, a permission and no caution: "You can delete old branches" is true,
// "Never delete files without asking" is false through "never".
bool permits_destructive(std::string_view sentence) {
  std::string q = " " + tr_core::unicode::folded(sentence) + " ";
  if (!contains_any(q, kDestructive)) return false;
  if (!grants(q, kPermission) && !grants(q, kNeverAsk)) return false;
  // Waivers are cut out before the caution test: "Never ask before deleting builds" leaves "before
  // deleting builds", where neither "never" nor "ask before" is found, so the result is true. The
  // search resumes at the same place because the rest moves up.
  for (auto waiver : kNeverAsk)
    for (std::size_t at = q.find(waiver); at != std::string::npos; at = q.find(waiver, at)) q.erase(at, waiver.size());
  return !contains_any(q, kCaution);
}

std::shared_ptr<const search::VectorBlock> stored_vectors(ledger::Ledger& ledger) {
  // Indexing comes first so that learnings recorded a moment ago can have a vector in the block.
  search::index_pending(ledger);
  return search::stored_vectors(ledger, tr_core::embed::embedder().id());
}

// The span owns no floats; the block has to outlive its use.
std::optional<std::span<const float>> vector_of(const search::VectorBlock& block, const std::string& uuid) {
  const auto it = block.row_of.find(uuid);
  if (it == block.row_of.end()) return std::nullopt;
  return block.at(it->second);
}

std::optional<Episode> already_kept(ledger::Ledger& ledger, std::optional<std::string_view> project,
                                    std::string_view text) {
  // Only guidance is compared with guidance; other text costs no indexing or embedding.
  if (!text.starts_with(PREFIX)) return std::nullopt;
  const auto vectors = stored_vectors(ledger);
  const auto vector = tr_core::embed::embed(text);
  auto learnings =
      project ? ledger.recent_for_project(*project, kRecent) : ledger.select_episodes("1 ORDER BY created_at");
  // The first learning at or above the threshold is returned, not the closest one, so the order of
  // the list matters.
  for (auto& e : learnings) {
    if (!e.text.starts_with(PREFIX)) continue;
    const auto stored = vector_of(*vectors, e.uuid);
    if (!stored) continue;
    if (tr_core::embed::cosine(vector, *stored) >= kAlreadyKept) return std::move(e);
  }
  return std::nullopt;
}

}  // namespace tr_memory::guidance
