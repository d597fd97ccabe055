#include "tr_memory/search.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "common/order.hpp"
#include "ledger/json_list.hpp"
#include "search/maintain_marks.hpp"
#include "search/query_vector.hpp"
#include "search/vector_block.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/stem.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/projects.hpp"

namespace tr_memory::search {

namespace {

constexpr std::size_t kEmbedBatch = 32;
constexpr float kFusion = 60.0f;
constexpr std::size_t kDepth = 50;
constexpr float kFloor = 0.2f;
constexpr std::size_t kAgreed = 5;
constexpr std::size_t kBoth = 3;
constexpr float kProjectBonus = 0.008196721f;  // 1/122
constexpr float kDemotion = 0.5f;
constexpr float kTwin = 0.82f;
constexpr std::size_t kRerankDepth = 20;
constexpr float kOlderPenalty = 3.0f;
constexpr std::size_t kReadAhead = 16;
constexpr std::size_t kTwinStep = 512;

// What the entry at position i (from 0) of a ranking adds to its fused score.
float reciprocal_rank(std::size_t i) { return 1.0f / (kFusion + static_cast<float>(i) + 1.0f); }

// Byte-wise; of two texts where one is a prefix of the other, the longer is later.
bool later(std::string_view a, std::string_view b) { return order::bytes_cmp(a, b) > 0; }

// The sum of a[i] * b[i] over the first n - n % 32 places, in four sets of eight lanes.
__attribute__((target_clones("avx2", "default"))) float lane_sum(const float* a, const float* b, std::size_t n) {
  typedef float Lanes __attribute__((vector_size(32)));
  Lanes s0{}, s1{}, s2{}, s3{};
  for (std::size_t i = 0; i + 32 <= n; i += 32) {
    Lanes x0, x1, x2, x3, y0, y1, y2, y3;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&x2, a + i + 16, sizeof x2);
    std::memcpy(&x3, a + i + 24, sizeof x3);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    std::memcpy(&y2, b + i + 16, sizeof y2);
    std::memcpy(&y3, b + i + 24, sizeof y3);
    s0 += x0 * y0;
    s1 += x1 * y1;
    s2 += x2 * y2;
    s3 += x3 * y3;
  }
  const Lanes sum = (s0 + s1) + (s2 + s3);
  float out = 0.0f;
  for (int k = 0; k < 8; ++k) out += sum[k];
  return out;
}

// Whether tr_core::embed::cosine(a, b) >= threshold, where a_length and b_length are at
// least the vectors' lengths. A sum in lanes decides when it is farther from the
// threshold than its rounding error (within n * 2^-24 * sum |a_i * b_i| of the exact dot
// product, and sum |a_i * b_i| is at most the product of the lengths); otherwise the
// exact cosine does. Either way the answer is the exact cosine's.
bool cosine_at_least(std::span<const float> a, std::span<const float> b, float a_length, float b_length,
                     float threshold) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = lane_sum(a.data(), b.data(), n);
  for (std::size_t i = n - n % 32; i < n; ++i) sum += a[i] * b[i];
  const float eps = std::numeric_limits<float>::epsilon();
  const float size = a_length * b_length * (1.0f + 4.0f * eps);
  const float slack = 4.0f * static_cast<float>(n + 8) * eps * size + std::numeric_limits<float>::min();
  if (sum + slack < threshold) return false;
  if (sum - slack > threshold) return true;
  return tr_core::embed::cosine(a, b) >= threshold;
}

