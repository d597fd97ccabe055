/*
 * Stores learnings without storing the same one twice, and holds the comparison helpers that the
 * other write-back steps use. A call to record looks for an equivalent stored episode, refuses
 * team learnings that look like they hold a secret, and only then inserts. After that, similar can
 * look for related learnings and supersede can log that one replaces another. The word-set
 * functions find near repeats, while same_as finds exact ones.
 */
#include "tr_memory/writeback.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/order.hpp"
#include "feedback/guidance.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/home.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/learnlog.hpp"

namespace tr_memory::writeback {

namespace {

// The search asks for this many hits whatever limit the caller gives; similar_hits filters and
// shortens them afterwards.
constexpr std::size_t kSimilarSearch = 10;

// Runs after the learning is inserted, so an exception leaving here would report a stored learning
// as failed.
void note_recorded(const tr_core::Home& home, Kind kind) {
  if (home.dir.empty()) return;  // settings not loaded from a home count nothing
  try {
    tr_core::telemetry::record(home, tr_core::telemetry::Event::learning_recorded(kind.name()));
  } catch (...) {  // usage counts never stop the memory
  }
}

}  // namespace

// The returned episode may be an earlier one that says the same, so callers cannot assume a new
// uuid or that anything was inserted. Throws for a failed learning without a reason and for a team
// learning that seems to hold a secret; in both cases nothing is inserted.
Episode record(const config::Config& settings, ledger::Ledger& ledger, Space space, Kind kind,
               std::optional<std::string> project, std::string_view text, Reason reason,
               const std::optional<std::string>& session_id, std::optional<procedure::Procedure> procedure) {
  if (space == Space::private_) {
    // This lookup must come before project is moved into the episode below, because the view
    // points into it. A match is returned whatever kind, reason or procedure the caller passed.
    std::optional<std::string_view> in;
    if (project) in = *project;
    if (auto kept = guidance::already_kept(ledger, in, tr_core::text::trim_unicode(text))) return std::move(*kept);
  }
  Episode episode =
      Episode::make(settings.user_id, space, kind, std::move(project), text).with_reason(std::move(reason));
  // Attached before validate, so that the check sees the complete episode.
  episode.procedure = std::move(procedure);
  episode.validate();
  if (episode.kind == Kind::failed && !episode.why)
    throw tr_core::Error("a failed learning needs `why`: what made the approach fail");

  // With a project only its recent episodes are compared; without one, all episodes of the space
  // are, oldest first.
  auto candidates = episode.project ? ledger.recent_for_project(*episode.project, guidance::kRecent)
                                    : ledger.select_episodes_with("space = ?1 ORDER BY created_at",
                                                                  {std::string(episode.space.name())});
  if (auto same = same_as(std::move(candidates), episode)) return std::move(*same);

  // Only team learnings are checked here, so a caller storing private ones has to look for secrets
  // itself. The log line and the error name the kind of secret, not the text, and the counter is
  // raised before the throw.
  if (episode.space == Space::team) {
    if (auto found = credentials::find(episode.full_text())) {
      hooks::log(settings, fmt::format("refused to share a learning: it looks like it holds a {}", *found));
      ledger.bump_meta("shares_refused");
      throw tr_core::Error(fmt::format(
          "not shared: this learning looks like it holds a {}. Remove the secret (or record it as private) and try "
          "again",
          *found));
    }
  }

  std::optional<std::string_view> session;
  if (session_id) session = *session_id;
  learnlog::insert(ledger, episode, false, session);
  note_recorded(settings.app, episode.kind);
  return episode;
}

std::vector<search::Hit> similar(ledger::Ledger& ledger, const Episode& episode, std::size_t limit,
                                 const search::Scorer& scorer) {
  std::optional<std::string_view> project;
  if (episode.project) project = *episode.project;
  // The new learning is indexed first, so that the search reads the stored vectors once.
  search::index_pending(ledger);
  // Only hits that the scorer scored are kept: without one there are none to look for.
  if (!search::may_rerank(scorer)) return {};
  // The episode was indexed above, so it can turn up among its own hits; similar_hits drops it by
  // uuid.
  auto hits = search::search(ledger, episode.full_text(), std::nullopt, project, kSimilarSearch, scorer);
  return similar_hits(std::move(hits), episode.uuid, limit);
}

// Neither episode is edited or deleted: the replacement is an event appended to the learning log.
// An unknown id throws, and replacing a learning by itself does nothing.
void supersede(ledger::Ledger& ledger, std::string_view replaced, const Episode& by, std::string_view why) {
  auto old = ledger.get(replaced);
  if (!old) throw tr_core::Error(fmt::format("no learning with id {}", replaced));
  if (old->uuid == by.uuid) return;
  std::string old_id = learnlog::learned_episode(ledger, *old);
  std::string new_id = learnlog::learned_episode(ledger, by);
  // The event is shared only when both learnings are in the team space; one private side is enough
  // to keep it in the project scope.
  auto scope =
      old->space == Space::team && by.space == Space::team ? learnlog::Scope::shared : learnlog::Scope::project;
  learnlog::append(ledger, scope, learnlog::SupersededBy{std::move(old_id), std::move(new_id), std::string(why)});
}

// Takes the list by value so that the match can be moved out. The first match wins, and the cheap
// fields are compared before full_text is built.
std::optional<Episode> same_as(std::vector<Episode> stored, const Episode& episode) {
  const std::string full = episode.full_text();
  for (auto& e : stored) {
    if (e.space == episode.space && e.kind == episode.kind && e.project == episode.project && e.full_text() == full)
      return std::move(e);
  }
  return std::nullopt;
}

std::vector<search::Hit> similar_hits(std::vector<search::Hit> hits, std::string_view uuid, std::size_t n) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hits.size() && kept < n; ++i) {
    const auto& h = hits[i];
    // NaN needs its own test because NaN < 0 is false and would let it through. A score of exactly
    // 0 is kept.
    if (h.episode.uuid == uuid || h.older || !h.rerank || std::isnan(*h.rerank) || *h.rerank < 0) continue;
    // Kept hits slide to the front in their order. With [self, 0.7, NaN, 0.2] and n = 2, 0.7 moves
    // to slot 0 and 0.2 to slot 1, and the rest is erased. The test avoids moving a hit onto
    // itself.
    if (kept != i) hits[kept] = std::move(hits[i]);
    ++kept;
  }
  hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end());
  return hits;
}

