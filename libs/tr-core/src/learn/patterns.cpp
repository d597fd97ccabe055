// The store's pattern operations: adding with merging of near-duplicates,
// editing, status, confidence, vector search, ranked search, goal links and decay.
#include "tr_core/learn/patterns.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bit>

#include "store/vectors.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/store.hpp"

namespace tr_core::learn::patterns {

using db::Row;

namespace {

// Only s is folded, so the prefix must be given in lower case.
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// All or nothing, like the id list of an episode: one element that is not an integer empties the
// result.
std::vector<std::int64_t> parse_episode_ids(const std::string& text) {
  auto j = json::try_parse(text);
  std::vector<std::int64_t> out;
  if (!j || !j->is_array()) return {};
  for (const auto& v : *j) {
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it counts as
    // invalid.
    if (v.is_number_integer() &&
        !(v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      out.push_back(v.get<std::int64_t>());
    else
      return {};
  }
  return out;
}

}  // namespace

// Brings triggers to one form so that similar ones compare well: " When tests fail., " becomes
// "tests fail". Only one leading word is removed, so "when if x" becomes "if x". The result can be
// empty, as for "when ,", which callers catch with check_texts.
std::string clean_trigger(std::string_view trigger) {
  auto t = text::trim_unicode(trigger);
  if (starts_with_ascii_ci(t, "when "))
    t.remove_prefix(5);
  else if (starts_with_ascii_ci(t, "if "))
    t.remove_prefix(3);
  t = text::trim_unicode(t);
  while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == ':')) t.remove_suffix(1);
  return std::string(text::trim_unicode(t));
}

bool search_filter(const Candidate& c, const MatchContext& context) {
  // Written as a negation so that a NaN similarity is dropped too; a plain test for less than 0.25
  // would let it through.
  if (!(c.second >= 0.25f)) return false;
  if (c.first.status == PatternStatus::rejected) return false;
  return context.applies(c.first);
}

// Similarity leads and confidence only scales it between 70 and 100 percent: similarity 0.8 with
// confidence 0.5 gives 0.8 * 0.85 = 0.68.
float search_score(const Candidate& c) { return c.second * (0.7f + 0.3f * static_cast<float>(c.first.confidence)); }

// Keeps the incoming order. An empty status list selects nothing, not everything.
std::vector<Pattern> with_statuses(std::vector<Pattern> patterns, const std::vector<PatternStatus>& statuses) {
  std::vector<Pattern> out;
  for (auto& p : patterns)
    if (std::find(statuses.begin(), statuses.end(), p.status) != statuses.end()) out.push_back(std::move(p));
  return out;
}

// Reads columns 0 to 12 by position, so PATTERN_COLUMNS must keep this order. nearest_patterns
// puts its distance right behind them, in column 13.
Pattern pattern_from_row(const SQLite::Statement& st) {
  Row row(st);
  auto episode_ids = row.text(8);
  Pattern p;
  p.id = row.text(0);
  p.trigger = row.text(1);
  p.guidance = row.text(2);
  p.scope = row.word(3, &parse_scope);
  p.scope_value = row.text(4);
  p.confidence = row.real(5);
  p.status = row.word(6, &parse_pattern_status);
  p.origin = row.word(7, &parse_origin);
  p.uses = row.integer(9);
  p.last_used_at = store::opt_time_at(row, 10);
  p.created_at = store::time_at(row, 11);
  p.updated_at = store::time_at(row, 12);
  p.source_episode_ids = parse_episode_ids(episode_ids);
  return p;
}

}  // namespace tr_core::learn::patterns