// Compares each of the owns with the block's rows a step further than it was compared
// so far, in one pass over the block for all of them: a block far larger than the
// caches is read once, not once for each. Each pair is compared once for the life of
// the block and the blocks grown from it.
void compare_further(const VectorBlock& block, std::span<const std::size_t> owns) {
  const std::size_t n = block.uuids.size();
  const std::lock_guard hold(block.twins->lock);
  std::vector<std::size_t> rows;
  std::vector<Twins::Of*> of;
  std::vector<std::size_t> ends;
  std::size_t from = n;
  std::size_t to = 0;
  for (const std::size_t own : owns) {
    Twins::Of& o = block.twins->of[own];
    if (o.upto >= n || std::find(rows.begin(), rows.end(), own) != rows.end()) continue;
    rows.push_back(own);
    of.push_back(&o);
    ends.push_back(std::min(n, o.upto + kTwinStep));
    from = std::min(from, o.upto);
    to = std::max(to, ends.back());
  }
  for (std::size_t j = from; j < to; ++j) {
    const std::span<const float> row = block.at(j);
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (j >= of[k]->upto && j < ends[k] && j != rows[k] &&
          cosine_at_least(block.at(rows[k]), row, block.lengths[rows[k]], block.lengths[j], kTwin))
        of[k]->rows.push_back(j);
  }
  for (std::size_t k = 0; k < rows.size(); ++k) of[k]->upto = ends[k];
}

// The twins of `own` found so far from the `from`-th on: the rows of the block other than
// `own` whose vectors are near-identical to its own, in row order. `all` tells whether
// every row was compared with it.
std::vector<std::size_t> twins_found(const VectorBlock& block, std::size_t own, std::size_t from, bool& all) {
  const std::size_t n = block.uuids.size();
  const std::lock_guard hold(block.twins->lock);
  const Twins::Of& of = block.twins->of[own];
  all = of.upto >= n;
  std::vector<std::size_t> out;
  for (std::size_t k = from; k < of.rows.size() && of.rows[k] < n; ++k) out.push_back(of.rows[k]);
  return out;
}

// The query without its English stop words ("how should python be formatted" gives
// "python formatted"), or the whole query when nothing else is left.
std::string meaningful_words(std::string_view query) {
  std::string out;
  bool kept = false;
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t end = i;
    auto letter = [&](std::size_t at) {
      const char c = query[at];
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    while (end < query.size() && letter(end)) ++end;
    if (end == i) {
      out += query[i++];
      continue;
    }
    // A run of ASCII letters is a whole word unless a byte of another character touches it.
    const bool whole = (i == 0 || static_cast<unsigned char>(query[i - 1]) < 0x80) &&
                       (end == query.size() || static_cast<unsigned char>(query[end]) < 0x80);
    const std::string_view word = query.substr(i, end - i);
    if (whole && tr_core::text::stop_word(tr_core::text::ascii_lower(word))) {
      out += ' ';
    } else {
      out += word;
      kept = true;
    }
    i = end;
  }
  return kept ? out : std::string(query);
}

bool has_learnings(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT 1 FROM episodes LIMIT 1");
    return st.executeStep();
  });
}

// Where indexing stood when every learning up to `row` (whose uuid was `uuid`) had a
// vector of `embedder`: the last row of "vectors" and the count of deleted vectors
// then. While both stand and the row still holds that learning, only later rows can
// be pending: a vector is lost only by a deletion (counted) or a replacement (a new
// last row).
struct Upto {
  std::int64_t row = 0;
  std::string uuid;
  std::int64_t vectors = 0;
  std::int64_t deletions = 0;
  std::string embedder;
  friend bool operator==(const Upto&, const Upto&) = default;
};

constexpr std::string_view kUpto = "index:upto";

std::string upto_text(const Upto& u) {
  return std::to_string(u.row) + ' ' + u.uuid + ' ' + std::to_string(u.vectors) + ' ' + std::to_string(u.deletions) +
         ' ' + u.embedder;
}

std::optional<Upto> parse_upto(std::string_view text) {
  Upto u;
  std::int64_t* numbers[] = {&u.row, nullptr, &u.vectors, &u.deletions};
  for (std::int64_t* n : numbers) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, space);
    text.remove_prefix(space + 1);
    if (n == nullptr) {
      u.uuid = std::string(part);
      continue;
    }
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *n);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  u.embedder = std::string(text);
  return u;
}