// Words are runs of alphanumeric characters, lowercased: "Build-it, build!" gives {build, it}.
// Undecodable bytes separate words.
WordSet word_set(std::string_view text) {
  WordSet words;
  std::size_t start = std::string_view::npos;
  auto close = [&](std::size_t end) {
    if (start != std::string_view::npos && end > start)
      words.insert(tr_core::unicode::lower(text.substr(start, end - start)));
    start = std::string_view::npos;
  };
  for (std::size_t i = 0; i < text.size();) {
    auto d = tr_core::unicode::decode(text, i);
    bool alnum = !(d.cp == 0xFFFD && d.len == 1) && tr_core::unicode::is_alnum(d.cp);
    if (alnum) {
      if (start == std::string_view::npos) start = i;
    } else {
      close(i);
    }
    i += d.len;
  }
  // Closes a word that runs to the end of the text, which no separator has ended.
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
  // Two texts without words count as the same; one without words never equals one with them. This
  // also keeps the divisions below from dividing by zero.
  if (wa.empty() || wb.empty()) return wa.empty() && wb.empty();
  const WordSet& small = wa.size() <= wb.size() ? wa : wb;
  const WordSet& large = wa.size() <= wb.size() ? wb : wa;
  double c = static_cast<double>(shared_words(small, large));
  if (2.0 * c / static_cast<double>(wa.size() + wb.size()) < 0.8) return false;
  double u = static_cast<double>(unshared_words(small, large));
  // Shared words over the union, which is the larger set plus the smaller set's own words. Two
  // sets of 10 sharing 9 give 9 / 11 = 0.82, a match; sharing 8 gives 8 / 12 = 0.67, no match.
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
      if (e.procedure && e.procedure->failed == failed && e.procedure->steps == steps) return true;
      // Procedures for different commands read alike; their texts never make a repeat.
      if (e.procedure && e.procedure->failed != failed) continue;
      // Reached by episodes without a procedure and by those for the same failed command with
      // other steps.
      if (same_text(e.text, text)) return true;
    }
  return false;
}

void sort_by_score(std::vector<std::pair<float, Episode>>& scored) {
  // Highest score first; equal scores keep their incoming order, so the order in which a caller
  // gathers episodes breaks ties.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return order::total_cmp(a.first, b.first) > 0; });
}

std::vector<std::string> bullet_lines(const std::vector<std::pair<float, Episode>>& scored, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back("- " + scored[i].second.full_text());
  return out;
}

}  // namespace tr_memory::writeback
