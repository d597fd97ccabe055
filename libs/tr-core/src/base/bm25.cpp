/*
 * Collects what BM25 needs about the rows of an FTS5 search, then scores and orders them. A
 * TextPass is filled in one of two ways: run steps a query whose SQL calls tr_text_pass for its
 * rows, or merge_phrases combines row lists already at hand. For run, register_text_pass must have
 * been called on the same connection. bm25_scores and best then work on the filled pass, where a
 * row is known by its position in `ids`, shared by the lengths and the scores.
 */
#include "tr_core/base/bm25.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "tr_core/base/error.hpp"

namespace tr_core::bm25 {

namespace {

// SQLite hands a bound pointer back only when this type name matches, so run and text_pass_row
// both use the constant. Any other argument arrives as null.
constexpr const char* kTextPassType = "tr_text_pass";

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

// Called by SQLite within a full-text query. The SQL result is NULL on success; the real output
// goes into the pass.
void text_pass_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                   sqlite3_value** argv) {
  auto* pass = argc == 1 ? static_cast<TextPass*>(sqlite3_value_pointer(argv[0], kTextPassType)) : nullptr;
  if (pass == nullptr) {
    sqlite3_result_error(ctx, "tr_text_pass needs its pass", -1);
    return;
  }
  int rc = SQLITE_OK;
  // The totals are the same for all rows, so they are read once. This waits for the first row
  // because the FTS5 calls need the context of a running query; without a matching row the pass
  // stays unstarted.
  if (!pass->started) {
    pass->started = true;
    pass->phrases = api->xPhraseCount(fts);
    pass->rows_with.assign(static_cast<std::size_t>(pass->phrases), 0);
    pass->found.assign(static_cast<std::size_t>(pass->phrases), {});
    pass->row_counts.assign(static_cast<std::size_t>(pass->phrases), 0.0);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    pass->rows = rows;
    pass->tokens = tokens;
    // With count_in_table set, each phrase is looked up in the whole table, which also counts rows
    // this query never visits. Otherwise the loop below counts the rows as they come by.
    for (int i = 0; rc == SQLITE_OK && pass->count_in_table && i < pass->phrases; ++i) {
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, i, &hits, count_row);
      pass->rows_with[static_cast<std::size_t>(i)] = hits;
    }
  }
  for (int i = 0; rc == SQLITE_OK && i < pass->phrases; ++i) {
    Fts5PhraseIter it;
    int col = 0;
    int off = 0;
    rc = api->xPhraseFirst(fts, i, &it, &col, &off);
    double n = 0.0;
    // A negative column marks the end of the phrase's hits in this row.
    while (rc == SQLITE_OK && col >= 0) {
      n += 1.0;
      api->xPhraseNext(fts, &it, &col, &off);
    }
    if (n > 0.0 && !pass->count_in_table) ++pass->rows_with[static_cast<std::size_t>(i)];
    pass->row_counts[static_cast<std::size_t>(i)] = n;
  }
  std::int64_t id = api->xRowid(fts);
  // Comes after the counting, so a row that is not kept still adds to rows_with, and so to how
  // common a phrase is, but gets no score.
  if (rc == SQLITE_OK && !pass->table->keep(id)) {
    sqlite3_result_null(ctx);
    return;
  }
  std::int64_t tokens = pass->table->tokens(id);
  // A negative length means that the table does not know it, so FTS5 is asked for the total over
  // all columns.
  if (rc == SQLITE_OK && tokens < 0) {
    int n = 0;
    rc = api->xColumnSize(fts, -1, &n);
    tokens = n;
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  pass->ids.push_back(id);
  pass->lengths.push_back(static_cast<double>(tokens));
  // Positions only grow, so each list in `found` is sorted by row. TextPass::count relies on that
  // for its binary search.
  const auto row = static_cast<std::uint32_t>(pass->ids.size() - 1);
  for (std::size_t i = 0; i < pass->row_counts.size(); ++i)
    if (pass->row_counts[i] > 0.0) pass->found[i].push_back(Found{row, pass->row_counts[i]});
  sqlite3_result_null(ctx);
}

// How far apart the rowids of a merge may lie: kSpread places per row found, and kSpreadSlack more. Each
// place takes a word of a table.
constexpr std::uint64_t kSpread = 8;
constexpr std::uint64_t kSpreadSlack = 1 << 16;

}  // namespace