namespace tr_core::store {

using namespace tr_core::db;
using learn::Pattern;
using learn::PatternStatus;
using learn::Scope;
namespace patterns = learn::patterns;

namespace {

constexpr float kMergeSimilarity = 0.9f;
constexpr std::int64_t kWeek = 604800;

// Floats in IEEE total order, as integers.
std::int32_t total_key(float f) {
  // For a negative float the shift yields a mask of the lower 31 bits, so larger magnitudes sort
  // lower; a positive one is left as it is. Every bit pattern gets its own place, -0.0 just below
  // 0.0 and NaN included, which gives the sort a consistent order where a plain float comparison
  // would not.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

std::string ids_json(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

std::string lower(std::string_view s) {
  // Invalid bytes are replaced first, because the loop below stops at the first sequence it cannot
  // decode and would cut off the rest.
  std::string valid = text::valid_utf8(s) ? std::string(s) : text::lossy_utf8(s);
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
  auto len = static_cast<utf8proc_ssize_t>(valid.size());
  for (utf8proc_ssize_t i = 0; i < len;) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p + i, len - i, &c);
    if (n <= 0) break;
    utf8proc_uint8_t buf[4];
    // The lower-case form may take a different number of bytes than the original, so the result is
    // built separately and not written in place.
    auto w = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    i += n;
  }
  return out;
}

// Expects texts that are already trimmed, since a string of blanks is not empty. A global pattern
// may come without a scope value.
void check_texts(std::string_view trigger, std::string_view guidance, Scope scope, std::string_view value) {
  if (trigger.empty() || guidance.empty()) fail("pattern trigger and guidance must not be empty");
  if (scope != Scope::global && value.empty()) fail("a {} pattern needs a scope value", learn::to_string(scope));
}

// Both sides of the duplicate check in add_pattern are built here, so that their vectors differ
// only through the texts.
std::string full_text(std::string_view trigger, std::string_view guidance) {
  return fmt::format("{}. {}", trigger, guidance);
}

// The row number of a pattern, which is also its vector's row id.
std::int64_t pattern_seq(SQLite::Database& db, std::string_view id) {
  auto st = prepare(db, "SELECT seq FROM patterns WHERE id = ?1");
  bind_all(st, id);
  if (!st.executeStep()) fail("no pattern with id {}", text::debug_quote(id));
  return Row(st).integer(0);
}

void write_vector_at(SQLite::Database& db, std::int64_t seq, std::span<const float> vector) {
  // Deleting first lets the same code serve new patterns, which have no vector yet, and changed
  // ones.
  exec(db, "DELETE FROM pattern_vec WHERE rowid = ?1", seq);
  exec(db, "INSERT INTO pattern_vec (rowid, embedding) VALUES (?1, ?2)", seq, Blob{vector});
  // The embedder is recorded along with the vector, since searches and refreshes go by this column
  // to tell which vectors are comparable.
  exec(db, "UPDATE patterns SET embedder = ?2 WHERE seq = ?1", seq, embed::embedder().id());
}

// The vector of a pattern's trigger, made by the embedder in use.
void write_vector(SQLite::Database& db, std::string_view id, std::span<const float> vector) {
  write_vector_at(db, pattern_seq(db, id), vector);
}

// Embeds again the triggers whose vectors another embedder made.
void refresh_pattern_vectors(SQLite::Database& db) {
  store::detail::refresh_vectors<std::int64_t>(
      db, "SELECT seq, trigger FROM patterns WHERE embedder <> ?1 ORDER BY seq",
      [&](std::int64_t seq, const std::string& trigger, const embed::Vector& vector, const std::string& current) {
        // Only rows still as they were read: another process may have changed them meanwhile.
        auto st = prepare(db, "SELECT 1 FROM patterns WHERE seq = ?1 AND trigger = ?2 AND embedder <> ?3");
        bind_all(st, seq, trigger, current);
        if (st.executeStep()) write_vector_at(db, seq, vector);
      });
}

template <Literal Tail>
consteval Sql select_patterns() {
  return join<"SELECT ", patterns::PATTERN_COLUMNS, " FROM patterns p ", Tail>();
}

}  // namespace

// Ends in one of three ways: a near-duplicate that was rejected is returned untouched, any other
// near-duplicate absorbs the proposal, and otherwise a new pattern is inserted. Candidates are
// found by trigger alone and then judged on trigger and guidance together, so two patterns for the
// same situation with different advice can stay apart.
learn::AddOutcome Store::add_pattern(const learn::NewPattern& proposal) {
  auto trigger = patterns::clean_trigger(proposal.trigger);
  check_texts(trigger, proposal.guidance, proposal.scope, proposal.scope_value);

  // The trigger vector is used for the search and is the one stored; the full vector serves only
  // the comparison below. Both are made before the proposal is written, so a failing embedder
  // leaves no half-made pattern.
  auto trigger_vec = embed::embed(trigger);
  auto full_vec = embed::embed(full_text(trigger, proposal.guidance));
  auto now_text = time::format_store(time::now());

  std::optional<Pattern> duplicate;
  for (auto& [candidate, similarity] : nearest_patterns(trigger_vec, 5)) {
    // The same advice under another scope or scope value is a pattern of its own and is never
    // merged.
    if (candidate.scope != proposal.scope || candidate.scope_value != proposal.scope_value) continue;
    auto theirs = embed::embed(full_text(candidate.trigger, candidate.guidance));
    // Candidates come nearest trigger first, and the first to reach the threshold is taken, even
    // if a later one would match the full text better.
    if (embed::cosine(theirs, full_vec) >= kMergeSimilarity) {
      duplicate = std::move(candidate);
      break;
    }
  }

  auto& db = connection();
  if (duplicate) {
    // Keeps something already turned down from coming back as a new pattern or gaining confidence.
    if (duplicate->status == PatternStatus::rejected) return learn::MatchesRejected{std::move(*duplicate)};
    return guard([&]() -> learn::AddOutcome {
      // Agreement raises the higher of the two confidences a little: 0.6 and 0.7 give 0.75, and
      // 0.98 stops at 1.0.
      double confidence = std::min(1.0, std::max(duplicate->confidence, proposal.confidence) + 0.05);
      auto ids = duplicate->source_episode_ids;
      for (auto id : proposal.source_episode_ids)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      // The user's wording replaces a learned one and approves it. In every other merge the stored
      // texts stay, and only confidence, sources and the update time change.
      if (proposal.origin == learn::Origin::user && duplicate->origin == learn::Origin::learned) {
        exec(db, "UPDATE patterns SET trigger = ?2, guidance = ?3, origin = 'user', status = 'approved' WHERE id = ?1",
             duplicate->id, trigger, proposal.guidance);
        // The trigger has changed, so its vector has to follow, or searches would still go by the
        // old wording.
        write_vector(db, duplicate->id, trigger_vec);
      }
      exec(db, "UPDATE patterns SET confidence = ?2, source_episode_ids = ?3, updated_at = ?4 WHERE id = ?1",
           duplicate->id, confidence, ids_json(ids), now_text);
      return learn::Merged{pattern(duplicate->id)};
    });
  }

  return guard([&]() -> learn::AddOutcome {
    // The callback tells whether an id is taken. SELECT EXISTS yields exactly one row, so the
    // result of the step needs no test.
    auto id = model::free_id([&](const std::string& c) {
      auto st = prepare(db, "SELECT EXISTS (SELECT 1 FROM patterns WHERE id = ?1)");
      bind_all(st, c);
      st.executeStep();
      return st.getColumn(0).getInt64() != 0;
    });
    // One time fills the decay, creation and update columns, so decay is counted from the moment
    // of creation.
    exec(db,
         "INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, "
         "source_episode_ids, last_decay_at, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?10)",
         id, trigger, proposal.guidance, learn::to_string(proposal.scope), proposal.scope_value,
         std::clamp(proposal.confidence, 0.0, 1.0), learn::to_string(proposal.status),
         learn::to_string(proposal.origin), ids_json(proposal.source_episode_ids), now_text);
    // Has to follow the insert, because it finds the vector's row number by looking up the new id.
    write_vector(db, id, trigger_vec);
    return learn::Added{pattern(id)};
  });
}

// Fields passed as nullopt keep their current value. Any edit approves the pattern, even one that
// was pending or rejected.
Pattern Store::edit_pattern(std::string_view id, const std::optional<std::string>& trigger,
                            const std::optional<std::string>& guidance,
                            const std::optional<std::pair<Scope, std::string>>& scope) {
  // Also serves as the existence test: an unknown id fails here, before anything is changed.
  auto current = pattern(id);
  auto new_trigger = trigger ? patterns::clean_trigger(*trigger) : current.trigger;
  auto new_guidance = guidance ? std::string(text::trim_unicode(*guidance)) : current.guidance;
  auto new_scope = current.scope;
  auto new_value = current.scope_value;
  if (scope) {
    new_scope = scope->first;
    new_value = lower(text::trim_unicode(scope->second));
  }
  check_texts(new_trigger, new_guidance, new_scope, new_value);
  return guard([&] {
    exec(connection(),
         "UPDATE patterns SET trigger = ?2, guidance = ?3, scope = ?4, scope_value = ?5, status = 'approved', "
         "updated_at = ?6 WHERE id = ?1",
         id, new_trigger, new_guidance, learn::to_string(new_scope), new_value, time::format_store(time::now()));
    write_vector(connection(), id, embed::embed(new_trigger));
    return pattern(id);
  });
}

Pattern Store::set_pattern_status(std::string_view id, PatternStatus status) {
  return guard([&] {
    auto changed = exec(connection(), "UPDATE patterns SET status = ?2, updated_at = ?3 WHERE id = ?1", id,
                        learn::to_string(status), time::format_store(time::now()));
    // No changed row means that the id does not exist, so the update needs no lookup beforehand.
    if (changed == 0) fail("no pattern with id {}", text::debug_quote(id));
    return pattern(id);
  });
}

void Store::delete_pattern(std::string_view id) {
  guard([&] {
    auto& db = connection();
    WriteTx tx(db);
    // Fetched before the deletes, since the vector is known only by this number and the pattern
    // row that holds it is about to go. One transaction covers both rows, so neither is left
    // without the other.
    const std::int64_t seq = pattern_seq(db, id);
    exec(db, "DELETE FROM pattern_vec WHERE rowid = ?1", seq);
    exec(db, "DELETE FROM patterns WHERE seq = ?1", seq);
    tx.commit();
  });
}

void Store::adjust_patterns(const std::vector<std::string>& ids, double change, bool count_use) {
  guard([&] {
    auto now_text = time::format_store(time::now());
    // The limits are applied in SQL to the stored value, so 0.1 changed by -0.2 ends at 0. The use
    // flag is bound as 0 or 1 and works both as the amount added to uses and as the switch for
    // last_used_at. Ids that match no pattern are passed over without an error.
    auto st = prepare(connection(),
                      "UPDATE patterns SET confidence = MIN(1.0, MAX(0.0, confidence + ?2)), "
                      "uses = uses + ?3, last_used_at = CASE WHEN ?3 = 1 THEN ?4 ELSE last_used_at END, "
                      "updated_at = ?4 WHERE id = ?1");
    for (const auto& id : ids) {
      // SQLite does not accept new bindings on a statement that has run until it is reset.
      st.reset();
      bind_all(st, id, change, count_use, now_text);
      st.exec();
    }
  });
}

Pattern Store::pattern(std::string_view id) {
  return guard([&] {
    auto st = prepare(connection(), select_patterns<"WHERE p.id = ?1">());
    bind_all(st, id);
    if (!st.executeStep()) fail("no pattern with id {}", text::debug_quote(id));
    return patterns::pattern_from_row(st);
  });
}

std::vector<Pattern> Store::patterns(const std::vector<PatternStatus>& statuses) {
  return guard([&] {
    // Pending patterns come first, then approved ones, then the rest, each group by falling
    // confidence; seq settles ties so that the order is stable between calls.
    auto st =
        prepare(connection(), select_patterns<"ORDER BY CASE p.status WHEN 'pending' THEN 0 WHEN 'approved' THEN 1 "
                                              "ELSE 2 END, p.confidence DESC, p.seq">());
    std::vector<Pattern> all;
    while (st.executeStep()) all.push_back(patterns::pattern_from_row(st));
    return patterns::with_statuses(std::move(all), statuses);
  });
}

// Returns similarity, not distance, nearest first: a distance of 0.25 becomes 0.75. The limit k
// applies before the embedder condition, so fewer than k pairs may come back.
std::vector<std::pair<Pattern, float>> Store::nearest_patterns(std::span<const float> vector, std::int64_t k) {
  return guard([&] {
    make_room_for_vectors();
    refresh_pattern_vectors(connection());
    // Vectors of another embedder are never compared with this one's.
    auto st = prepare(connection(),
                      join<"SELECT ", patterns::PATTERN_COLUMNS,
                           ", v.distance "
                           "FROM (SELECT rowid, distance FROM pattern_vec WHERE embedding MATCH ?1 AND k = ?2) v "
                           "JOIN patterns p ON p.seq = v.rowid "
                           "WHERE p.embedder = ?3 "
                           "ORDER BY v.distance">());
    bind_all(st, Blob{vector}, k, embed::embedder().id());
    std::vector<std::pair<Pattern, float>> out;
    while (st.executeStep()) {
      double distance = Row(st).real(13);
      auto p = patterns::pattern_from_row(st);
      out.emplace_back(std::move(p), static_cast<float>(1.0 - distance));
    }
    return out;
  });
}

std::vector<std::pair<Pattern, float>> Store::search_patterns(std::string_view text, const learn::MatchContext& context,
                                                              std::size_t limit) {
  auto vector = embed::embed(text);
  // Fetches a fixed 50 whatever the limit, because the filter and the ranking by confidence come
  // afterwards. Fewer results than the limit are possible even when more patterns would pass the
  // filter.
  auto candidates = nearest_patterns(vector, 50);
  std::vector<std::pair<Pattern, float>> kept;
  for (auto& c : candidates)
    if (patterns::search_filter(c, context)) kept.push_back(std::move(c));
  // Patterns with equal scores keep their order from nearest_patterns, so the nearer one stays
  // ahead.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return total_key(patterns::search_score(a)) > total_key(patterns::search_score(b));
  });
  // Guarded because resize would otherwise pad a short list with empty patterns.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

