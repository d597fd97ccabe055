/*
 * Rebuilds what is derived from the stored learnings and retires what no longer holds. run loads
 * every learning with its vector, folds near duplicates together, notes learnings whose files are
 * gone and groups the rest into topics, then replaces the episode_meta table with the result in
 * one transaction. After that check_said compares user guidance with the session transcripts, and
 * old research is retired. Retiring appends an event to the learning log and deletes no learning.
 * The text rules further down decide what counts as a word, a path or a user's message, and both
 * the topics and the checks build on them.
 */
#include "tr_memory/knowledge/maintain.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/order.hpp"
#include "feedback/guidance.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/unicode.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_memory::maintain {

namespace fs = std::filesystem;

// Compared with words already in lower case, so entries must be lower case. Words under three
// bytes are dropped by length and need no entry. The array size has to follow the list: with fewer
// entries the remainder would be empty texts.
const std::array<std::string_view, 90> STOPWORDS = {
    "the",    "and",     "for",   "with", "that",  "this",  "from",  "into",   "when",    "then",   "than",    "not",
    "but",    "are",     "was",   "were", "has",   "have",  "had",   "use",    "uses",    "used",   "using",   "its",
    "it's",   "you",     "your",  "our",  "can",   "will",  "why",   "failed", "instead", "worked", "only",    "also",
    "all",    "any",     "one",   "two",  "via",   "per",   "out",   "too",    "does",    "don't",  "doesn't", "after",
    "before", "because", "they",  "them", "there", "here",  "what",  "which",  "must",    "fail",   "fails",   "older",
    "auto",   "now",     "new",   "need", "needs", "make",  "makes", "get",    "gets",    "set",    "sets",    "run",
    "runs",   "add",     "added", "adds", "keep",  "keeps", "way",   "work",   "works",   "first",  "last",    "each",
    "every",  "both",    "other", "same", "like",  "just"};

// Matched exactly, including case, and written without the dot.
const std::array<std::string_view, 21> CODE_EXTS = {"rs",   "ts",   "js",   "py",   "go",   "md",   "sh",
                                                    "kt",   "rb",   "tsx",  "jsx",  "yml",  "css",  "sql",
                                                    "toml", "json", "yaml", "java", "html", "lock", "swift"};

namespace {

constexpr std::string_view kGuidance = "User guidance: ";
// Followed by a learning's uuid, this is the ledger key that says its guidance has been checked;
// check_said never checks a learning that has it.
constexpr std::string_view kSaidChecked = "said_checked:";
// Cosine similarities. At 0.95 or more two learnings count as the same, and at 0.5 or more they
// share a topic.
constexpr float kDuplicate = 0.95f;
constexpr float kSameTopic = 0.5f;
constexpr std::size_t kSuggestionTexts = 3;
constexpr std::size_t kLabelWords = 3;

bool is_stopword(std::string_view w) { return std::find(STOPWORDS.begin(), STOPWORDS.end(), w) != STOPWORDS.end(); }

// Keeps a lower-cased piece as a word when it passes the word rules.
void add_word(WordSet& out, std::string_view piece) {
  while (!piece.empty() && (piece.front() == '-' || piece.front() == '_')) piece.remove_prefix(1);
  while (!piece.empty() && (piece.back() == '-' || piece.back() == '_')) piece.remove_suffix(1);
  if (piece.empty()) return;
  std::string w = tr_core::unicode::lower(piece);
  // The length is in bytes, and the first character must be a letter, so "v2" and "3rd" are not
  // words.
  if (w.size() < 3 || !tr_core::unicode::is_alpha(tr_core::unicode::decode(w, 0).cp)) return;
  const auto digits =
      static_cast<std::size_t>(std::count_if(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }));
  // A word must be less than one third digits: "utf8" has 1 in 4 and stays, while "ab1" with 1 in
  // 3 and "sha256" with 3 in 6 are dropped.
  if (3 * digits >= w.size() || is_stopword(w)) return;
  out.insert(std::move(w));
}

// Dots and slashes do not split, so a path stays in one piece. The colon does, which takes a line
// number off: src/main.rs:42 gives src/main.rs and 42.
bool splits_path(char32_t cp) {
  switch (cp) {
    case U'`':
    case U'\'':
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U';':
    case U':':
    case U'<':
    case U'>':
    case U'[':
    case U']':
      return true;
    default:
      return tr_core::unicode::is_space(cp);
  }
}

