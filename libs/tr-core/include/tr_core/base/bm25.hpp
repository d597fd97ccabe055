#pragma once
// FTS5's bm25 ranking, computed beside a full-text query instead of by it: one pass over the rows a MATCH gives
// keeps the phrase counts of each row, and the scores are the numbers FTS5's bm25() gives (k1 1.2, b 0.75,
// every column weighing 1), ranked in the order "ORDER BY bm25(...)" gives. Row lengths may come from a table
// the caller keeps, so that the pass reads nothing but the match.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/db.hpp"

namespace tr_core::bm25 {

// What the ranking needs of the rows of one full-text table, by rowid.
class Rows {
 public:
  virtual ~Rows() = default;
  // Whether the row is ranked; rows left out still count for the phrases' totals.
  virtual bool keep(std::int64_t id) const = 0;
  // The row's length in tokens, or -1 to ask the full-text index.
  virtual std::int64_t tokens(std::int64_t id) const = 0;
};

// The token count of a row of a full-text table's size table ("<table>_docsize"): one varint per column.
std::int64_t docsize_tokens(const unsigned char* p, std::size_t n);

// The token count of every row of a full-text table, by rowid, -1 where there is none: `sizes` selects
// "id, sz" of the table's "<table>_docsize".
std::vector<std::int64_t> row_tokens(db::Database& d, db::Sql sizes);

// The row table of a database file as of `version`, kept for the process and read again by `load()` only
// once the version moved; each file's table is kept by the file's name.
template <class Table, class Version, class Load>
std::shared_ptr<const Table> kept_table(const std::string& file, const Version& version, Load load) {
  static std::mutex lock;
  static std::map<std::string, std::pair<Version, std::shared_ptr<const Table>>> kept;
  {
    const std::lock_guard hold(lock);
    if (auto it = kept.find(file); it != kept.end() && it->second.first == version) return it->second.second;
  }
  std::shared_ptr<const Table> t = load();
  const std::lock_guard hold(lock);
  kept[file] = {version, t};
  return t;
}

// A kept row holding a phrase (its place in TextPass::ids), with the phrase's instances there.
struct Found {
  std::uint32_t row = 0;
  double count = 0.0;
};

// One pass over the rows a MATCH gives: the instances of every phrase in each row kept, the number of rows
// holding each phrase, the table's row and token totals.
struct TextPass {
  const Rows* table = nullptr;
  // Whether the rows holding each phrase are counted over the whole table, as FTS5's bm25 counts them; a match
  // that is an OR of its phrases gives the same counts from its own rows, without reading the table again.
  bool count_in_table = false;
  bool started = false;
  int phrases = 0;
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
  std::vector<std::int64_t> rows_with;  // by phrase
  std::vector<std::int64_t> ids;
  std::vector<double> lengths;
  // By phrase: the kept rows holding it, in their order. A row not listed has no instance of it.
  std::vector<std::vector<Found>> found;
  std::vector<double> row_counts;  // by phrase, of the row the match is at

  // The instances of `phrase` in kept row r.
  double count(std::size_t r, std::uint32_t phrase) const;
};

// The rows one phrase matched alone, as a pass over it gives them: their rowids, ascending, and the
// phrase's instances in each.
struct PhraseRows {
  std::vector<std::int64_t> ids;
  std::vector<double> counts;
};

// Fills `pass` as one over an OR of the phrases would, from the rows each matched alone and the table's
// totals (`rows`, `tokens`): the same rows in the same order, the same counts and lengths. False when a row's
// length is not in pass.table, which only the match itself can tell, or when the rowids lie too far apart
// for the rows to be merged by their places; the OR itself must run then.
bool merge_phrases(TextPass& pass, std::span<const PhraseRows* const> phrases, std::int64_t rows, std::int64_t tokens);

// Makes the pass's function, "tr_text_pass(<table>, pass)", known to the connection; `file` names the
// database in the error when its SQLite has no full-text search.
void register_text_pass(db::Database& d, std::string_view file);

// Steps `sql`, a query calling "tr_text_pass(<table>, ?2)" on every row of "<table> MATCH ?1", with the match
// expression and the pass bound.
void run(db::Database& d, db::Sql sql, std::string_view match, TextPass& pass);

// FTS5's bm25 of each kept row, lower for a better match.
std::vector<double> bm25_scores(const TextPass& pass);

// Positions in pass.ids of at most `limit` rows, best first: the lower score first, the lower rowid among
// equal ones.
std::vector<std::size_t> best(const TextPass& pass, const std::vector<double>& scores, std::size_t limit);

}  // namespace tr_core::bm25