struct VectorsNow {
  std::int64_t last = 0;
  std::int64_t deletions = -1;
};

VectorsNow vectors_now(const ledger::Ledger& ledger) {
  auto st = tr_core::db::prepare(
      ledger.db(), "SELECT coalesce((SELECT max(rowid) FROM vectors), 0), (SELECT n FROM vector_deletions)");
  VectorsNow now;
  if (st.executeStep()) {
    now.last = st.getColumn(0).getInt64();
    if (!st.getColumn(1).isNull()) now.deletions = st.getColumn(1).getInt64();
  }
  return now;
}

// The last learning's row and uuid.
std::pair<std::int64_t, std::string> last_learning(const ledger::Ledger& ledger) {
  auto st = tr_core::db::prepare(ledger.db(), "SELECT rowid, uuid FROM episodes ORDER BY rowid DESC LIMIT 1");
  if (!st.executeStep()) return {0, std::string()};
  return {st.getColumn(0).getInt64(), st.getColumn(1).getString()};
}

bool still_holds(const ledger::Ledger& ledger, const Upto& u) {
  auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid FROM episodes WHERE rowid = ?1");
  st.bind(1, u.row);
  return st.executeStep() && st.getColumn(0).getString() == u.uuid;
}

// Reads stored learnings by uuid.
class EpisodeReader {
 public:
  explicit EpisodeReader(const ledger::Ledger& ledger) : ledger_(ledger) {}

  // The stored learnings of the uuids, by their uuid, in one query.
  std::unordered_map<std::string, Episode> read(const std::vector<std::string>& uuids) {
    std::unordered_map<std::string, Episode> out;
    if (uuids.empty()) return out;
    const std::string array = ledger::json_list(uuids);
    tr_core::db::guard([&] {
      auto use =
          ledger_.statement("SELECT uuid, json FROM episodes WHERE uuid IN (SELECT value FROM json_each(?1))", array);
      SQLite::Statement& st = *use;
      while (st.executeStep())
        out.emplace(st.getColumn(0).getString(), Episode::from_kept_json(st.getColumn(1).getString()));
    });
    return out;
  }

 private:
  const ledger::Ledger& ledger_;
};

}  // namespace

std::optional<std::vector<float>> installed_reranker(std::string_view query, const std::vector<std::string>& passages) {
  return tr_core::rerank::score_if_installed(query, passages);
}

bool may_rerank(const Scorer& scorer) {
  using Function = std::optional<std::vector<float>> (*)(std::string_view, const std::vector<std::string>&);
  const Function* function = scorer.target<Function>();
  if (function == nullptr || *function != &installed_reranker) return static_cast<bool>(scorer);
  try {
    return tr_core::rerank::installed();
  } catch (const std::exception&) {
    return false;
  }
}