bool is_reference(std::string_view piece) {
  if (piece.empty() || piece.find("://") != std::string_view::npos) return false;
  // Leaves out options, absolute paths and home paths. It also catches web links cut at their
  // colon: the part after https: begins with a slash.
  if (piece.front() == '-' || piece.front() == '/' || piece.front() == '~') return false;
  if (!has_code_ext(piece)) return false;
  // An extension alone, such as .md, is not a reference, but docs/.md is, because a slash is
  // enough.
  return piece.find('/') != std::string_view::npos || piece.rfind('.') != 0;
}

// Byte order of texts, a prefix first.
bool sorts_first(const std::string& a, const std::string& b) { return a.compare(b) <= 0; }

// ---- reading the ledger ----

std::unordered_map<std::string, std::string> text_pairs(const ledger::Ledger& ledger, tr_core::db::Sql sql) {
  return tr_core::db::guard([&] {
    std::unordered_map<std::string, std::string> out;
    auto st = tr_core::db::prepare(ledger.db(), sql);
    while (st.executeStep()) {
      tr_core::db::Row row(st);
      // When a key occurs in several rows, the last row read wins.
      out[row.text(0)] = row.text(1);
    }
    return out;
  });
}

// The transcript of a session: the one its row names when that is a file, else the one found by its id.
std::optional<fs::path> transcript_of(const ledger::Ledger& ledger, const tr_core::UserFolders& user,
                                      const std::string& session) {
  try {
    auto named = tr_core::db::guard([&]() -> std::optional<std::string> {
      auto st = tr_core::db::prepare(ledger.db(), "SELECT transcript FROM sessions WHERE id = ?1", session);
      if (!st.executeStep()) return std::nullopt;
      return tr_core::db::text_or_none(st.getColumn(0));
    });
    std::error_code ec;
    // The recorded path is used only while it is still a regular file. A missing row, an empty
    // column or an error in the query all lead to the search by id below.
    if (named && fs::is_regular_file(*named, ec)) return fs::path(*named);
  } catch (const std::exception&) {  // looked for by its id instead
  }
  return hooks::find_transcript(user, session);
}

bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

// ---- the steps of a run ----

using DupMap = std::unordered_map<std::string, std::string>;
using Vectors = std::vector<std::pair<std::string, std::vector<float>>>;

// Learnings of one space and kind whose vectors are near duplicates are merged into one set
// that keeps the learning whose id sorts first. The sets are unions found pair by pair, in
// the order of the vectors; only vectors of the same space and kind are compared, each one
// against all later ones in a single pass.
DupMap duplicates_of(const Vectors& vectors, const Learnings& learnings,
                     const std::unordered_map<std::string, std::string>& ids) {
  // Each list holds positions in vectors. at() throws for a vector without a learning, so run
  // removes such vectors beforehand.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    const Episode& e = learnings.at(vectors[i].first);
    groups[{e.space.name(), e.kind.name()}].push_back(i);
  }
  // The set each vector is in, by the position of the vector that stands for it.
  std::vector<std::size_t> parent(vectors.size());
  // At first every vector stands for itself. A vector is the head of its set exactly when
  // parent[i] == i.
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::vector<bool> touched(vectors.size(), false);
  // Follows the parents up to the head and shortens the path on the way, so later lookups take
  // fewer steps.
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (const auto& [group, members] : groups) {
    // Each vector is compared with the later ones only, so every pair is looked at once.
    // similarity[0] belongs to members[a + 1], hence the index b - a - 1 below.
    for (std::size_t a = 0; a + 1 < members.size(); ++a) {
      const std::size_t i = members[a];
      std::vector<std::span<const float>> later;
      later.reserve(members.size() - a - 1);
      for (std::size_t b = a + 1; b < members.size(); ++b) later.emplace_back(vectors[members[b]].second);
      const std::vector<float> similarity = tr_core::embed::cosines(vectors[i].second, later);
      for (std::size_t b = a + 1; b < members.size(); ++b) {
        // Written as a negation so that a similarity that is not a number is skipped too.
        if (!(similarity[b - a - 1] >= kDuplicate)) continue;
        const std::size_t j = members[b];
        const std::size_t ra = root(i);
        const std::size_t rb = root(j);
        touched[i] = touched[j] = touched[ra] = touched[rb] = true;
        if (ra == rb) continue;
        // The head with the later id goes under the one with the earlier id, so the head of a set
        // always has its first id. If a matches b and b matches c, all three end under a, even
        // when a and c are not close to each other.
        const bool first = sorts_first(ids.at(vectors[ra].first), ids.at(vectors[rb].first));
        if (first)
          parent[rb] = ra;
        else
          parent[ra] = rb;
      }
    }
  }
  // Maps the uuid of each duplicate to the uuid of its head. Heads have no entry, which is how
  // topics_of recognises the learnings to keep.
  DupMap dup;
  for (std::size_t i = 0; i < vectors.size(); ++i)
    if (touched[i] && root(i) != i) dup[vectors[i].first] = vectors[root(i)].first;
  return dup;
}

