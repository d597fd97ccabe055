/*
 * Answers a free-text query with scored passages and files. search() ranks chunks by vector
 * similarity and by words, adds up rank weights per chunk, turns the best chunks into hits at the
 * places where their content is filed, adds files matched by path, and then moves files whose
 * title or name equals the query to the front. The vectors live in a process-wide cache that
 * g_vectors_lock guards; a set is not changed once it is in the cache, so searches read it without
 * the lock. The store's generation number tells when a set is out of date.
 */
#include "search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_library::search {

namespace json = tr_core::json;

namespace {

constexpr std::size_t kLanes = 8;

// The stored vectors of one database file and embedder, as of one generation of the file.
// When all have one length they are kept in blocks of kLanes, component by component, so
// that one pass over a block scores kLanes vectors; otherwise one after the other.
struct VectorSet {
  // The counter in the database starts at 0 and only grows, so -1 matches no file.
  std::int64_t generation = -1;
  // Entry i of ids, entry i of content_of and vector i belong to the same chunk.
  std::vector<std::int64_t> ids;
  std::vector<std::int32_t> content_of;  // by vector
  std::unordered_map<std::string, std::int32_t> contents;
  std::size_t dimension = 0;  // of every vector, when blocked
  bool blocked = false;
  std::vector<float> floats;
  // Used only when not blocked: vector i runs from starts[i] to starts[i + 1], hence the leading
  // 0. A blocked set leaves it at that, so at() must not be called on one.
  std::vector<std::size_t> starts{0};
  std::span<const float> at(std::size_t i) const {
    return std::span<const float>(floats).subspan(starts[i], starts[i + 1] - starts[i]);
  }

  // Each vector's sum of products with the query, added in the order of tr_core::embed::cosine.
  std::vector<float> cosines(std::span<const float> query) const {
    if (!blocked) {
      std::vector<std::span<const float>> spans;
      spans.reserve(ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) spans.push_back(at(i));
      return tr_core::embed::cosines(query, spans);
    }
    const std::size_t n = std::min(query.size(), dimension);
    std::vector<float> out(ids.size());
    for (std::size_t b = 0; b * kLanes < ids.size(); ++b) {
      const float* block = floats.data() + b * kLanes * dimension;
      std::array<float, kLanes> sums;
      // -0.0f is the value that changes nothing when added to; a start of 0.0f would turn a sum of
      // negative zeros into a positive one.
      sums.fill(-0.0f);
      for (std::size_t i = 0; i < n; ++i) {
        const float q = query[i];
        const float* col = block + i * kLanes;
        for (std::size_t k = 0; k < kLanes; ++k) sums[k] += q * col[k];
      }
      // The last block may be part padding: with 10 vectors its lanes 2 to 7 belong to no id and
      // are skipped.
      for (std::size_t k = 0; k < kLanes && b * kLanes + k < ids.size(); ++k) out[b * kLanes + k] = sums[k];
    }
    return out;
  }
};

std::mutex g_vectors_lock;
std::map<std::pair<std::string, std::string>, std::shared_ptr<const VectorSet>> g_vectors;

// The vectors as the file holds them now, read again only when its chunks or files changed.
std::shared_ptr<const VectorSet> current_vectors(const store::Store& st, const std::string& embedder) {
  // Read before the vectors: if another writer commits in between, the newer vectors carry the
  // older number and are merely read once more by the next call.
  std::int64_t generation = st.generation();
  auto key = std::pair{st.path().string(), embedder};
  {
    std::lock_guard lock(g_vectors_lock);
    if (auto it = g_vectors.find(key); it != g_vectors.end() && it->second->generation == generation) return it->second;
  }
  // Loading runs without the lock, so other searches go on; two threads may load the same set, and
  // the one stored last stays.
  auto set = std::make_shared<VectorSet>();
  set->generation = generation;
  auto stored = st.all_embeddings(std::nullopt, embedder);
  set->dimension = stored.empty() ? 0 : stored.front().embedding.size();
  set->blocked = std::all_of(stored.begin(), stored.end(),
                             [&](const store::StoredVector& v) { return v.embedding.size() == set->dimension; });
  // Rounded up to whole blocks: 10 vectors of length 3 take 16 * 3 = 48 floats, and component i of
  // vector 9 lies at 24 + i * 8 + 1.
  if (set->blocked) set->floats.assign((stored.size() + kLanes - 1) / kLanes * kLanes * set->dimension, 0.0f);
  for (std::size_t r = 0; r < stored.size(); ++r) {
    auto& v = stored[r];
    set->ids.push_back(v.id);
    auto [it, fresh] = set->contents.try_emplace(std::move(v.sha256), static_cast<std::int32_t>(set->contents.size()));
    set->content_of.push_back(it->second);
    if (set->blocked) {
      float* block = set->floats.data() + r / kLanes * kLanes * set->dimension;
      for (std::size_t i = 0; i < set->dimension; ++i) block[i * kLanes + r % kLanes] = v.embedding[i];
    } else {
      set->floats.insert(set->floats.end(), v.embedding.begin(), v.embedding.end());
      set->starts.push_back(set->floats.size());
    }
    // Frees each row's vector once it is copied, so that two full copies are not held at the end.
    std::vector<float>().swap(v.embedding);
  }
  std::lock_guard lock(g_vectors_lock);
  // A search still using the replaced set keeps it alive through its shared_ptr.
  g_vectors[key] = set;
  return set;
}

// A file whose path holds a word of the query, as if one side ranked it first.
constexpr float kPathScore = 1.0f / 61.0f;

// The best rank, 0, gives 1/61 and the last of kCandidates, rank 59, gives 1/120.
float rank_weight(std::size_t r) { return 1.0f / ((static_cast<float>(r) + 60.0f) + 1.0f); }

std::string snippet_of(const std::string& text) {
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Cuts between code points, and adds the ellipsis only if text remains: exactly kSnippetChars
    // come back whole.
    if (chars == kSnippetChars) return text.substr(0, i) + "\u2026";
    i += tr_core::unicode::decode(text, i).len;
    ++chars;
  }
  return text;
}

