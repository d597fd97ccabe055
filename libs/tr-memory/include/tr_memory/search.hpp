#pragma once
// The search over the learnings of the ledger: their embeddings and full-text
// rows (the learning index, filled lazily), ranked by meaning and by words,
// fused by reciprocal rank, filtered, demoted and reranked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_memory/ledger/episode.hpp"

namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::search {

struct Hit {
  Episode episode;
  // The fused score after all adjustments; higher is better.
  float score = 0;
  // Of the query's embedding and the learning's stored one; 0 without a stored one.
  float cosine = 0;
  // The reranker's score, on the first hits only.
  std::optional<float> rerank;
  // Superseded in the learning log, or a newer near-identical learning of the same space exists.
  bool older = false;
  // The upkeep's stale mark.
  std::optional<std::string> stale;
};

// Scores passages against a query, one score per passage in their order;
// nothing when no reranker is installed.
using Scorer =
    std::function<std::optional<std::vector<float>>(std::string_view query, const std::vector<std::string>& passages)>;

// The process-wide cross-encoder, when its model files are installed.
std::optional<std::vector<float>> installed_reranker(std::string_view query, const std::vector<std::string>& passages);

// Whether the scorer can score hits: the installed reranker's stand-in cannot when
// no reranker is installed or it cannot be loaded (its error keeps the order), nor
// can an empty scorer.
bool may_rerank(const Scorer& scorer);

// Embeds and indexes every learning without a vector made by the current
// embedder, oldest first, 32 texts per embedder call; returns how many were
// pending. A ledger without learnings loads no embedder.
std::uint64_t index_pending(ledger::Ledger& ledger);

// At most `limit` learnings answering the query, best first. Only learnings of
// `space` when given; learnings of `project` (or of its other names) and those
// without a project get a small bonus. An empty query or a limit of 0 gives
// nothing and touches nothing.
std::vector<Hit> search(ledger::Ledger& ledger, std::string_view query, std::optional<Space> space,
                        std::optional<std::string_view> project, std::size_t limit,
                        const Scorer& scorer = installed_reranker);

// Orders the first 20 hits by the scorer's scores (3.0 less for an older hit);
// when scoring fails or there is no reranker, nothing changes.
void rerank(std::string_view query, std::vector<Hit>& hits, const Scorer& scorer = installed_reranker);

// Score descending (total order), then created_at descending; stable.
void sort_hits(std::vector<Hit>& hits);

// (uuid, cosine similarity) by similarity descending (total order); stable.
void sort_similarities(std::vector<std::pair<std::string, float>>& ranked);

}  // namespace tr_memory::search
