/*
 * Measures how well each search mode finds the learnings that a query should bring up. load turns
 * the JSON file into a Fixture, which subset can thin out, and Bench puts its learnings into a
 * ledger and indexes them. For each query, score takes a ranking, compares its fixture ids with
 * the expected ones and averages the results over all queries. The ledger knows learnings by uuid,
 * so Bench keeps a map back to the fixture ids.
 */
#pragma once
// Recall quality of the learning search on a fixture of learnings and queries
// whose expected learnings were marked by hand: recall@3, recall@5 and mean reciprocal
// rank of full text alone, embeddings alone and the fused search. Shared by the
// quality test and bench/recall_quality.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search.hpp"

namespace recall_quality {

// score divides by the number of distinct expected ids, so a query needs at least one.
struct Query {
  std::string text;
  std::vector<std::string> expected;  // fixture ids
};

struct Fixture {
  std::vector<std::pair<std::string, tr_memory::Episode>> learnings;  // (fixture id, learning)
  std::vector<Query> queries;

  // The first `queries` queries, the learnings they expect and every `every`-th other learning.
  Fixture subset(std::size_t queries, std::size_t every) const {
    // Expected learnings are kept wherever they stand, since a query could not find one that was
    // left out. The step counts positions in the full list: with `every` 3, positions 0, 3 and 6
    // stay whether expected or not. `every` must be at least 1, and the original order is kept.
    Fixture out;
    out.queries.assign(this->queries.begin(), this->queries.begin() + std::min(queries, this->queries.size()));
    std::set<std::string> wanted;
    for (const auto& q : out.queries) wanted.insert(q.expected.begin(), q.expected.end());
    for (std::size_t i = 0; i < learnings.size(); ++i)
      if (wanted.contains(learnings[i].first) || i % every == 0) out.learnings.push_back(learnings[i]);
    return out;
  }
};

// Throws when the file cannot be read, a required key is absent, an id occurs twice or a query
// expects an id that no learning has.
inline Fixture load(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw tr_core::Error(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str());
  Fixture f;
  std::set<std::string> ids;
  int n = 0;
  for (const auto& l : doc.at("learnings")) {
    std::optional<std::string> project;
    if (l.contains("project")) project = l.at("project").get<std::string>();
    auto e = tr_memory::Episode::make("fixture", tr_memory::Space::private_,
                                      tr_memory::Kind::parse(l.at("kind").get<std::string>()), project,
                                      l.at("text").get<std::string>());
    // The view points into `doc`, which outlives its use; get_ref avoids a temporary string that
    // would leave it dangling.
    auto opt = [&](const char* key) -> std::optional<std::string_view> {
      if (!l.contains(key)) return std::nullopt;
      return l.at(key).get_ref<const std::string&>();
    };
    e = std::move(e).with_reason(tr_memory::Reason::make(opt("why"), opt("instead")));
    // Replaces the creation time with one second per position in the file, so the times are the
    // same in every run: the learning at n = 3725 gets 01:02:05.
    e.created_at = fmt::format("2025-01-01T{:02}:{:02}:{:02}Z", n / 3600, n / 60 % 60, n % 60);
    ++n;
    auto id = l.at("id").get<std::string>();
    if (!ids.insert(id).second) throw tr_core::Error(fmt::format("{}: learning {} twice", path.string(), id));
    f.learnings.emplace_back(id, std::move(e));
  }
  // Read after all learnings, so that the expected ids can be checked against the complete set. A
  // misspelt id would otherwise count as never found and quietly lower the scores.
  for (const auto& q : doc.at("queries")) {
    Query query{q.at("query").get<std::string>(), q.at("expected").get<std::vector<std::string>>()};
    for (const auto& id : query.expected)
      if (!ids.contains(id))
        throw tr_core::Error(fmt::format("{}: query expects unknown learning {}", path.string(), id));
    f.queries.push_back(std::move(query));
  }
  return f;
}

// The two fused modes run the same search and differ only in the scorer handed to it.
enum class Mode { full_text, embeddings, fused, fused_reranked };

inline const char* name(Mode m) {
  switch (m) {
    case Mode::full_text:
      return "full text";
    case Mode::embeddings:
      return "embeddings";
    case Mode::fused:
      return "fused";
    case Mode::fused_reranked:
      break;
  }
  return "fused + reranked";
}

// Sums over the queries while score runs, means once it returns. A query that expects four
// learnings can reach at most 0.75 in recall_at_3.
struct Score {
  double recall_at_3 = 0;
  double recall_at_5 = 0;
  double mrr = 0;
};

// A ledger holding the fixture's learnings, indexed.
class Bench {
 public:
  // Keeps a reference to the fixture, which must outlive this object. Indexing comes after the
  // last insert, so that one pass takes in all the learnings.
  Bench(const Fixture& fixture, const std::filesystem::path& ledger_path)
      : fixture_(fixture), ledger_(tr_memory::ledger::Ledger::open(ledger_path)) {
    for (const auto& [id, e] : fixture.learnings) {
      tr_memory::learnlog::insert(ledger_, e, false);
      id_of_[e.uuid] = id;
    }
    tr_memory::search::index_pending(ledger_);
  }