// Judges only learnings with a known session, a folder for it, and at least one path that could
// lie in that folder. Without any of these there is no entry, and the learning counts as current.
std::unordered_map<std::string, std::string> stale_of(const std::vector<Episode>& loaded,
                                                      const std::unordered_map<std::string, std::string>& sessions,
                                                      const std::unordered_map<std::string, std::string>& folders) {
  std::unordered_map<std::string, std::string> stale;
  for (const auto& e : loaded) {
    auto session = sessions.find(e.uuid);
    if (session == sessions.end()) continue;
    auto folder = folders.find(session->second);
    if (folder == folders.end()) continue;
    const fs::path cwd(folder->second);
    auto refs = anchored_paths(mentioned_paths(e.full_text()), cwd);
    std::error_code ec;
    // When the folder itself is gone, nothing can be said about its files, so no learning is
    // marked on that ground.
    if (refs.empty() || !fs::is_directory(cwd, ec)) continue;
    // One remaining file is enough: a text naming src/a.rs and src/b.rs is stale only when both
    // are missing.
    const bool any = std::any_of(refs.begin(), refs.end(), [&](const std::string& r) {
      std::error_code e2;
      return fs::exists(cwd / r, e2);
    });
    if (!any) stale.emplace(e.uuid, fmt::format("mentions {}, no longer in the project", fmt::join(refs, ", ")));
  }
  return stale;
}

// The topic label by learning uuid, the suggestions for the report, and the number of groups with
// at least two members.
struct Topics {
  std::unordered_map<std::string, std::string> topic;
  std::vector<Suggestion> suggestions;
  std::uint64_t count = 0;
};

// Works only on learnings that are not duplicates. The items and fronts point into vectors, which
// must therefore stay unchanged until the function returns.
Topics topics_of(const Vectors& vectors, const Learnings& learnings, const DupMap& dup,
                 const std::unordered_map<std::string, std::string>& sessions) {
  std::vector<const std::pair<std::string, std::vector<float>>*> items;
  for (const auto& v : vectors)
    if (!dup.contains(v.first)) items.push_back(&v);

  // Each learning joins the first group whose first member is close enough, or starts one.
  std::vector<std::vector<const std::pair<std::string, std::vector<float>>*>> groups;
  std::vector<std::span<const float>> fronts;
  // A learning is compared with the first member of each group only, and the first group that fits
  // takes it, even if a later one is closer. The outcome therefore depends on the order of the
  // vectors.
  for (const auto* item : items) {
    const std::vector<float> similarity = tr_core::embed::cosines(item->second, fronts);
    const auto it = std::find_if(similarity.begin(), similarity.end(), [](float s) { return s >= kSameTopic; });
    if (it == similarity.end()) {
      groups.push_back({item});
      // Pushed together with the new group, so position k in fronts and in similarity always means
      // groups[k].
      fronts.emplace_back(item->second);
    } else {
      groups[static_cast<std::size_t>(it - similarity.begin())].push_back(item);
    }
  }

  std::vector<std::string> all;
  for (const auto* item : items) all.push_back(item->first);
  const auto sets = word_sets(all, learnings);
  // In how many of the kept learnings a word occurs, counted once per learning because the sets
  // hold no repeats. keywords uses it to weigh down common words.
  std::unordered_map<std::string, std::size_t> frequency;
  for (const auto& [id, set] : sets)
    for (const auto& w : set) ++frequency[w];

  std::unordered_map<std::string, std::vector<std::string>> dups_of;
  for (const auto& [from, to] : dup) dups_of[to].push_back(from);

  Topics out;
  for (const auto& group : groups) {
    std::vector<std::string> ids;
    for (const auto* item : group) ids.push_back(item->first);
    const std::size_t n = ids.size();
    auto texts = texts_of(ids, learnings);
    // member_sets, leads and ids share one order, so index i means the same learning in all three.
    const auto member_sets = sets_of(ids, sets);
    const auto leads = lead_words_of(ids, learnings);
    std::unordered_map<std::string, double> scores;
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& w : *member_sets[i]) scores[w] += leads[i].contains(w) ? 2.0 : 1.0;
    std::string label = keywords(scores, member_sets, frequency, all.size());
    // A learning on its own is no topic. A group whose label came out empty still counts, but its
    // members get no topic mark.
    if (n >= 2) {
      ++out.count;
      if (!label.empty())
        for (const auto& id : ids) out.topic[id] = label;
    }

    std::size_t folded = 0;
    std::unordered_set<std::string> seen_sessions;
    auto add_session = [&](const std::string& uuid) {
      if (auto s = sessions.find(uuid); s != sessions.end()) seen_sessions.insert(s->second);
    };
    for (const auto& id : ids) {
      add_session(id);
      if (auto d = dups_of.find(id); d != dups_of.end()) {
        // Duplicates were left out of the groups, but they are evidence that something keeps
        // coming up, so they and their sessions are counted here.
        folded += d->second.size();
        for (const auto& uuid : d->second) add_session(uuid);
      }
    }
    // A suggestion needs three learnings, duplicates included, from at least two sessions. One
    // learning with two duplicates is enough if their sessions differ, although it makes no topic.
    if (n + folded >= 3 && seen_sessions.size() >= 2) {
      texts.resize(std::min(texts.size(), kSuggestionTexts));
      // The label is moved away here, so this has to come after the topic marks are set.
      out.suggestions.push_back({std::move(label), std::move(texts)});
    }
  }
  return out;
}