// Gives zero both for an unknown phrase and for a row that lacks the phrase.
double TextPass::count(std::size_t r, std::uint32_t phrase) const {
  if (phrase >= found.size()) return 0.0;
  const auto& rows = found[phrase];
  auto it = std::lower_bound(rows.begin(), rows.end(), r, [](const Found& f, std::size_t row) { return f.row < row; });
  return it != rows.end() && it->row == r ? it->count : 0.0;
}

// Adds up the variable-length integers in a size record, each holding 7 bits per byte with the top
// bit meaning "more follows". The bytes 0x81 0x00 0x05 read as 128 and 5, giving 133.
std::int64_t docsize_tokens(const unsigned char* p, std::size_t n) {
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t v = 0;
    std::size_t k = 0;
    for (; k < 8 && i < n; ++k) {
      unsigned char c = p[i++];
      v = (v << 7) | (c & 0x7fU);
      if ((c & 0x80U) == 0) break;
      // After eight bytes that all announce another, the ninth gives its full 8 bits and ends the
      // number.
      if (k == 7 && i < n) {
        v = (v << 8) | p[i++];
        break;
      }
    }
    total += static_cast<std::int64_t>(v);
  }
  return total;
}

std::vector<std::int64_t> row_tokens(db::Database& d, db::Sql sizes) {
  std::vector<std::int64_t> out;
  auto st = db::prepare(d, sizes);
  while (st.executeStep()) {
    auto id = st.getColumn(0).getInt64();
    auto sz = st.getColumn(1);
    if (id < 0 || sz.getType() != SQLITE_BLOB) continue;
    auto i = static_cast<std::size_t>(id);
    // The list is indexed by rowid, with -1 for gaps: ids 2 and 5 give six places, four of them
    // -1. Its size therefore follows the highest rowid, not the number of rows.
    if (i >= out.size()) out.resize(i + 1, -1);
    out[i] = docsize_tokens(static_cast<const unsigned char*>(sz.getBlob()), static_cast<std::size_t>(sz.getBytes()));
  }
  return out;
}

void register_text_pass(db::Database& d, std::string_view file) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(d.getHandle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    fail("{}: this SQLite has no full-text search", file);
  }
  // FTS5 hands out its function table by writing through this bound pointer when the statement is
  // stepped, so `api` is set only after sqlite3_step.
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr || api->xCreateFunction(api, "tr_text_pass", nullptr, text_pass_row, nullptr) != SQLITE_OK)
    fail("{}: this SQLite has no full-text search", file);
}

void run(db::Database& d, db::Sql sql, std::string_view match, TextPass& pass) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(d.getHandle(), sql.text(), -1, &raw, nullptr);
  // Owns the statement from here on, so it is finalized on the throwing path too.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(raw, 2, static_cast<void*>(&pass), kTextPassType, nullptr);
  while (rc == SQLITE_OK || rc == SQLITE_ROW) rc = sqlite3_step(raw);
  // Rows are stepped through and their values ignored. An error set by text_pass_row ends the loop
  // and surfaces here.
  if (rc != SQLITE_DONE) throw SQLite::Exception(d.getHandle(), rc);
}

