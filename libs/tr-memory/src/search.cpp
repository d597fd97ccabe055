#include "tr_memory/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "tr_core/base/db.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/maintain.hpp"
#include "tr_memory/order.hpp"
#include "tr_memory/projects.hpp"

namespace tr_memory::search {

namespace {

constexpr std::size_t kEmbedBatch = 32;
constexpr float kFusion = 60.0f;
constexpr std::size_t kDepth = 50;
constexpr float kFloor = 0.2f;
constexpr float kProjectBonus = 0.008196721f;  // 1/122
constexpr float kDemotion = 0.5f;
constexpr float kTwin = 0.82f;
constexpr std::size_t kRerankDepth = 20;
constexpr float kOlderPenalty = 3.0f;

// What the entry at position i (from 0) of a ranking adds to its fused score.
float reciprocal_rank(std::size_t i) { return 1.0f / (kFusion + static_cast<float>(i) + 1.0f); }

// Byte-wise; of two texts where one is a prefix of the other, the longer is later.
bool later(std::string_view a, std::string_view b) { return order::bytes_cmp(a, b) > 0; }

// Whether tr_core::embed::cosine(a, b) >= threshold. A sum in eight lanes decides
// when it is farther from the threshold than the rounding error of either sum (each
// is within n * 2^-24 * sum |a_i * b_i| of the exact dot product); otherwise the
// exact cosine does. Either way the answer is the exact cosine's.
bool cosine_at_least(std::span<const float> a, std::span<const float> b, float threshold) {
  const std::size_t n = std::min(a.size(), b.size());
  std::array<float, 8> sums{};
  std::array<float, 8> sizes{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      const float p = a[i + k] * b[i + k];
      sums[k] += p;
      sizes[k] += std::fabs(p);
    }
  }
  float sum = 0.0f;
  float size = 0.0f;
  for (std::size_t k = 0; k < 8; ++k) {
    sum += sums[k];
    size += sizes[k];
  }
  for (; i < n; ++i) {
    const float p = a[i] * b[i];
    sum += p;
    size += std::fabs(p);
  }
  const float slack = 4.0f * static_cast<float>(n + 8) * std::numeric_limits<float>::epsilon() * size +
                      std::numeric_limits<float>::min();
  if (sum + slack < threshold) return false;
  if (sum - slack > threshold) return true;
  return tr_core::embed::cosine(a, b) >= threshold;
}

bool has_learnings(const ledger::Ledger& ledger) {
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT 1 FROM episodes LIMIT 1");
    return st.executeStep();
  });
}

// Whether a learning has no vector among `stored`: what index_pending would index,
// found from the learnings' uuids alone, without reading the vectors again.
bool has_unindexed(const ledger::Ledger& ledger,
                   const std::vector<std::pair<std::string, std::vector<float>>>& stored) {
  std::unordered_set<std::string_view> indexed;
  indexed.reserve(stored.size());
  for (const auto& [uuid, vec] : stored) indexed.insert(uuid);
  return tr_core::db::guard([&] {
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid FROM episodes");
    while (st.executeStep()) {
      if (!indexed.contains(std::string_view(st.getColumn(0).getText()))) return true;
    }
    return false;
  });
}

}  // namespace

std::optional<std::vector<float>> installed_reranker(std::string_view query, const std::vector<std::string>& passages) {
  return tr_core::rerank::score_if_installed(query, passages);
}