void rewrite_meta(ledger::Ledger& ledger, const std::vector<Episode>& loaded, const DupMap& dup,
                  const std::unordered_map<std::string, std::string>& stale,
                  const std::unordered_map<std::string, std::string>& topic) {
  // A learning without an entry gets an empty optional, so a missing mark stays distinct from an
  // empty text.
  auto mark = [](const std::unordered_map<std::string, std::string>& m, const std::string& uuid) {
    auto it = m.find(uuid);
    return it == m.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  tr_core::db::guard([&] {
    // One transaction: readers never see the table half rebuilt, and two runs never interleave.
    tr_core::db::WriteTx tx(ledger.db());
    tr_core::db::exec(ledger.db(), "DELETE FROM episode_meta");
    auto st = tr_core::db::prepare(ledger.db(),
                                   "INSERT INTO episode_meta (uuid, dup_of, stale, topic) VALUES (?1, ?2, ?3, ?4)");
    std::unordered_set<std::string> written;
    for (const auto& e : loaded) {
      // Keeps it to one row per uuid. Learnings without any mark get a row as well.
      if (!written.insert(e.uuid).second) continue;
      st.reset();
      tr_core::db::bind_all(st, e.uuid, mark(dup, e.uuid), mark(stale, e.uuid), mark(topic, e.uuid));
      st.exec();
    }
    tx.commit();
  });
}

std::uint64_t retire_old_research(ledger::Ledger& ledger) {
  std::uint64_t retired = 0;
  const auto now = research::now();
  for (const auto& [record, vector] : research::current(ledger)) {
    // Research exactly kOldResearchDays old is already retired.
    if (record.age_days(now) < kOldResearchDays) continue;
    // The record itself is not touched; the log gains an event that retires it.
    learnlog::append(ledger, learnlog::Scope::project,
                     learnlog::Retired{record.learning, fmt::format("fetched over {} days ago", kOldResearchDays)});
    ++retired;
  }
  return retired;
}

}  // namespace

// ---- the upkeep ----

