// The store's work episodes and their embeddings.
#include "learn/episodes.hpp"

#include "store/vectors.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/store.hpp"

namespace tr_core::learn::episodes {

using db::Row;

namespace {

// All or nothing: text that is not a JSON array of strings gives an empty list, so ["a", 3] yields
// no ids rather than just a.
std::vector<std::string> parse_ids(const std::string& text) {
  auto j = json::try_parse(text);
  if (!j || !j->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// The column numbers follow the order of EPISODE_COLUMNS, so a column added or moved there means
// changing the indexes here.
WorkEpisode episode_from_row(const SQLite::Statement& st) {
  Row row(st);
  auto details = row.text(6);
  auto patterns_used = row.text(8);
  WorkEpisode e;
  e.id = row.integer(0);
  e.kind = row.word(1, &parse_episode_kind);
  e.goal_id = row.opt_text(2);
  e.task_id = row.opt_text(3);
  e.outcome = row.word(4, &parse_episode_outcome);
  e.summary = row.text(5);
  // Details that do not parse become JSON null, so one bad value does not stop the episode from
  // being read.
  e.details = json::try_parse(details).value_or(nullptr);
  e.duration_secs = row.opt_integer(7);
  e.patterns_used = parse_ids(patterns_used);
  e.reflected_at = store::opt_time_at(row, 9);
  e.created_at = store::time_at(row, 10);
  return e;
}

}  // namespace tr_core::learn::episodes

namespace tr_core::store {

using namespace tr_core::db;
using learn::WorkEpisode;
namespace episodes = learn::episodes;

namespace {

template <Literal Tail>
consteval Sql select_episodes() {
  return join<"SELECT ", episodes::EPISODE_COLUMNS, " FROM episodes e ", Tail>();
}

std::vector<WorkEpisode> read_all(SQLite::Statement& st) {
  std::vector<WorkEpisode> out;
  while (st.executeStep()) out.push_back(episodes::episode_from_row(st));
  return out;
}

// Embeds again the episodes whose vectors another embedder made (or that have none).
void refresh_episode_vectors(SQLite::Database& db) {
  // IS NOT also matches a NULL embedder, which a plain <> would pass over.
  store::detail::refresh_vectors<std::int64_t>(
      db, "SELECT id, embed_text FROM episodes WHERE embedder IS NOT ?1 ORDER BY id",
      [&](std::int64_t id, const std::string&, const embed::Vector& vector, const std::string& current) {
        // The update doubles as a test: when it changes no row, the episode is gone or already
        // carries the current embedder, and its vector is left alone.
        if (exec(db, "UPDATE episodes SET embedder = ?2 WHERE id = ?1 AND embedder IS NOT ?2", id, current) == 0)
          return;
        exec(db, "DELETE FROM episode_vec WHERE rowid = ?1", id);
        exec(db, "INSERT INTO episode_vec (rowid, embedding) VALUES (?1, ?2)", id, Blob{vector});
      });
}

}  // namespace

std::int64_t Store::record_episode(const learn::NewEpisode& e) {
  auto& db = connection();
  // Embedding can fail; it is done before anything is written, and the episode
  // goes in with its vector or not at all.
  auto vector = embed::embed(e.embed_text);
  return guard([&] {
    WriteTx tx(db);
    exec(db,
         "INSERT INTO episodes (kind, goal_id, task_id, outcome, summary, details, duration_secs, patterns_used, "
         "created_at, embed_text, embedder)\n"
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
         learn::to_string(e.kind), e.goal_id, e.task_id, learn::to_string(e.outcome), e.summary, json::write(e.details),
         e.duration_secs, json::write(json::Value(e.patterns_used)), time::format_store(time::now()), e.embed_text,
         embed::embedder().id());
    // Read before another insert can replace it; the same number is the rowid of the vector, which
    // is how searches join the two tables.
    const auto id = db.getLastInsertRowid();
    exec(db, "INSERT INTO episode_vec (rowid, embedding) VALUES (?1, ?2)", id, Blob{vector});
    tx.commit();
    return id;
  });
}

WorkEpisode Store::episode(std::int64_t id) {
  return guard([&] {
    auto st = prepare(connection(), select_episodes<"WHERE e.id = ?1">());
    bind_all(st, id);
    if (!st.executeStep()) fail("no episode {}", id);
    return episodes::episode_from_row(st);
  });
}

// Newest first. SQLite takes a negative limit as no limit.
std::vector<WorkEpisode> Store::episodes(std::int64_t limit) {
  return guard([&] {
    auto st = prepare(connection(), select_episodes<"ORDER BY e.id DESC LIMIT ?1">());
    bind_all(st, limit);
    return read_all(st);
  });
}

// Oldest first, so that a caller working through the list meets episodes in the order they were
// recorded.
std::vector<WorkEpisode> Store::unreflected_episodes() {
  return guard([&] {
    auto st = prepare(connection(), select_episodes<"WHERE e.reflected_at IS NULL ORDER BY e.id">());
    return read_all(st);
  });
}

// An id that matches no episode changes nothing and raises no error here.
void Store::mark_reflected(std::int64_t id) {
  guard([&] {
    exec(connection(), "UPDATE episodes SET reflected_at = ?2 WHERE id = ?1", id, time::format_store(time::now()));
  });
}

// The 20 nearest episodes are picked first and the conditions on kind, outcome, duration and
// distance apply afterwards. The result can therefore hold fewer than 20 durations, or none, even
// when suitable episodes lie further away. No order is asked for.
std::vector<std::int64_t> Store::similar_task_durations(std::span<const float> embedding) {
  return guard([&] {
    make_room_for_vectors();
    // Must come before the search: the embedder condition in the query would drop episodes whose
    // vectors are still from another embedder.
    refresh_episode_vectors(connection());
    // Vectors of another embedder are never compared with this one's.
    auto st = prepare(connection(),
                      "SELECT e.duration_secs\n"
                      "FROM (SELECT rowid, distance FROM episode_vec WHERE embedding MATCH ?1 AND k = 20) v\n"
                      "JOIN episodes e ON e.id = v.rowid\n"
                      "WHERE e.kind = 'task' AND e.outcome = 'pass' AND e.duration_secs IS NOT NULL "
                      "AND v.distance <= ?2 AND e.embedder = ?3");
    bind_all(st, Blob{embedding}, 0.4, embed::embedder().id());
    std::vector<std::int64_t> out;
    while (st.executeStep()) out.push_back(Row(st).integer(0));
    return out;
  });
}

}  // namespace tr_core::store