std::vector<std::string> path_pieces(std::string_view q) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < q.size()) {
    auto d = tr_core::unicode::decode(q, i);
    if (d.cp == U',' || tr_core::unicode::is_space(d.cp)) {
      out.push_back(std::move(cur));
      // A moved-from string has no promised content, so it is emptied explicitly. "foo, bar" gives
      // an empty piece between its words, which search() drops as too short.
      cur.clear();
    } else {
      cur.append(q.substr(i, d.len));
    }
    i += d.len;
  }
  out.push_back(std::move(cur));
  return out;
}

// Text compared as a title: ASCII capitals made small, white space collapsed, Markdown heading
// marks dropped.
std::string title_form(std::string_view s) {
  // "##  My   Title " becomes "my title".
  s = tr_core::text::trim_unicode(s);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::string out;
  for (const char c : tr_core::text::trim_unicode(s)) {
    if (tr_core::text::trim_ascii(std::string_view(&c, 1)).empty()) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return tr_core::text::ascii_lower(out);
}

// A text's title: its first line that is not blank.
std::string_view title_of(std::string_view text) {
  for (const auto line : tr_core::text::split_lines(text))
    if (!tr_core::text::trim_unicode(line).empty()) return line;
  return {};
}

}  // namespace

json::Value to_json(const Hit& h) {
  json::Value v = TR_JSON_MEMBERS(json::Value, h, collection, path, start_line, end_line, snippet);
  // JSON has no NaN or infinity; such a score is written as null.
  v["score"] = std::isfinite(h.score) ? json::Value(static_cast<double>(h.score)) : json::Value(nullptr);
  return v;
}