Report run(ledger::Ledger& ledger, const tr_core::UserFolders& user) {
  // Comes before the vectors are read, so that learnings still waiting for the index can take part
  // in the comparisons below.
  search::index_pending(ledger);

  Report report;
  std::vector<Episode> loaded;
  Learnings learnings;
  // Sorted by creation, so when a uuid occurs twice the earliest learning is kept. loaded keeps
  // this order, while learnings gives access by uuid.
  for (auto& e : ledger.select_episodes("1 ORDER BY created_at")) {
    if (learnings.contains(e.uuid)) continue;
    learnings.emplace(e.uuid, e);
    loaded.push_back(std::move(e));
  }
  report.learnings = loaded.size();

  // An empty ledger loads no embedder.
  Vectors vectors;
  // Asks for the vectors of the current embedder only, since similarities between vectors of
  // different models mean nothing.
  if (!loaded.empty()) vectors = ledger.vectors(tr_core::embed::embedder().id());
  // Needed before the next steps, which look up the learning of every vector with at() and would
  // throw if one were missing.
  std::erase_if(vectors, [&](const auto& v) { return !learnings.contains(v.first); });

  std::unordered_map<std::string, std::string> ids;
  // duplicates_of picks the head of a set by these log ids, not by the uuids, and expects one for
  // every vector.
  for (const auto& e : loaded) ids.emplace(e.uuid, learnlog::learned_episode(ledger, e));

  const auto folders = text_pairs(ledger, "SELECT id, cwd FROM sessions WHERE cwd IS NOT NULL");
  const auto sessions = text_pairs(ledger, "SELECT uuid, session_id FROM episodes WHERE session_id IS NOT NULL");

  const DupMap dup = duplicates_of(vectors, learnings, ids);
  const auto stale = stale_of(loaded, sessions, folders);
  Topics topics = topics_of(vectors, learnings, dup, sessions);
  report.duplicates = dup.size();
  report.stale = stale.size();
  report.topics = topics.count;
  report.suggestions = std::move(topics.suggestions);

  // The marks are written only after all of them have been worked out, so a failure before this
  // leaves the old table in place.
  rewrite_meta(ledger, loaded, dup, stale, topics.topic);
  report.guidance_retired = check_said(ledger, user, loaded, sessions);
  report.old_research = retire_old_research(ledger);
  return report;
}

std::uint64_t check_said(ledger::Ledger& ledger, const tr_core::UserFolders& user,
                         const std::vector<Episode>& learnings,
                         const std::unordered_map<std::string, std::string>& sessions) {
  // Read once before anything is retired. The mark in the ledger, checked again in each
  // transaction, is what prevents a second retirement.
  const auto states = learnlog::states(ledger);
  // Points into the learnings passed in, which outlive the call.
  struct Candidate {
    const Episode* episode;
    std::string learning;
  };
  // Grouped by session so that each transcript is read and parsed once for all its candidates.
  std::map<std::string, std::vector<Candidate>> by_session;
  for (const auto& e : learnings) {
    auto session = sessions.find(e.uuid);
    if (session == sessions.end() || !e.text.starts_with(kGuidance)) continue;
    // Already checked by an earlier run. Learnings skipped for the reasons below get no mark, so
    // they are looked at again each time.
    if (ledger.get_meta(std::string(kSaidChecked) + e.uuid)) continue;
    auto learning = learnlog::learning_of_episode(ledger, e.uuid);
    if (!learning) continue;
    if (auto state = states.find(*learning); state != states.end() && state->second.retired) continue;
    by_session[session->second].push_back({&e, std::move(*learning)});
  }

  std::uint64_t retired = 0;
  for (const auto& [session, candidates] : by_session) {
    const auto path = transcript_of(ledger, user, session);
    // Without a transcript nothing is marked, so the next run tries again.
    if (!path) continue;
    std::string transcript;
    try {
      transcript = tr_core::platform::read_whole(*path, tr_core::platform::FinalLink::follow);
    } catch (const std::exception&) {
      continue;  // tried again by the next run
    }
    transcript = antigravity::normalize_transcript(std::move(transcript));
    std::vector<std::string> full;
    // full holds each user message whole, typed only what guidance::typed leaves of it. The same
    // guidance text is looked for in both.
    std::vector<std::string> typed;
    for (const auto& text : user_texts(transcript)) {
      full.push_back(squash_spaces(text));
      typed.push_back(squash_spaces(guidance::typed(text)));
    }
    for (const auto& c : candidates) {
      // Spaces and line breaks are squashed on both sides, so a message wrapped differently still
      // matches.
      const std::string g = squash_spaces(std::string_view(c.episode->text).substr(kGuidance.size()));
      // Retired only when the text is in a user message but not in its typed part. Guidance found
      // in neither is kept, as the transcript proves nothing about it.
      const bool unsaid = any_contains(full, g) && !any_contains(typed, g);
      const std::string key = std::string(kSaidChecked) + c.episode->uuid;
      // The event and the mark together, so that runs at the same time retire it once.
      tr_core::db::guard([&] {
        tr_core::db::WriteTx tx(ledger.db());
        // Another run may have set the mark since the first look. The return leaves only this
        // lambda, and the loop goes on with the next candidate.
        if (ledger.get_meta(key)) return;
        if (unsaid) {
          learnlog::append(ledger,
                           c.episode->space == Space::team ? learnlog::Scope::shared : learnlog::Scope::private_,
                           learnlog::Retired{c.learning,
                                             "not said by the user: it came from a background agent's report in the "
                                             "prompt"});
          ++retired;
        }
        // Set whether or not the guidance was retired, so a learning is checked once and not on
        // every run.
        ledger.set_meta(key, "1");
        tx.commit();
      });
    }
  }
  return retired;
}

