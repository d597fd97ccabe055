/*
 * Grades learnings that were served to a session, using what happens afterwards as evidence.
 * on_prompt looks for a correction in the user's next prompt, and on_turn_end looks for checks
 * that passed during the turn. Both get their candidates from served_since, which rebuilds from
 * the ledger's events what was served and how it was graded, and both record the outcome through
 * research::grade. Existing grades decide whether an entry is graded again, so no state is kept
 * here between calls.
 */
#include "feedback/grading.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_memory/ledger/procedure.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_memory::grading {

namespace {

using learnlog::Grade;

// Limits the part of a prompt or check command quoted in a grade's signal.
constexpr std::size_t kQuoteChars = 80;

// Compared with lowered text, so entries must be lower case with straight apostrophes. The space
// in "no. " keeps "no.5" from matching.
constexpr std::string_view kRedirects[] = {
    "that's wrong",
    "that is wrong",
    "that's incorrect",
    "that is incorrect",
    "that's not right",
    "not what i asked",
    "not what i meant",
    "that's outdated",
    "that is outdated",
    "out of date",
    "wrong answer",
    "you're wrong",
    "that didn't work",
    "that doesn't work",
    "no, ",
    "no. ",
    "undo that",
};

// Whether the character before byte `at` ends a word, so that a phrase found there
// would only be the tail of a longer word ("nano, " holds "no, ").
bool inside_word(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  // Steps back over UTF-8 continuation bytes to the start of the previous character, so an
  // accented letter is judged whole.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
  return tr_core::unicode::is_alnum(tr_core::unicode::decode(text, start).cp);
}

bool holds_phrase(std::string_view text, std::string_view phrase) {
  // A hit inside a word does not end the search: in "nano, no, " the first "no, " is rejected and
  // the second counts.
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    if (!inside_word(text, at)) return true;
  }
  return false;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // Resuming after the inserted text keeps it from being searched again. `from` must not be empty,
  // since an empty match would keep the loop going forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string joined(std::span<const std::string_view> lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool has(const std::vector<Grade>& grades, Grade grade) {
  return std::find(grades.begin(), grades.end(), grade) != grades.end();
}

}  // namespace

std::optional<What> kind_of(std::span<const learnlog::Event> events) {
  // The first Learned event decides. The guidance prefix is tested before the kind, so a procedure
  // whose text starts with it counts as user guidance.
  for (const auto& e : events) {
    const auto* learned = std::get_if<learnlog::Learned>(&e.body);
    if (!learned) continue;
    const auto* episode = learned->learning.episode();
    if (!episode) return What::research;
    if (episode->text.starts_with("User guidance: ")) return What::user_guidance;
    if (episode->kind == Kind::procedure) return What::procedure;
    return What::other_learning;
  }
  return std::nullopt;
}

std::optional<std::string> redirect(std::string_view prompt) {
  const std::string lowered = replace_all(tr_core::unicode::lower(prompt), "\u2019", "'");
  // The added space lets a prompt that is just "no," match "no, ". The quote further down is taken
  // from the prompt as typed, not from this lowered copy.
  const std::string text = fmt::format("{} ", tr_core::text::trim_unicode(lowered));
  if (research::asks_fresh(text)) return "the user asked for a fresh check";
  for (const std::string_view phrase : kRedirects) {
    if (holds_phrase(text, phrase)) {
      return fmt::format("the user said: \"{}\"",
                         tr_core::unicode::first_chars(tr_core::text::trim_unicode(prompt), kQuoteChars));
    }
  }
  return std::nullopt;
}