std::vector<Hit> search(Library& library, std::string_view query, std::size_t limit,
                        const std::optional<std::string>& collection, const Options& options) {
  std::string_view q = tr_core::text::trim_unicode(query);
  if (q.empty()) return {};
  auto& st = library.store;
  std::unordered_map<std::int64_t, float> fused;
  std::vector<std::int64_t> order;  // ids in the order they entered
  // order fixes the sequence of equal scores later, which the hash map's own order would leave to
  // chance.
  auto add_weight = [&](std::int64_t id, float w) {
    auto [it, fresh] = fused.try_emplace(id, 0.0f);
    if (fresh) order.push_back(id);
    it->second += w;
  };

  const tr_core::embed::Embedder* embedder = nullptr;
  if (options.sides != Sides::text) embedder = options.embedder ? options.embedder : &tr_core::embed::embedder();
  std::vector<std::pair<std::int64_t, std::string>> text_hits;
  if (options.sides != Sides::meaning) text_hits = st.fts(q, static_cast<std::int64_t>(kCandidates), collection);
  // The lexical embedder sees the query's words again, hashed with their parts and neighbours:
  // no second opinion on the chunks the words found, its side only adds, after them, those
  // that the words missed.
  const bool words_lead = options.sides == Sides::both && embedder->id() == tr_core::embed::kLexicalId;
  // Doubling puts the words' hits first: their last rank, 59, weighs 2/120, still above the 1/61
  // of the best meaning hit.
  const float text_weight = words_lead ? 2.0f : 1.0f;
  std::unordered_set<std::int64_t> found;
  if (words_lead)
    for (const auto& h : text_hits) found.insert(h.first);

  if (embedder != nullptr) {
    auto qv = embedder->embed({std::string(q)}).at(0);
    auto set = current_vectors(st, embedder->id());
    auto all = set->cosines(qv);
    std::vector<std::size_t> rows;
    if (collection) {
      // The collection filter works on content numbers, so a hash is looked up once and not per
      // chunk.
      std::vector<char> in(set->contents.size(), 0);
      for (const auto& h : st.hashes_of(*collection))
        if (auto it = set->contents.find(h); it != set->contents.end()) in[static_cast<std::size_t>(it->second)] = 1;
      for (std::size_t i = 0; i < set->ids.size(); ++i)
        if (in[static_cast<std::size_t>(set->content_of[i])] != 0) rows.push_back(i);
    } else {
      rows.resize(set->ids.size());
      std::iota(rows.begin(), rows.end(), 0);
    }
    std::vector<float> sims(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) sims[i] = all[rows[i]];
    std::vector<std::size_t> idx(rows.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::size_t take = std::min(kCandidates, idx.size());
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(take), idx.end(),
                      [&](std::size_t a, std::size_t b) {
                        // Unequal values, NaN included, get a fixed place from strong_order; 0 and
                        // -0 compare equal and go by position, so the order stays consistent.
                        if (sims[a] != sims[b]) return std::strong_order(sims[a], sims[b]) > 0;
                        return a < b;
                      });
    // r counts the skipped chunks too, so the others keep the weight of their real rank.
    for (std::size_t r = 0; r < take; ++r)
      if (const std::int64_t id = set->ids[rows[idx[r]]]; !found.contains(id)) add_weight(id, rank_weight(r));
  }
  for (std::size_t r = 0; r < text_hits.size(); ++r) add_weight(text_hits[r].first, text_weight * rank_weight(r));

  std::vector<std::pair<std::int64_t, float>> candidates;
  candidates.reserve(order.size());
  for (auto id : order) candidates.emplace_back(id, fused[id]);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });

  std::vector<Hit> hits;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> seen_lines;
  std::set<std::pair<std::string, std::string>> seen_files;
  for (const auto& [id, score] : candidates) {
    // Checked per chunk, and one chunk may give hits at several places, so hits can pass the limit
    // until the final resize.
    if (hits.size() >= limit) break;
    auto [sha, c] = st.chunk(id);
    for (auto& loc : st.locations(sha, collection)) {
      if (!seen_lines.emplace(loc.collection, loc.path, c.start_line).second) continue;
      seen_files.emplace(loc.collection, loc.path);
      hits.push_back(Hit{loc.collection, loc.path, c.start_line, c.end_line, snippet_of(c.text), score});
    }
  }

  if (options.path_hits) {
    for (const auto& piece : path_pieces(q)) {
      if (piece.size() < 3) continue;
      for (auto& m : st.files_matching(piece, collection, kPathFiles)) {
        if (!seen_files.emplace(m.collection, m.path).second) continue;
        hits.push_back(Hit{m.collection, m.path, 0, 0, "", text_weight * kPathScore});
      }
    }
  }

  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return std::strong_order(a.score, b.score) > 0; });

  // A file whose title or name is the query itself comes first, with the best score added to its own.
  std::vector<Hit> exact;
  auto lift = [&](Hit h) {
    if (std::any_of(exact.begin(), exact.end(),
                    [&](const Hit& e) { return e.collection == h.collection && e.path == h.path; }))
      return;
    auto it = std::find_if(hits.begin(), hits.end(),
                           [&](const Hit& o) { return o.collection == h.collection && o.path == h.path; });
    // hits is sorted, so the file's best passage is the one taken over; its other passages stay in
    // hits.
    if (it != hits.end()) {
      h = std::move(*it);
      hits.erase(it);
    }
    exact.push_back(std::move(h));
  };
  if (options.sides != Sides::meaning) {
    const std::string wanted = title_form(q);
    for (const auto& [id, sha, text] : st.first_chunks_with(q)) {
      if (title_form(title_of(text)) != wanted) continue;
      const auto f = fused.find(id);
      const auto c = st.chunk(id).second;
      for (auto& loc : st.locations(sha, collection))
        lift(Hit{loc.collection, loc.path, c.start_line, c.end_line, snippet_of(c.text),
                 f == fused.end() ? 0.0f : f->second});
    }
  }
  if (options.path_hits)
    for (auto& m : st.files_named(q, collection)) lift(Hit{m.collection, m.path, 0, 0, "", text_weight * kPathScore});
  if (!exact.empty()) {
    float best = 0;
    for (const auto& h : hits) best = std::max(best, h.score);
    for (const auto& h : exact) best = std::max(best, h.score);
    // With a best score of 0.03, an exact hit of 0 becomes 0.03 and one of 0.01 becomes 0.04: none
    // falls below the other hits.
    for (auto& h : exact) h.score += best;
    std::stable_sort(exact.begin(), exact.end(),
                     [](const Hit& a, const Hit& b) { return std::strong_order(a.score, b.score) > 0; });
    hits.insert(hits.begin(), std::make_move_iterator(exact.begin()), std::make_move_iterator(exact.end()));
  }
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

}  // namespace tr_library::search