std::uint64_t index_pending(ledger::Ledger& ledger) {
  // Which vectors are current depends on the embedder; without learnings there
  // is nothing to ask it.
  if (!has_learnings(ledger)) return 0;
  const auto& embedder = tr_core::embed::embedder();
  const std::string& id = embedder.id();
  // The pending learnings and where the ledger stands, as of one moment.
  std::vector<Episode> pending;
  std::optional<Upto> mark;
  Upto now;
  tr_core::db::guard([&] {
    tr_core::db::script(ledger.db(), "SAVEPOINT pending");
    try {
      const VectorsNow vectors = vectors_now(ledger);
      if (auto text = ledger.get_meta(kUpto)) mark = parse_upto(*text);
      if (mark && !(vectors.deletions >= 0 && mark->embedder == id && mark->vectors == vectors.last &&
                    mark->deletions == vectors.deletions && still_holds(ledger, *mark)))
        mark.reset();
      if (mark)
        pending = ledger.select_episodes_with(
            "rowid > CAST(?2 AS INTEGER) AND NOT EXISTS (SELECT 1 FROM vectors WHERE vectors.uuid = episodes.uuid "
            "AND vectors.embedder = ?1) ORDER BY created_at",
            {id, std::to_string(mark->row)});
      else
        pending = ledger.select_episodes_with(
            "uuid NOT IN (SELECT uuid FROM vectors WHERE embedder = ?1) ORDER BY created_at", {id});
      std::tie(now.row, now.uuid) = last_learning(ledger);
      now.vectors = vectors.last;
      now.deletions = vectors.deletions;
      now.embedder = id;
      tr_core::db::script(ledger.db(), "RELEASE pending");
    } catch (...) {
      ledger.db().tryExec("ROLLBACK TO pending");
      ledger.db().tryExec("RELEASE pending");
      throw;
    }
  });
  std::int64_t added = 0;
  bool all = true;
  for (std::size_t start = 0; start < pending.size(); start += kEmbedBatch) {
    const std::size_t end = std::min(pending.size(), start + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(pending[i].full_text());
    auto vectors = embedder.embed(texts);
    // A learning left without a vector stays pending for the next call.
    std::vector<ledger::Ledger::Indexed> batch;
    for (std::size_t i = 0; i < vectors.size() && start + i < end; ++i)
      batch.push_back({pending[start + i], vectors[i]});
    all = all && batch.size() == end - start;
    ledger.index(batch, id);
    added += static_cast<std::int64_t>(batch.size());
  }
  // Every learning up to the last one read has its vector now, unless another
  // connection has changed the vectors since: then the mark stays as it was.
  if (all && now.deletions >= 0 && (!mark || mark->row != now.row || !pending.empty())) {
    tr_core::db::guard([&] {
      tr_core::db::WriteTx tx(ledger.db());
      const VectorsNow after = vectors_now(ledger);
      if (after.deletions != now.deletions || after.last != now.vectors + added) return;
      now.vectors = after.last;
      ledger.set_meta(kUpto, upto_text(now));
      tx.commit();
    });
  }
  return pending.size();
}

namespace {

// The row positions most similar first, equal ones in the rows' order, as far as the search reads
// them: every row at or above the floor and the first kDepth. The rows after those are all below
// the floor, in no order.
std::vector<std::size_t> meaning_order(const std::vector<float>& similarity) {
  std::vector<std::size_t> order(similarity.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](std::size_t x, std::size_t y) {
    const auto c = order::total_cmp(similarity[x], similarity[y]);
    return c > 0 || (c == 0 && x < y);
  };
  const auto rest = std::partition(order.begin(), order.end(),
                                   [&](std::size_t i) { return order::total_cmp(similarity[i], kFloor) >= 0; });
  std::sort(order.begin(), rest, before);
  const auto head = static_cast<std::size_t>(rest - order.begin());
  if (head < kDepth) {
    const auto more = static_cast<std::ptrdiff_t>(std::min(kDepth - head, order.size() - head));
    std::partial_sort(rest, rest + more, order.end(), before);
  }
  return order;
}

}  // namespace

void rerank(std::string_view query, std::vector<Hit>& hits, const Scorer& scorer) {
  if (hits.empty()) return;
  const std::size_t n = std::min(kRerankDepth, hits.size());
  std::vector<std::string> passages;
  passages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) passages.push_back(hits[i].episode.full_text());
  std::optional<std::vector<float>> scores;
  try {
    scores = scorer(query, passages);
  } catch (const std::exception&) {
    // The fused order stands.
    return;
  }
  if (!scores) return;
  for (std::size_t i = 0; i < n && i < scores->size(); ++i) hits[i].rerank = (*scores)[i];
  if (hits.size() < 2) return;
  auto key = [](const Hit& h) {
    if (!h.rerank) return std::numeric_limits<float>::lowest();
    return h.older ? *h.rerank - kOlderPenalty : *h.rerank;
  };
  std::stable_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n),
                   [&](const Hit& a, const Hit& b) { return order::total_cmp(key(a), key(b)) > 0; });
}