// ---- text rules ----

WordSet words(std::string_view text) {
  WordSet out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A U+FFFD only one byte long stands for an invalid byte, since the real character takes three
    // bytes in UTF-8. It is treated as a separator.
    const auto d = tr_core::unicode::decode(text, i);
    const bool inside =
        (d.len > 1 || d.cp != 0xFFFD) && (tr_core::unicode::is_alnum(d.cp) || d.cp == U'_' || d.cp == U'-');
    if (!inside) {
      add_word(out, text.substr(start, i - start));
      start = i + d.len;
    }
    i += d.len;
  }
  // The last piece has no separator after it and is added here; an empty one is ignored.
  add_word(out, text.substr(start));
  return out;
}

// The text up to the first line break, dot or colon, and at most twelve words of it: "Fix parser:
// drop the cache" gives "Fix parser". The result is a view into text and must not outlive it.
std::string_view lead_phrase(std::string_view text) {
  const auto cut = text.substr(0, std::min(text.find_first_of("\n.:"), text.size()));
  const auto ws = tr_core::unicode::words(cut);
  if (ws.empty()) return text.substr(0, 0);
  const auto& last = ws[std::min<std::size_t>(ws.size(), 12) - 1];
  // Measured from the start of text to the end of the last word, so the spacing between the words
  // is kept as written.
  return text.substr(0, static_cast<std::size_t>(last.data() - text.data()) + last.size());
}

std::vector<std::string> mentioned_paths(std::string_view text) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    // Punctuation ending a sentence is not a separator, so it is removed here: "see src/a.rs."
    // yields src/a.rs.
    while (!piece.empty() && (piece.back() == '.' || piece.back() == '!' || piece.back() == '?'))
      piece.remove_suffix(1);
    if (is_reference(piece)) out.emplace_back(piece);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = tr_core::unicode::decode(text, i);
    if (splits_path(d.cp)) {
      take(text.substr(start, i - start));
      start = i + d.len;
    }
    i += d.len;
  }
  take(text.substr(start));
  return out;
}

bool has_code_ext(std::string_view token) {
  // Only the part after the last dot counts, so a.test.ts has the extension ts.
  const auto dot = token.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto ext = token.substr(dot + 1);
  return std::find(CODE_EXTS.begin(), CODE_EXTS.end(), ext) != CODE_EXTS.end();
}

// Keeps a path only if it has a slash and its first part exists in the folder. When src is there,
// src/old.rs stays even if the file is gone, which is the case stale_of looks for; a bare name
// such as notes.md is dropped.
std::vector<std::string> anchored_paths(std::vector<std::string> paths, const fs::path& folder) {
  std::erase_if(paths, [&](const std::string& p) {
    const auto slash = p.find('/');
    if (slash == std::string::npos) return true;
    std::error_code ec;
    // A failed lookup counts as not existing, so the path is dropped and no exception is thrown.
    return !fs::exists(folder / p.substr(0, slash), ec);
  });
  return paths;
}