// Builds the pass for an OR of the phrases without running a query. Each `ids` must be in
// ascending order, with `counts` parallel to it. False means that the merge isn't possible here;
// the pass may then be partly filled and must not be scored.
bool merge_phrases(TextPass& pass, std::span<const PhraseRows* const> phrases, std::int64_t rows, std::int64_t tokens) {
  const std::size_t n = phrases.size();
  pass.started = true;
  pass.phrases = static_cast<int>(n);
  pass.rows = rows;
  pass.tokens = tokens;
  pass.rows_with.assign(n, 0);
  pass.found.assign(n, {});
  std::size_t most = 0;
  std::int64_t low = 0;
  std::int64_t high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const PhraseRows& p = *phrases[i];
    for (const double c : p.counts)
      if (c > 0.0) ++pass.rows_with[i];
    if (p.ids.empty()) continue;
    // `most` is still zero until the first phrase with rows, which sets both ends instead of being
    // compared with the initial zeros.
    low = most == 0 ? p.ids.front() : std::min(low, p.ids.front());
    high = most == 0 ? p.ids.back() : std::max(high, p.ids.back());
    most += p.ids.size();
  }
  if (most == 0) return true;
  // Each row's place between the lowest and the highest rowid: first marked, then given the row's
  // position among those kept (plus one), in the order of the rowids, as the OR steps through them.
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  // Keeps the table below in proportion to the rows found: 100 entries allow a span under 8 * 100
  // + 65,536 = 66,336. The first test makes sure that positions fit in 32 bits.
  if (most >= std::numeric_limits<std::uint32_t>::max() || span >= kSpread * most + kSpreadSlack) return false;
  std::vector<std::uint32_t> row_at(static_cast<std::size_t>(span) + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::int64_t id : phrases[i]->ids) row_at[static_cast<std::size_t>(id - low)] = 1;
  for (std::size_t k = 0; k < row_at.size(); ++k) {
    if (row_at[k] == 0) continue;
    const std::int64_t id = low + static_cast<std::int64_t>(k);
    // Cleared first, so that a row which is not kept reads as zero in the last loop and is left
    // out there.
    row_at[k] = 0;
    if (!pass.table->keep(id)) continue;
    const std::int64_t length = pass.table->tokens(id);
    // There is no FTS5 context to ask for a missing length here, as text_pass_row can, so the
    // merge gives up.
    if (length < 0) return false;
    pass.ids.push_back(id);
    pass.lengths.push_back(static_cast<double>(length));
    // Position plus one, since zero means "not kept". With rowids 10, 12 and 15 and 12 dropped,
    // places 0, 2 and 5 hold 1, 0 and 2.
    row_at[k] = static_cast<std::uint32_t>(pass.ids.size());
  }
  for (std::size_t i = 0; i < n; ++i) {
    const PhraseRows& p = *phrases[i];
    std::vector<Found>& to = pass.found[i];
    to.reserve(p.ids.size());
    for (std::size_t j = 0; j < p.ids.size(); ++j) {
      const std::uint32_t row = row_at[static_cast<std::size_t>(p.ids[j] - low)];
      if (row != 0 && p.counts[j] > 0.0) to.push_back(Found{row - 1, p.counts[j]});
    }
  }
  return true;
}

// Its operations in the order of FTS5's own, so that the scores are the same numbers.
std::vector<double> bm25_scores(const TextPass& pass) {
  const double k1 = 1.2;
  const double b = 0.75;
  auto phrases = static_cast<std::size_t>(pass.phrases);
  double avgdl = static_cast<double>(pass.tokens) / static_cast<double>(pass.rows);
  std::vector<double> idf(phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    std::int64_t hits = pass.rows_with[i];
    double v = std::log((static_cast<double>(pass.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    // A phrase found in half the rows or more would weigh nothing or count against a row, so it
    // gets a tiny positive weight. Of 10 rows, 1 hit gives ln(9.5 / 1.5), about 1.85, while 5 hits
    // give ln(1) = 0 and so 1e-6.
    idf[i] = v <= 0.0 ? 1e-6 : v;
  }
  // Each row's sum is added in the order of the phrases, as FTS5 adds it; a phrase a row lacks would add a
  // zero, which leaves the sum as it is.
  std::vector<double> score(pass.ids.size(), 0.0);
  for (std::size_t i = 0; i < phrases && i < pass.found.size(); ++i) {
    for (const Found& found : pass.found[i]) {
      double d = pass.lengths[found.row];
      double f = found.count;
      // Further hits add less and less, and a row longer than the average gains less from each.
      // One hit in a row of average length gives 2.2 / 2.2 = 1, so it adds just the phrase's
      // weight.
      score[found.row] += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
    }
  }
  // Negated as FTS5 does it, so the best match has the lowest score; `best` sorts in that
  // direction.
  for (double& s : score) s = -1.0 * s;
  return score;
}

// Returns positions in the pass, not rowids, best first. A limit above the number of rows returns
// them all.
std::vector<std::size_t> best(const TextPass& pass, const std::vector<double>& scores, std::size_t limit) {
  std::vector<std::size_t> order(pass.ids.size());
  std::iota(order.begin(), order.end(), 0);
  std::size_t take = std::min(order.size(), limit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      if (scores[a] != scores[b]) return scores[a] < scores[b];
                      // Equal scores are ordered by rowid, because partial_sort promises no order
                      // for ties and the cut at the limit could otherwise vary.
                      return pass.ids[a] < pass.ids[b];
                    });
  order.resize(take);
  return order;
}

}  // namespace tr_core::bm25