void Store::set_goal_patterns(std::string_view goal_id, const std::vector<std::string>& pattern_ids) {
  guard([&] {
    auto& db = connection();
    WriteTx tx(db);
    // The new list replaces the old one entirely, and an empty list just clears the links. The
    // transaction keeps the old links if an insert fails.
    exec(db, "DELETE FROM goal_patterns WHERE goal_id = ?1", goal_id);
    auto st = prepare(db, "INSERT OR IGNORE INTO goal_patterns (goal_id, pattern_id) VALUES (?1, ?2)");
    for (const auto& id : pattern_ids) {
      st.reset();
      bind_all(st, goal_id, id);
      st.exec();
    }
    tx.commit();
  });
}

std::vector<std::string> Store::goal_patterns(std::string_view goal_id) {
  return guard([&] {
    auto st = prepare(connection(), "SELECT pattern_id FROM goal_patterns WHERE goal_id = ?1 ORDER BY pattern_id");
    bind_all(st, goal_id);
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(Row(st).text(0));
    return out;
  });
}

// Lowers the confidence of patterns unused for a week or more, then deletes weak ones that are not
// approved. Returns the number decayed and the number deleted, in that order.
std::pair<std::uint64_t, std::uint64_t> Store::maintain_patterns(Time now_time) {
  return guard([&] {
    auto& db = connection();
    struct DecayRow {
      std::string id;
      double confidence;
      std::optional<Time> last_used_at;
      Time last_decay_at;
    };
    std::vector<DecayRow> rows;
    {
      // All rows are collected and the statement closed before the updates begin, so the table is
      // not changed while it is being read.
      auto st = prepare(db, "SELECT id, confidence, last_used_at, last_decay_at FROM patterns");
      while (st.executeStep()) {
        Row row(st);
        rows.push_back({row.text(0), row.real(1), store::opt_time_at(row, 2), store::time_at(row, 3)});
      }
    }
    std::uint64_t decayed = 0;
    for (const auto& r : rows) {
      // Idle time runs from the last use or the last decay, whichever is later, so a use restarts
      // the clock and no week is charged twice.
      auto base = r.last_used_at ? std::max(*r.last_used_at, r.last_decay_at) : r.last_decay_at;
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_time - base).count();
      // Also covers a base time in the future, where the difference is negative.
      if (secs < kWeek) continue;
      auto weeks = secs / kWeek;
      double confidence = std::max(0.0, r.confidence + static_cast<double>(weeks) * -0.05);
      // Moves on by whole weeks only, so the remainder counts next time: after 10 idle days 0.5
      // drops to 0.45, the base advances 7 days and 3 days carry over.
      auto new_decay = base + std::chrono::seconds(weeks * kWeek);
      exec(db, "UPDATE patterns SET confidence = ?2, last_decay_at = ?3 WHERE id = ?1", r.id, confidence,
           time::format_store(new_decay));
      ++decayed;
    }
    std::vector<std::string> doomed;
    {
      // Runs after the decay, so a pattern that has just slipped from 0.22 to 0.17 goes in the
      // same pass. Approved patterns stay even at zero.
      auto st = prepare(db, "SELECT id FROM patterns WHERE confidence < ?1 AND status <> 'approved'");
      bind_all(st, 0.2);
      while (st.executeStep()) doomed.push_back(Row(st).text(0));
    }
    // Goes through delete_pattern so that each pattern's vector is removed with it.
    for (const auto& id : doomed) delete_pattern(id);
    return std::pair<std::uint64_t, std::uint64_t>{decayed, doomed.size()};
  });
}

}  // namespace tr_core::store