std::vector<Entry> served_since(const ledger::Ledger& ledger, std::string_view session, std::string_view since) {
  // The rows are copied out first, so the statement is finished before for_learning reads the
  // ledger again. LIKE only narrows the rows, as the session text could occur anywhere in the
  // JSON; the exact session comparison follows in the loop.
  const std::vector<std::string> rows = tr_core::db::guard([&] {
    auto use = ledger.statement(
        "SELECT json FROM events WHERE type IN ('served', 'graded') AND at >= ?1 AND json LIKE '%' || ?2 || '%' ORDER "
        "BY at, id",
        since, session);
    SQLite::Statement& st = *use;
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
  });
  std::vector<Entry> entries;
  // The pointer is valid only until the next push_back, which may move the entries.
  const auto entry_of = [&](const std::string& learning) -> Entry* {
    const auto it =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.learning == learning; });
    return it == entries.end() ? nullptr : &*it;
  };
  for (const std::string& row : rows) {
    learnlog::Event event;
    try {
      event = learnlog::Event::from_json(row);
    } catch (const std::exception&) {
      continue;
    }
    if (const auto* served = std::get_if<learnlog::Served>(&event.body)) {
      // A learning served several times gets one entry, at its first serving. Since rows come in
      // time order, a grade is attached only if the learning was served earlier within the window.
      if (served->session != session || entry_of(served->learning)) continue;
      const auto events = learnlog::for_learning(ledger, served->learning);
      entries.push_back({served->learning, kind_of(events).value_or(What::other_learning), {}});
    } else if (const auto* graded = std::get_if<learnlog::Graded>(&event.body)) {
      if (graded->session != session) continue;
      if (Entry* entry = entry_of(graded->learning)) entry->grades.push_back(graded->grade);
    }
  }
  return entries;
}

std::vector<std::pair<std::string, learnlog::Grade>> on_prompt(ledger::Ledger& ledger, std::string_view session,
                                                               std::string_view prompt, std::string_view since) {
  const std::optional<std::string> signal = redirect(prompt);
  const std::optional<std::string> who{std::string(session)};
  std::vector<std::pair<std::string, Grade>> graded;
  for (const Entry& entry : served_since(ledger, session, since)) {
    // One correction marks each research entry not yet graded wrong, even if it was graded correct
    // before. Guidance works the other way: it needs a prompt without a correction and no grade at
    // all. Procedures and other learnings are left alone here.
    if (entry.what == What::research && signal && !has(entry.grades, Grade::wrong)) {
      research::grade(ledger, entry.learning, Grade::wrong, *signal, who);
      graded.emplace_back(entry.learning, Grade::wrong);
    } else if (entry.what == What::user_guidance && !signal && entry.grades.empty()) {
      research::grade(ledger, entry.learning, Grade::correct, "applied with no redirect", who);
      graded.emplace_back(entry.learning, Grade::correct);
    }
  }
  return graded;
}

std::string last_turn(std::string_view transcript) {
  const std::vector<std::string_view> lines = lines_of(transcript);
  // Searches backwards for the newest line that holds a user prompt and returns everything from
  // there on. Lines that are not JSON are passed over, and without a prompt the whole transcript
  // is returned.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const auto value = tr_core::json::try_parse(lines[i]);
    if (value && procedure::user_prompt_of_line(*value)) {
      return joined(std::span(lines).subspan(i));
    }
  }
  return joined(lines);
}

std::vector<std::string> on_turn_end(ledger::Ledger& ledger, std::string_view session, std::string_view since,
                                     std::string_view turn) {
  const std::vector<std::string> checks = procedure::passed_checks(turn);
  // Without a passed check there is no evidence, so the ledger is not read. With several, the last
  // one is quoted.
  if (checks.empty()) return {};
  const std::string signal = fmt::format("`{}` passed", tr_core::unicode::first_chars(checks.back(), kQuoteChars));
  const std::optional<std::string> who{std::string(session)};
  std::vector<std::string> graded;
  for (const Entry& entry : served_since(ledger, session, since)) {
    // Any earlier grade, right or wrong, stands, so a passing check does not overturn a user's
    // correction.
    if ((entry.what != What::research && entry.what != What::procedure) || !entry.grades.empty()) continue;
    research::grade(ledger, entry.learning, Grade::correct, signal, who);
    graded.push_back(entry.learning);
  }
  return graded;
}

}  // namespace tr_memory::grading