std::uint64_t index_pending(ledger::Ledger& ledger) {
  // Which vectors are current depends on the embedder; without learnings there
  // is nothing to ask it.
  if (!has_learnings(ledger)) return 0;
  const auto& embedder = tr_core::embed::embedder();
  const std::string& id = embedder.id();
  auto pending = ledger.select_episodes_with(
      "uuid NOT IN (SELECT uuid FROM vectors WHERE embedder = ?1) ORDER BY created_at", {id});
  for (std::size_t start = 0; start < pending.size(); start += kEmbedBatch) {
    const std::size_t end = std::min(pending.size(), start + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(pending[i].full_text());
    auto vectors = embedder.embed(texts);
    // A learning left without a vector stays pending for the next call.
    for (std::size_t i = 0; i < vectors.size() && start + i < end; ++i)
      ledger.index(pending[start + i], vectors[i], id);
  }
  return pending.size();
}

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
  auto stored = ledger.vectors(embedder.id());
  if (has_unindexed(ledger, stored)) {
    index_pending(ledger);
    stored = ledger.vectors(embedder.id());
  }
  std::unordered_map<std::string_view, const std::vector<float>*> vector_of;
  vector_of.reserve(stored.size());
  for (const auto& [uuid, vec] : stored) vector_of.emplace(uuid, &vec);
  auto embedded = embedder.embed({std::string(q)});
  if (embedded.empty()) throw tr_core::Error("the embedder gave no vector for the query");
  const auto& query_vec = embedded.front();

  // By meaning.
  std::vector<std::pair<std::string, float>> by_meaning;
  by_meaning.reserve(stored.size());
  for (const auto& [uuid, vec] : stored) by_meaning.emplace_back(uuid, tr_core::embed::cosine(query_vec, vec));
  sort_similarities(by_meaning);
  // Keys into by_meaning, which stays as it is from here on.
  std::unordered_map<std::string_view, float> similarity;
  similarity.reserve(by_meaning.size());
  for (const auto& [uuid, sim] : by_meaning) similarity.emplace(uuid, sim);

  std::unordered_map<std::string, float> fused;
  for (std::size_t i = 0; i < by_meaning.size() && i < kDepth; ++i) fused[by_meaning[i].first] += reciprocal_rank(i);
  // By words, any of them.
  auto by_words = ledger.text_matches(q, " OR ", kDepth);
  for (std::size_t i = 0; i < by_words.size(); ++i) fused[by_words[i]] += reciprocal_rank(i);

  // Close enough in meaning, or holding every word.
  std::unordered_set<std::string> keep;
  for (const auto& [uuid, sim] : by_meaning) {
    if (!(sim >= kFloor)) break;
    keep.insert(uuid);
  }
  for (auto& uuid : ledger.text_matches(q, " AND ", kDepth)) keep.insert(std::move(uuid));
  std::erase_if(fused, [&](const auto& entry) { return !keep.contains(entry.first); });

  std::unordered_map<std::string, maintain::Marks> marks;
  try {
    marks = maintain::meta(ledger);
  } catch (const std::exception&) {
  }
  std::shared_ptr<const learnlog::States> folded;
  try {
    folded = learnlog::shared_states(ledger);
  } catch (const std::exception&) {
  }
  static const learnlog::States kNoStates;
  const learnlog::States& states = folded ? *folded : kNoStates;
  std::set<std::string> names;
  if (project) names = projects::same(ledger, *project);

  std::vector<Hit> hits;
  hits.reserve(fused.size());
  for (const auto& [uuid, score] : fused) {
    auto episode = ledger.get(uuid);
    if (!episode) continue;
    Hit hit;
    hit.episode = std::move(*episode);
    hit.score = score;
    if (auto learning = learnlog::learning_of_episode(ledger, uuid)) {
      auto state = states.find(*learning);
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
    if (auto s = similarity.find(uuid); s != similarity.end()) hit.cosine = s->second;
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
  auto check_twins = [&](Hit& hit) {
    if (hit.older) return;
    auto own = vector_of.find(hit.episode.uuid);
    if (own == vector_of.end()) return;
    for (const auto& [uuid, vec] : stored) {
      if (uuid == hit.episode.uuid || !cosine_at_least(*own->second, vec, kTwin)) continue;
      const auto& twin = record(uuid);
      if (!twin || !later(twin->created_at, hit.episode.created_at) || twin->space != hit.episode.space) continue;
      hit.older = true;
      hit.score *= kDemotion;
      break;
    }
  };
  if (limit > kRerankDepth) {
    for (auto& hit : hits) check_twins(hit);
    sort_hits(hits);
  } else {
    // Only the first kRerankDepth of the sorted hits are kept. A twin only lowers a
    // score, so the hits are checked in the order of their scores so far until the
    // first kRerankDepth are all checked; the others cannot rise above them. Equal
    // hits keep their order, as in the stable sort.
    const std::size_t wanted = std::min(kRerankDepth, hits.size());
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
      const auto next = std::find_if(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(wanted),
                                     [&](std::size_t i) { return !checked[i]; });
      if (next == at.begin() + static_cast<std::ptrdiff_t>(wanted)) break;
      check_twins(hits[*next]);
      checked[*next] = true;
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