// Leaves one space between words and none at either end; a text of spaces only becomes empty.
std::string squash_spaces(std::string_view text) {
  std::string out;
  for (const auto w : tr_core::unicode::words(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Reads one JSON value per line and returns the user messages in their order. Lines that do not
// parse or are of another type are skipped, so one damaged line does not cost the rest.
std::vector<std::string> user_texts(std::string_view transcript) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= transcript.size()) {
    // The last line may lack a line break. Its end is then the size of the text, start becomes one
    // more than that, and the loop stops.
    const auto end = std::min(transcript.find('\n', start), transcript.size());
    const auto line = transcript.substr(start, end - start);
    start = end + 1;
    // A cheap test that spares most parsing. The word may also occur elsewhere in a line, so the
    // type is still checked after parsing.
    if (line.find("\"user\"") == std::string_view::npos) continue;
    const auto value = tr_core::json::try_parse(line);
    if (!value) continue;
    const auto& type = tr_core::json::member(*value, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "user") continue;
    const auto& content = tr_core::json::member(tr_core::json::member(*value, "message"), "content");
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
    } else if (content.is_array()) {
      // A message made of several parts becomes one text: its text parts are joined by line
      // breaks, and the others are left out.
      std::vector<std::string> parts;
      for (const auto& item : content) {
        const auto& kind = tr_core::json::member(item, "type");
        const auto& text = tr_core::json::member(item, "text");
        if (kind.is_string() && kind.get_ref<const std::string&>() == "text" && text.is_string())
          parts.push_back(text.get<std::string>());
      }
      if (!parts.empty()) out.push_back(fmt::format("{}", fmt::join(parts, "\n")));
    }
  }
  return out;
}

// ---- topic lookups ----

std::unordered_map<std::string, WordSet> word_sets(const std::vector<std::string>& ids, const Learnings& learnings) {
  std::unordered_map<std::string, WordSet> out;
  // at() throws for an id without a learning, so the ids have to come from learnings that are
  // loaded.
  for (const auto& id : ids) out.emplace(id, words(learnings.at(id).full_text()));
  return out;
}

// Returns pointers into sets in the order of the ids; they hold only while sets is not changed.
std::vector<const WordSet*> sets_of(const std::vector<std::string>& ids,
                                    const std::unordered_map<std::string, WordSet>& sets) {
  std::vector<const WordSet*> out;
  for (const auto& id : ids) out.push_back(&sets.at(id));
  return out;
}

std::vector<std::string> texts_of(const std::vector<std::string>& ids, const Learnings& learnings) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(learnings.at(id).full_text());
  return out;
}

// Uses the learning's text alone, whereas word_sets takes its full text.
std::vector<WordSet> lead_words_of(const std::vector<std::string>& ids, const Learnings& learnings) {
  std::vector<WordSet> out;
  for (const auto& id : ids) out.push_back(words(lead_phrase(learnings.at(id).text)));
  return out;
}

// Weighs each score by how rare the word is among all learnings and joins the best three into a
// label. With a score of 4, 20 learnings and 2 of them holding the word, the weight is 4 * ln(10),
// about 9.2.
std::string keywords(const std::unordered_map<std::string, double>& scores, const std::vector<const WordSet*>& members,
                     const std::unordered_map<std::string, std::size_t>& frequency, std::size_t total) {
  // A word must occur in two members to describe the group, or in the only one when the group has
  // a single member.
  const std::size_t needed = std::min<std::size_t>(members.size(), 2);
  const double d = static_cast<double>(std::max<std::size_t>(total, 1));
  std::vector<std::pair<std::string, double>> weighted;
  for (const auto& [w, score] : scores) {
    const auto holding = static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [&](const WordSet* s) { return s->contains(w); }));
    if (holding < needed) continue;
    const auto f = frequency.find(w);
    const double df = static_cast<double>(std::max<std::size_t>(f == frequency.end() ? 0 : f->second, 1));
    // A word found in every learning has a logarithm of 0. The floor of 0.1 keeps its weight above
    // zero, so the score still decides between such words.
    weighted.emplace_back(w, score * std::max(std::log(d / df), 0.1));
  }
  sort_keywords(weighted);
  if (weighted.size() > kLabelWords) weighted.resize(kLabelWords);
  std::vector<std::string> label;
  for (auto& [w, weight] : weighted) label.push_back(std::move(w));
  return fmt::format("{}", fmt::join(label, " \u00b7 "));
}

// ---- list rules ----

void sort_keywords(std::vector<std::pair<std::string, double>>& keywords) {
  // The words come out of an unordered map, so equal weights are settled by the word itself;
  // otherwise the label could change between runs. total_cmp gives any two weights a fixed order.
  std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) {
    auto c = order::total_cmp(a.second, b.second);
    if (c != 0) return c > 0;
    return a.first < b.first;
  });
}

std::unordered_map<std::string, std::string> differing_pairs(std::map<std::string, std::string> pairs) {
  std::unordered_map<std::string, std::string> out;
  for (auto& [a, b] : pairs)
    if (a != b) out.emplace(a, std::move(b));
  return out;
}

}  // namespace tr_memory::maintain