std::vector<Hit> search(ledger::Ledger& ledger, std::string_view query, std::optional<Space> space,
                        std::optional<std::string_view> project, std::size_t limit, const Scorer& scorer) {
  const std::string_view q = tr_core::text::trim_unicode(query);
  if (limit == 0 || q.empty()) return {};

  const auto& embedder = tr_core::embed::embedder();
  const std::vector<float> query_vec = query_vector(q);

  // Every stored vector with its uuid.
  std::shared_ptr<const VectorBlock> block = stored_vectors(ledger, embedder.id());
  if (has_unindexed(ledger, *block)) {
    index_pending(ledger);
    // Let go first: a kept block that no caller holds grows in place instead of being copied.
    block.reset();
    block = stored_vectors(ledger, embedder.id());
  }
  const std::vector<std::string>& uuids = block->uuids;
  // Row position of each uuid.
  const auto& at_of = block->row_of;

  // By meaning: each row's similarity to the query, and the row positions most similar
  // first, equal ones in the rows' order. Ranked on a thread of its own while the ledger
  // is searched by words, which needs no vectors.
  struct Meaning {
    std::vector<float> similarity;
    std::vector<std::size_t> order;
  };
  auto ranking = std::async(std::launch::async, [&block, &query_vec] {
    Meaning m;
    m.similarity = similarities(*block, query_vec);
    m.order = meaning_order(m.similarity);
    return m;
  });
  // The learnings' states name this device; its id is written, when missing, before the reads below, which
  // must not write inside their snapshot. A ledger that cannot take it leaves the states out, as below.
  try {
    (void)learnlog::device(ledger);
  } catch (const std::exception&) {
  }
  // Every read from here on sees one state of the file, begun and ended once.
  tr_core::db::ReadSnapshot snapshot(ledger.db());
  // By words, any of them.
  auto by_words = ledger.text_matches(q, " OR ", kDepth);
  const Meaning meaning = ranking.get();
  const std::vector<float>& similarity = meaning.similarity;
  const std::vector<std::size_t>& by_meaning = meaning.order;

  std::unordered_map<std::string, float> fused;
  for (std::size_t i = 0; i < by_meaning.size() && i < kDepth; ++i) fused[uuids[by_meaning[i]]] += reciprocal_rank(i);
  for (std::size_t i = 0; i < by_words.size(); ++i) fused[by_words[i]] += reciprocal_rank(i);

  // Close enough in meaning (the head of the ranking down to the first below the
  // floor), holding every word that is not a stop word, in any of its forms, or
  // first in one ranking and among the first five of the other.
  std::size_t close = 0;
  while (close < by_meaning.size() && similarity[by_meaning[close]] >= kFloor) ++close;
  std::vector<bool> is_close(uuids.size(), false);
  for (std::size_t i = 0; i < close; ++i) is_close[by_meaning[i]] = true;
  if (!by_words.empty()) {
    for (std::size_t k = 0; k < by_meaning.size() && k < kAgreed; ++k)
      if (uuids[by_meaning[k]] == by_words.front()) is_close[by_meaning[k]] = true;
  }
  if (!by_meaning.empty()) {
    for (std::size_t k = 0; k < by_words.size() && k < kAgreed; ++k)
      if (by_words[k] == uuids[by_meaning.front()]) is_close[by_meaning.front()] = true;
  }
  std::unordered_set<std::string> every_word;
  for (auto& uuid : ledger.text_matches(meaningful_words(q), " AND ", kDepth)) every_word.insert(std::move(uuid));
  // When no learning holds every word, the question's words and the learning's differ
  // (other words for the same thing): the first by words stays, and so does one that
  // both rankings put among their first three.
  if (every_word.empty() && !by_words.empty()) {
    if (auto it = at_of.find(by_words.front()); it != at_of.end()) is_close[it->second] = true;
    for (std::size_t k = 0; k < by_meaning.size() && k < kBoth; ++k) {
      const auto& uuid = uuids[by_meaning[k]];
      if (std::find(by_words.begin(), by_words.begin() + std::min(kBoth, by_words.size()), uuid) !=
          by_words.begin() + std::min(kBoth, by_words.size()))
        is_close[by_meaning[k]] = true;
    }
  }
  std::erase_if(fused, [&](const auto& entry) {
    if (every_word.contains(entry.first)) return false;
    auto it = at_of.find(entry.first);
    return it == at_of.end() || !is_close[it->second];
  });

  std::unordered_map<std::string, maintain::Marks> marks;
  try {
    marks = maintain::meta(ledger);
  } catch (const std::exception&) {
  }
  // The log's states of the fused learnings only.
  std::vector<std::string> fused_uuids;
  fused_uuids.reserve(fused.size());
  for (const auto& [uuid, score] : fused) fused_uuids.push_back(uuid);
  std::unordered_map<std::string, std::string> learnings = learnlog::learnings_of_episodes(ledger, fused_uuids);
  // Filled in the fused order, as the order of the ids below follows it.
  std::unordered_map<std::string_view, std::string> learning_of;
  for (const auto& [uuid, score] : fused)
    if (auto it = learnings.find(uuid); it != learnings.end()) learning_of.emplace(uuid, std::move(it->second));
  learnlog::States states;
  try {
    std::vector<std::string> ids;
    ids.reserve(learning_of.size());
    for (const auto& [uuid, learning] : learning_of) ids.push_back(learning);
    states = learnlog::states_of(ledger, ids);
  } catch (const std::exception&) {
  }
  std::set<std::string> names;
  if (project) names = projects::same(ledger, *project);

  EpisodeReader reader(ledger);
  std::unordered_map<std::string, Episode> episodes = reader.read(fused_uuids);
  std::vector<Hit> hits;
  hits.reserve(fused.size());
  for (const auto& [uuid, score] : fused) {
    auto episode = episodes.find(uuid);
    if (episode == episodes.end()) continue;
    Hit hit;
    hit.episode = std::move(episode->second);
    hit.score = score;
    if (auto learning = learning_of.find(uuid); learning != learning_of.end()) {
      auto state = states.find(learning->second);
      if (state != states.end()) {
        if (state->second.retired) continue;
        hit.older = state->second.superseded_by.has_value();
      }
    }
    if (space && hit.episode.space != *space) continue;
    if (project && (!hit.episode.project || names.contains(*hit.episode.project))) hit.score += kProjectBonus;
    if (auto m = marks.find(uuid); m != marks.end()) {
      if (m->second.dup_of) continue;
      hit.stale = m->second.stale;
    }
    if (hit.older) hit.score *= kDemotion;
    if (auto it = at_of.find(uuid); it != at_of.end()) hit.cosine = similarity[it->second];
    hits.push_back(std::move(hit));
  }

  // A newer near-identical learning of the same space makes a hit older. Each
  // twin's record is read once per search; one that cannot be read is passed over.
  std::unordered_map<std::string, std::optional<Episode>> records;
  for (const auto& hit : hits) records.emplace(hit.episode.uuid, hit.episode);
  auto record = [&](const std::string& uuid) -> const std::optional<Episode>& {
    auto it = records.find(uuid);
    if (it != records.end()) return it->second;
    std::optional<Episode> read;
    try {
      read = ledger.get(uuid);
    } catch (const std::exception&) {
    }
    return records.emplace(uuid, std::move(read)).first->second;
  };
  // The records of the uuids not read yet, in one query; when one of them cannot be
  // read, each is read alone as it is needed.
  auto read_ahead = [&](const std::vector<std::string>& wanted) {
    std::vector<std::string> unread;
    for (const auto& uuid : wanted)
      if (!records.contains(uuid)) unread.push_back(uuid);
    std::unordered_map<std::string, Episode> read;
    try {
      read = reader.read(unread);
    } catch (const std::exception&) {
      return;
    }
    for (const auto& uuid : unread) {
      auto it = read.find(uuid);
      if (it == read.end()) {
        records.emplace(uuid, std::nullopt);
      } else {
        records.emplace(uuid, std::move(it->second));
      }
    }
  };
  // Marks older each given hit that has a newer twin among the stored vectors. The
  // twins are found a step of rows at a time for all the hits, and read a few at a time,
  // in their order: most hits stop at one of the first.
  auto check_twins = [&](std::span<Hit* const> batch) {
    struct Open {
      Hit* hit;
      std::size_t own;
      std::size_t seen = 0;
    };
    std::vector<Open> open;
    for (Hit* hit : batch) {
      if (hit->older) continue;
      if (const auto own = at_of.find(hit->episode.uuid); own != at_of.end()) open.push_back({hit, own->second});
    }
    while (!open.empty()) {
      std::vector<std::size_t> owns;
      for (const Open& o : open) owns.push_back(o.own);
      compare_further(*block, owns);
      std::erase_if(open, [&](Open& o) {
        bool all = false;
        const std::vector<std::size_t> rows = twins_found(*block, o.own, o.seen, all);
        for (std::size_t t = 0; t < rows.size(); ++t) {
          if (!records.contains(uuids[rows[t]])) {
            std::vector<std::string> next;
            for (std::size_t k = t; k < rows.size() && next.size() < kReadAhead; ++k) next.push_back(uuids[rows[k]]);
            read_ahead(next);
          }
          const auto& twin = record(uuids[rows[t]]);
          if (!twin || !later(twin->created_at, o.hit->episode.created_at) || twin->space != o.hit->episode.space)
            continue;
          o.hit->older = true;
          o.hit->score *= kDemotion;
          return true;
        }
        o.seen += rows.size();
        return all;
      });
    }
  };
  if (limit > kRerankDepth) {
    std::vector<Hit*> all;
    all.reserve(hits.size());
    for (auto& hit : hits) all.push_back(&hit);
    check_twins(all);
    sort_hits(hits);
  } else {
    // Only the first kRerankDepth of the sorted hits can be kept, or the first
    // `limit` when nothing reranks them. A twin only lowers a score, so those first
    // by their scores so far are checked, again after each round, until they are
    // all checked; the others cannot rise above them. Equal hits keep their order,
    // as in the stable sort.
    const std::size_t wanted = std::min(may_rerank(scorer) ? kRerankDepth : limit, hits.size());
    std::vector<std::size_t> at(hits.size());
    std::vector<bool> checked(hits.size(), false);
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    auto before = [&](std::size_t a, std::size_t b) {
      const auto c = order::total_cmp(hits[a].score, hits[b].score);
      if (c != 0) return c > 0;
      if (later(hits[a].episode.created_at, hits[b].episode.created_at)) return true;
      if (later(hits[b].episode.created_at, hits[a].episode.created_at)) return false;
      return a < b;
    };
    while (true) {
      std::sort(at.begin(), at.end(), before);
      std::vector<Hit*> batch;
      for (std::size_t k = 0; k < wanted; ++k) {
        if (checked[at[k]]) continue;
        batch.push_back(&hits[at[k]]);
        checked[at[k]] = true;
      }
      if (batch.empty()) break;
      check_twins(batch);
    }
    std::vector<Hit> sorted;
    sorted.reserve(hits.size());
    for (const std::size_t i : at) sorted.push_back(std::move(hits[i]));
    hits = std::move(sorted);
  }
  rerank(q, hits, scorer);
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

void sort_hits(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    auto c = order::total_cmp(a.score, b.score);
    if (c != 0) return c > 0;
    return later(a.episode.created_at, b.episode.created_at);
  });
}

void sort_similarities(std::vector<std::pair<std::string, float>>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return order::total_cmp(a.second, b.second) > 0; });
}

}  // namespace tr_memory::search