  // Fixture ids, best first.
  std::vector<std::string> ranking(Mode mode, const std::string& query) {
    // Every mode is cut at 50 results, so an expected learning ranked lower adds nothing to any
    // score.
    std::vector<std::string> uuids;
    switch (mode) {
      case Mode::full_text:
        uuids = ledger_.text_matches(query, " OR ", 50);
        break;
      case Mode::embeddings: {
        const auto& embedder = tr_core::embed::embedder();
        auto q = embedder.embed({query})[0];
        std::vector<std::pair<std::string, float>> ranked;
        // Only vectors stored under this embedder's id are compared, as similarities between
        // different models' vectors mean nothing.
        for (const auto& [uuid, vec] : ledger_.vectors(embedder.id()))
          ranked.emplace_back(uuid, tr_core::embed::cosine(q, vec));
        tr_memory::search::sort_similarities(ranked);
        for (std::size_t i = 0; i < ranked.size() && i < 50; ++i) uuids.push_back(ranked[i].first);
        break;
      }
      case Mode::fused:
      case Mode::fused_reranked: {
        // Stands in for the installed reranker and returns no scores.
        tr_memory::search::Scorer none = [](std::string_view, const std::vector<std::string>&) {
          return std::optional<std::vector<float>>();
        };
        auto hits = tr_memory::search::search(ledger_, query, std::nullopt, std::nullopt, 50,
                                              mode == Mode::fused ? none : tr_memory::search::installed_reranker);
        for (const auto& h : hits) uuids.push_back(h.episode.uuid);
        break;
      }
    }
    std::vector<std::string> out;
    // A uuid that is not from the fixture is dropped, and those after it move up one rank.
    for (const auto& u : uuids)
      if (auto it = id_of_.find(u); it != id_of_.end()) out.push_back(it->second);
    return out;
  }

  // Example: with a and b expected and the ranking x, a, y, z, b, recall@3 is 1/2, recall@5 is 2/2
  // and the reciprocal rank is 1/2.
  Score score(Mode mode) {
    Score s;
    for (const auto& q : fixture_.queries) {
      auto ranked = ranking(mode, q.text);
      std::set<std::string> expected(q.expected.begin(), q.expected.end());
      std::size_t found = 0;
      for (std::size_t i = 0; i < ranked.size() && i < 5; ++i) {
        found += expected.contains(ranked[i]);
        if (i == 2) s.recall_at_3 += static_cast<double>(found) / static_cast<double>(expected.size());
      }
      // With fewer than three results the loop never reaches i == 2, so the share found is added
      // here instead; longer rankings have already added theirs.
      if (ranked.size() < 3) s.recall_at_3 += static_cast<double>(found) / static_cast<double>(expected.size());
      s.recall_at_5 += static_cast<double>(found) / static_cast<double>(expected.size());
      // Looks through the whole ranking, not just the first five, and stops at the first expected
      // learning; a query without one adds 0.
      for (std::size_t i = 0; i < ranked.size(); ++i)
        if (expected.contains(ranked[i])) {
          s.mrr += 1.0 / static_cast<double>(i + 1);
          break;
        }
    }
    // At least 1, so that a fixture without queries scores 0 rather than dividing by zero.
    const auto n = static_cast<double>(std::max<std::size_t>(1, fixture_.queries.size()));
    s.recall_at_3 /= n;
    s.recall_at_5 /= n;
    s.mrr /= n;
    return s;
  }

 private:
  const Fixture& fixture_;
  tr_memory::ledger::Ledger ledger_;
  // From the ledger's uuid to the fixture id.
  std::map<std::string, std::string> id_of_;
};

}  // namespace recall_quality
