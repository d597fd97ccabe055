// The hybrid search over learnings. Stored vectors are placed by hand at a
// chosen cosine to the query's real embedding, so that the ranking by meaning
// is known; the ranking by words comes from the real full-text table.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "broken_model.hpp"
#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/rerank.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/search.hpp"
#include "tr_test.hpp"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_memory::ledger::Ledger;
namespace search = tr_memory::search;
namespace learnlog = tr_memory::learnlog;

// What the entry at position i of a ranking adds.
float rank(int i) { return 1.0f / (60.0f + static_cast<float>(i) + 1.0f); }
constexpr float kBonus = 0.008196721f;

std::optional<std::vector<float>> no_reranker(std::string_view, const std::vector<std::string>&) {
  return std::nullopt;
}

std::vector<std::string> texts(const std::vector<search::Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.episode.text);
  return out;
}

const search::Hit* find(const std::vector<search::Hit>& hits, std::string_view text) {
  for (const auto& h : hits)
    if (h.episode.text == text) return &h;
  return nullptr;
}

struct Search : testing::Test {
  void SetUp() override { tr_test::use_test_model(); }

  const std::string& current() const { return tr_core::embed::embedder().id(); }

  Episode add(const std::string& text, std::string created_at, Space space = Space::private_,
              std::optional<std::string> project = std::nullopt) {
    Episode e = Episode::make("dev", space, Kind::worked, std::move(project), text);
    e.created_at = std::move(created_at);
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }

  // Sets the query whose embedding the placed vectors are measured against.
  void query(std::string_view q) {
    query_vec = tr_core::embed::embedder().embed({std::string(q)})[0];
    directions.clear();
  }

  // A unit vector at the given cosine to the query, orthogonal in its other
  // part to every vector placed before.
  std::vector<float> at_cosine(float c) {
    std::uint64_t s = 0x9E3779B97F4A7C15ull * (directions.size() + 1);
    std::vector<double> u(query_vec.size());
    for (auto& x : u) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      x = static_cast<double>(s % 2001) / 1000.0 - 1.0;
    }
    auto take_out = [&](const std::vector<double>& d) {
      double dot = 0;
      for (std::size_t i = 0; i < u.size(); ++i) dot += u[i] * d[i];
      for (std::size_t i = 0; i < u.size(); ++i) u[i] -= dot * d[i];
    };
    std::vector<double> q(query_vec.begin(), query_vec.end());
    double qn = 0;
    for (double x : q) qn += x * x;
    for (auto& x : q) x /= std::sqrt(qn);
    take_out(q);
    for (const auto& d : directions) take_out(d);
    double n = 0;
    for (double x : u) n += x * x;
    for (auto& x : u) x /= std::sqrt(n);
    directions.push_back(u);
    std::vector<float> v(u.size());
    const double rest = std::sqrt(1.0 - static_cast<double>(c) * c);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(c * q[i] + rest * u[i]);
    return v;
  }

  // A unit vector at cosine 1/sqrt(1 + eps^2) to v, a little farther from the query.
  std::vector<float> beside(const std::vector<float>& v, float eps) {
    auto u = at_cosine(0.0f);
    std::vector<float> w(v.size());
    const float n = std::sqrt(1.0f + eps * eps);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = (v[i] + eps * u[i]) / n;
    return w;
  }

  // Indexes the learning with a vector at the given cosine to the query.
  void place(const Episode& e, float cosine) { ledger.index(e, at_cosine(cosine), current()); }

  std::vector<search::Hit> run(std::string_view q, std::size_t limit = 10, std::optional<Space> space = std::nullopt,
                               std::optional<std::string_view> project = std::nullopt) {
    return search::search(ledger, q, space, project, limit, no_reranker);
  }

  std::string learning_id(const Episode& e) const { return *learnlog::learning_of_episode(ledger, e.uuid); }

  tr_test::TempDir dir;
  Ledger ledger = Ledger::open(dir / "ledger.db");
  std::vector<float> query_vec;
  std::vector<std::vector<double>> directions;
};

TEST_F(Search, BlankQueryOrNoLimitFindsAndIndexesNothing) {
  add("Restart the language server after changing the compile commands", "2025-01-01T00:00:00Z");
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 10}, {"   \t\n", 10}, {"\u3000\u00a0", 10}, {"language server", 0}};
  for (const auto& [q, limit] : cases) {
    EXPECT_THAT(search::search(ledger, q, std::nullopt, std::nullopt, limit), IsEmpty()) << q;
    EXPECT_THAT(ledger.vectors(current()), IsEmpty()) << q;
  }
  // A real query indexes first, so a learning recorded a moment ago is found.
  EXPECT_THAT(texts(run("  language server  ")),
              ElementsAre("Restart the language server after changing the compile commands"));
}

TEST_F(Search, FusesTheTwoRankingsByReciprocalRank) {
  query("deploy cache");
  // By meaning: near, middle, far. By words: far holds both words, middle one, near none.
  Episode near = add("Roll out behind a feature flag", "2025-01-01T00:00:00Z");
  Episode middle = add("The cache needs warming after restarts", "2025-01-01T00:00:00Z");
  Episode far = add("Deploy only after the cache job and cache checks and deploy checks", "2025-01-01T00:00:00Z");
  place(near, 0.9f);
  place(middle, 0.6f);
  place(far, 0.3f);
  ASSERT_THAT(ledger.text_matches("deploy cache", " OR ", 50), ElementsAre(far.uuid, middle.uuid));

  auto hits = run("deploy cache");
  // 1/63 + 1/61 for far beats 2/62 for middle, which beats 1/61 for near.
  ASSERT_THAT(texts(hits), ElementsAre(far.text, middle.text, near.text));
  EXPECT_FLOAT_EQ(hits[0].score, rank(2) + rank(0));
  EXPECT_FLOAT_EQ(hits[1].score, rank(1) + rank(1));
  EXPECT_FLOAT_EQ(hits[2].score, rank(0));
  EXPECT_NEAR(hits[0].cosine, 0.3f, 1e-4);
  EXPECT_NEAR(hits[2].cosine, 0.9f, 1e-4);
  for (const auto& h : hits) {
    EXPECT_FALSE(h.rerank);
    EXPECT_FALSE(h.older);
    EXPECT_FALSE(h.stale);
  }
  EXPECT_THAT(texts(run("deploy cache", 2)), ElementsAre(far.text, middle.text));
}

TEST_F(Search, TheProjectAddsItsBonusAndRemovesNothing) {
  // A second name of the same repository.
  ledger.db().exec(
      "INSERT INTO projects (name, repo, short) VALUES ('app', 'host/team/app', 'app'), "
      "('app-fork', 'host/team/app', 'app')");
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> own;
    bool bonus;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "app", false},
      {"app", std::nullopt, true},         {"app", "app", true},
      {"app", "app-fork", true},           {"app", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", c.given.value_or("-"), c.own.value_or("-")));
    ledger.db().exec("DELETE FROM episodes; DELETE FROM vectors; DELETE FROM episodes_fts");
    query("flaky upload retries");
    Episode e = add("Flaky upload retries need backoff", "2025-01-01T00:00:00Z", Space::private_, c.own);
    place(e, 0.8f);
    std::optional<std::string_view> given;
    if (c.given) given = *c.given;
    auto hits = run("flaky upload retries", 5, std::nullopt, given);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_FLOAT_EQ(hits[0].score, c.bonus ? 2.0f / 61.0f + kBonus : 2.0f / 61.0f);
  }
}

TEST_F(Search, KeepsLearningsCloseInMeaningOrHoldingEveryWord) {
  query("alpha beta");
  Episode all_words = add("alpha and beta together", "2025-01-01T00:00:00Z");
  Episode some_words = add("alpha alone here", "2025-01-01T00:00:00Z");
  Episode close = add("nothing in common", "2025-01-01T00:00:00Z");
  Episode far = add("nothing at all", "2025-01-01T00:00:00Z");
  place(all_words, 0.1f);
  place(some_words, 0.1f);
  place(close, 0.25f);
  place(far, 0.15f);
  auto hits = run("alpha beta");
  EXPECT_THAT(texts(hits), testing::UnorderedElementsAre(all_words.text, close.text));
}

// A question around the words: the learning holds every word but the stop words,
// in other forms, and is kept though far in meaning; one holding some is not.
TEST_F(Search, KeepsALearningHoldingEveryWordButTheStopWords) {
  const char* question = "How should Python be formatted?";
  query(question);
  Episode black = add("We format Python code with black at 100 columns", "2025-01-01T00:00:00Z");
  Episode some = add("Python 3.12 is the oldest version that the build servers and the deploy images still support",
                     "2025-01-01T00:00:00Z");
  place(black, 0.1f);
  place(some, 0.05f);
  EXPECT_THAT(texts(run(question)), ElementsAre(black.text));
}

// No learning holds every word: the question names the thing in other words. The first
// by words stays though far in meaning, and so does one both rankings put among their
// first three; one that only shares a word further down does not.
TEST_F(Search, WithoutAFullMatchKeepsTheFirstByWordsAndTheFirstOfBoth) {
  const char* question = "can I write my own css, or change the merge rules";
  query(question);
  Episode css = add("Custom CSS rules need a reviewer's approval", "2025-01-01T00:00:00Z");
  Episode merge = add("A merge needs one approval", "2025-01-01T00:00:00Z");
  Episode notes = add("We write release notes by hand", "2025-01-01T00:00:00Z");
  Episode close = add("nothing in common", "2025-01-01T00:00:00Z");
  Episode far = add("nothing at all", "2025-01-01T00:00:00Z");
  Episode further = add("nothing here either", "2025-01-01T00:00:00Z");
  // Sixth by meaning: only the first place by words keeps it.
  place(css, 0.005f);
  place(merge, 0.15f);
  place(notes, 0.01f);
  place(close, 0.18f);
  place(far, 0.02f);
  place(further, 0.008f);
  auto ranked = ledger.text_matches(question, " OR ", 10);
  ASSERT_EQ(ranked.size(), 3u);
  ASSERT_EQ(ranked.front(), css.uuid);
  EXPECT_THAT(texts(run(question)), testing::UnorderedElementsAre(css.text, merge.text));
}

TEST_F(Search, SingleLettersMakeNoFullTextQuery) {
  // Only meaning brings candidates.
  query("a b c");
  Episode letters = add("a b c", "2025-01-01T00:00:00Z");
  Episode similar = add("something similar", "2025-01-01T00:00:00Z");
  place(letters, 0.1f);
  place(similar, 0.3f);
  EXPECT_THAT(texts(run("a b c")), ElementsAre(similar.text));
}

TEST_F(Search, FiltersAndDemotions) {
  struct Case {
    const char* name;
    std::function<void(Search&, const Episode&, const Episode&)> mark;
    std::optional<Space> space;
    bool found;
    bool older;
    std::optional<std::string> stale;
  };
  const Case cases[] = {
      {"plain", [](Search&, const Episode&, const Episode&) {}, std::nullopt, true, false, std::nullopt},
      {"retired",
       [](Search& t, const Episode& e, const Episode&) {
         learnlog::append(t.ledger, learnlog::Scope::private_, learnlog::Retired{t.learning_id(e), "wrong"});
       },
       std::nullopt, false, false, std::nullopt},
      {"superseded",
       [](Search& t, const Episode& e, const Episode& other) {
         learnlog::append(t.ledger, learnlog::Scope::private_,
                          learnlog::SupersededBy{t.learning_id(e), t.learning_id(other), "changed"});
       },
       std::nullopt, true, true, std::nullopt},
      {"duplicate",
       [](Search& t, const Episode& e, const Episode&) {
         t.ledger.db().exec("INSERT INTO episode_meta (uuid, dup_of) VALUES ('" + e.uuid + "', 'other')");
       },
       std::nullopt, false, false, std::nullopt},
      {"stale",
       [](Search& t, const Episode& e, const Episode&) {
         t.ledger.db().exec("INSERT INTO episode_meta (uuid, stale) VALUES ('" + e.uuid + "', 'file gone')");
       },
       std::nullopt, true, false, "file gone"},
      {"same space", [](Search&, const Episode&, const Episode&) {}, Space::private_, true, false, std::nullopt},
      {"other space", [](Search&, const Episode&, const Episode&) {}, Space::team, false, false, std::nullopt},
      {"deleted",
       [](Search& t, const Episode& e, const Episode&) {
         t.ledger.db().exec("DELETE FROM episodes WHERE uuid = '" + e.uuid + "'");
       },
       std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir d;
    ledger = Ledger::open(d / "ledger.db");
    query("vendored protobuf headers");
    // The marked learning is first in both rankings; the other comes second.
    Episode target = add("Vendored protobuf headers shadow the system ones", "2025-01-01T00:00:00Z");
    Episode second = add("Protobuf needs a matching compiler", "2025-01-02T00:00:00Z");
    place(target, 0.9f);
    place(second, 0.5f);
    c.mark(*this, target, second);
    auto hits = run("vendored protobuf headers", 10, c.space);
    const search::Hit* hit = find(hits, target.text);
    ASSERT_EQ(hit != nullptr, c.found);
    if (c.space != Space::team) {
      EXPECT_TRUE(find(hits, second.text));
    }
    if (!hit) continue;
    EXPECT_EQ(hit->older, c.older);
    EXPECT_FLOAT_EQ(hit->score, c.older ? rank(0) : 2.0f / 61.0f);
    EXPECT_EQ(hit->stale, c.stale);
  }
}

TEST_F(Search, ADeletedLearningKeepsItsPlaceInTheRankings) {
  query("shader cache");
  Episode gone = add("Shader cache: the shader cache lives in the build folder", "2025-01-01T00:00:00Z");
  Episode kept = add("Shader compilation takes long", "2025-01-02T00:00:00Z");
  place(gone, 0.9f);
  place(kept, 0.5f);
  ASSERT_THAT(ledger.text_matches("shader cache", " OR ", 50), ElementsAre(gone.uuid, kept.uuid));
  ledger.db().exec("DELETE FROM episodes WHERE uuid = '" + gone.uuid + "'");
  auto hits = run("shader cache");
  ASSERT_THAT(texts(hits), ElementsAre(kept.text));
  EXPECT_FLOAT_EQ(hits[0].score, 2.0f / 62.0f);
}

TEST_F(Search, ANewerTwinOfTheSameSpaceMakesALearningOlder) {
  struct Case {
    Space twin_space;
    const char* twin_at;
    bool older;
    bool twin_older;
  };
  const Case cases[] = {
      {Space::private_, "2025-02-01T00:00:00Z", true, false},
      {Space::private_, "2024-12-01T00:00:00Z", false, true},
      {Space::team, "2025-02-01T00:00:00Z", false, false},
      {Space::team, "2024-12-01T00:00:00Z", false, false},
      // A longer text that starts with the other is later.
      {Space::private_, "2025-01-01T00:00:00Z.5", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twin_at);
    tr_test::TempDir d;
    ledger = Ledger::open(d / "ledger.db");
    query("ccache");
    Episode learning = add("Set the ccache size limit", "2025-01-01T00:00:00Z");
    Episode twin = add("zzz", c.twin_at, c.twin_space);
    // The learning first in both rankings, its twin second by meaning.
    auto v = at_cosine(0.6f);
    ledger.index(learning, v, current());
    ledger.index(twin, beside(v, 0.1f), current());
    auto hits = run("ccache");
    const search::Hit* hit = find(hits, learning.text);
    ASSERT_TRUE(hit);
    const search::Hit* other = find(hits, twin.text);
    ASSERT_TRUE(other);
    EXPECT_EQ(hit->older, c.older);
    EXPECT_EQ(other->older, c.twin_older);
    EXPECT_FLOAT_EQ(hit->score, c.older ? rank(0) : 2.0f / 61.0f);
    EXPECT_FLOAT_EQ(other->score, c.twin_older ? rank(1) / 2.0f : rank(1));
  }
}

// The twins found by one search are kept for the next ones of the process: a newer
// twin indexed later by another connection is still found, and one deleted no longer counts.
TEST_F(Search, TwinsAreFollowedAcrossSearchesOfOneProcess) {
  query("ccache");
  Episode learning = add("Set the ccache size limit", "2025-01-01T00:00:00Z");
  Episode other = add("Keep the build folder out of the backup", "2025-01-01T00:00:00Z");
  const auto v = at_cosine(0.6f);
  ledger.index(learning, v, current());
  place(other, 0.2f);
  const auto older = [&] {
    const auto hits = run("ccache");
    const search::Hit* hit = find(hits, learning.text);
    EXPECT_TRUE(hit);
    return hit != nullptr && hit->older;
  };
  EXPECT_FALSE(older());
  auto writer = Ledger::open(dir / "ledger.db");
  Episode twin = Episode::make("dev", Space::private_, Kind::worked, std::nullopt, "zzz");
  twin.created_at = "2025-02-01T00:00:00Z";
  tr_memory::learnlog::insert(writer, twin, false);
  writer.index(twin, beside(v, 0.1f), current());
  EXPECT_TRUE(older());
  EXPECT_TRUE(older());
  writer.db().exec("DELETE FROM vectors WHERE uuid = '" + twin.uuid + "'");
  writer.db().exec("DELETE FROM episodes WHERE uuid = '" + twin.uuid + "'");
  EXPECT_FALSE(older());
}

// Twins far down the rows, past many others, count for every hit of one search: a newer
// one of the same space makes a hit older wherever it lies; an older one or one of
// another space leaves it as it was.
TEST_F(Search, TwinsFarDownTheRowsCountForEachHit) {
  query("ccache");
  Episode first = add("Set the ccache size limit", "2025-01-01T00:00:00Z");
  Episode second = add("Clear the ccache folder", "2025-01-01T00:00:00Z");
  const auto v1 = at_cosine(0.6f);
  const auto v2 = at_cosine(0.55f);
  ledger.index(first, v1, current());
  ledger.index(second, v2, current());
  Episode earlier = add("zzz earlier", "2024-12-01T00:00:00Z");
  ledger.index(earlier, beside(v2, 0.1f), current());
  // Rows far from both, between them and the twins that count.
  std::vector<float> away(v1.size());
  for (std::size_t i = 0; i < away.size(); ++i) away[i] = -v1[i];
  std::vector<Episode> others;
  for (int i = 0; i < 1100; ++i) others.push_back(add(fmt::format("Other {}", i), "2025-01-01T00:00:00Z"));
  std::vector<Ledger::Indexed> indexed;
  for (const auto& e : others) indexed.push_back({e, away});
  ledger.index(indexed, current());
  Episode team = add("zzz team", "2025-02-01T00:00:00Z", Space::team);
  ledger.index(team, beside(v2, 0.1f), current());
  Episode newer = add("zzz newer", "2025-02-01T00:00:00Z");
  ledger.index(newer, beside(v1, 0.1f), current());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto hits = run("ccache");
    const search::Hit* a = find(hits, first.text);
    const search::Hit* b = find(hits, second.text);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->older);
    EXPECT_FALSE(b->older);
  }
}

TEST_F(Search, AShortListIsTheHeadOfTheLongOneAlsoWhenTwinsDemote) {
  query("ccache");
  // Thirty learnings in order of meaning; every third has a newer twin right behind
  // it, which halves it, so that learnings from below the first twenty rise.
  for (int i = 0; i < 30; ++i) {
    Episode e = add(fmt::format("Learning {} about the build", i), "2025-01-01T00:00:00Z");
    const auto v = at_cosine(0.9f - 0.02f * static_cast<float>(i));
    ledger.index(e, v, current());
    if (i % 3 == 0) {
      Episode twin = add(fmt::format("Twin {} about the build", i), "2025-02-01T00:00:00Z");
      ledger.index(twin, beside(v, 0.1f), current());
    }
  }
  const auto all = run("ccache", 50);
  ASSERT_EQ(all.size(), 40u);
  ASSERT_TRUE(all[0].episode.text.starts_with("Twin 0"));
  const auto older = [](const search::Hit& h) { return h.older; };
  ASSERT_EQ(std::count_if(all.begin(), all.end(), older), 10);
  ASSERT_EQ(std::count_if(all.begin(), all.begin() + 20, older), 0);
  // A scorer of its own, or the installed reranker's stand-in when none is
  // installed, which checks only as many hits as are asked for.
  const search::Scorer scorers[] = {no_reranker, search::installed_reranker};
  for (const auto& scorer : scorers)
    for (const std::size_t limit : {1u, 6u, 20u, 21u}) {
      SCOPED_TRACE(limit);
      const auto head = search::search(ledger, "ccache", std::nullopt, std::nullopt, limit, scorer);
      ASSERT_EQ(head.size(), limit);
      for (std::size_t i = 0; i < limit; ++i) {
        EXPECT_EQ(head[i].episode.text, all[i].episode.text) << i;
        EXPECT_EQ(head[i].older, all[i].older) << i;
        EXPECT_EQ(head[i].score, all[i].score) << i;
      }
    }
}

TEST_F(Search, ASupersededLearningWithATwinIsHalvedOnce) {
  query("ccache");
  Episode learning = add("Set the ccache size limit", "2025-01-01T00:00:00Z");
  Episode twin = add("Raise the size limit again", "2025-02-01T00:00:00Z");
  auto v = at_cosine(0.6f);
  ledger.index(learning, v, current());
  ledger.index(twin, beside(v, 0.1f), current());
  learnlog::append(ledger, learnlog::Scope::private_,
                   learnlog::SupersededBy{learning_id(learning), learning_id(twin), "changed"});
  auto hits = run("ccache");
  const search::Hit* hit = find(hits, learning.text);
  const search::Hit* newer = find(hits, twin.text);
  ASSERT_TRUE(hit && newer);
  EXPECT_TRUE(hit->older);
  EXPECT_FALSE(newer->older);
  // First in both rankings, halved once.
  EXPECT_FLOAT_EQ(hit->score, rank(0));
}

TEST_F(Search, QueryTextNeverChangesTheFullTextQuery) {
  const std::pair<const char*, const char*> expressions[] = {
      {"deploy cache", "\"deploy\"* OR \"cach\"*"},
      {"\"deploy\" OR cache", "\"deploy\"* OR \"OR\" OR \"cach\"*"},
      {"NEAR(deploy cache, 2)", "\"near\"* OR \"deploy\"* OR \"cach\"*"},
      {"deploy* -cache", "\"deploy\"* OR \"cach\"*"},
      {"text:deploy uuid:x", "\"text\"* OR \"deploy\"* OR \"uuid\"*"},
      {"{text uuid}: ^deploy", "\"text\"* OR \"uuid\"* OR \"deploy\"*"},
      {"a\"b\"\"c", ""},
      {"snake_case x", "\"snake_case\""},
      {"é ß", "\"é\" OR \"ß\""},
      {"bad\xff byte", "\"bad\" OR \"byte\"*"},
      {"!!! ... ???", ""},
  };
  for (const auto& [input, expr] : expressions)
    EXPECT_EQ(tr_memory::ledger::fts_expression(input, " OR "), expr) << input;

  query("deploy");
  Episode e = add("Deploy with the cache warmed NEAR the release", "2025-01-01T00:00:00Z");
  place(e, 0.05f);
  // Odd text gives hits or none, never an error; a word in it still finds its learning.
  const std::pair<const char*, bool> queries[] = {
      {"\"", false},
      {"\"\"\"", false},
      {"deploy\"", true},
      {"\"deploy", true},
      {"deploy*", true},
      {"-deploy", true},
      // The only learning is first in both rankings once a word is found.
      {"text:deploy", true},
      {"uuid:deploy", true},
      {"NEAR(deploy)", true},
      // Stop words need not be held.
      {"deploy AND OR NOT", true},
      {"(", false},
      {"^deploy", true},
      {"!!!", false},
      {"💥", false},
      {"\xff\xfe", false},
      {"deploy \xff", true},
      {"*", false},
      {"NOT", false},
      {"deploy NOT cache", true},
  };
  for (const auto& [q, found] : queries) {
    std::vector<search::Hit> hits;
    ASSERT_NO_THROW(hits = run(q)) << q;
    EXPECT_EQ(find(hits, e.text) != nullptr, found) << q;
  }
}

TEST(SearchRerank, OrdersTheFirstTwentyByTheScorer) {
  std::vector<search::Hit> hits;
  for (int i = 0; i < 25; ++i) {
    search::Hit h;
    h.episode.text = fmt::format("h{}", i);
    h.score = 1.0f - static_cast<float>(i) / 100.0f;
    hits.push_back(h);
  }
  hits[3].older = true;
  std::vector<std::string> seen;
  // Scores rise with the position; h3 (older) ties h4, and h1 gets no score.
  auto scorer = [&](std::string_view q, const std::vector<std::string>& passages) {
    EXPECT_EQ(q, "query");
    seen = passages;
    std::vector<float> s;
    for (std::size_t i = 0; i < passages.size(); ++i) s.push_back(static_cast<float>(i));
    s[3] = 4.0f;
    s[1] = std::numeric_limits<float>::quiet_NaN();
    return std::optional(s);
  };
  search::rerank("query", hits, scorer);
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(seen[0], "h0");
  EXPECT_EQ(seen[19], "h19");
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.episode.text);
  // NaN is the highest in the total order; the older h3 falls 3 below h4.
  EXPECT_THAT(order,
              ElementsAreArray({"h1", "h19", "h18", "h17", "h16", "h15", "h14", "h13", "h12", "h11", "h10", "h9", "h8",
                                "h7", "h6",  "h5",  "h4",  "h2",  "h3",  "h0",  "h20", "h21", "h22", "h23", "h24"}));
  for (const auto& h : hits)
    EXPECT_EQ(h.rerank.has_value(), std::stoi(h.episode.text.substr(1)) < 20) << h.episode.text;

  // Fewer scores than passages: the hits without one go last, in their order.
  std::vector<search::Hit> few(4);
  for (int i = 0; i < 4; ++i) few[i].episode.text = fmt::format("f{}", i);
  search::rerank("q", few, [](std::string_view, const std::vector<std::string>&) {
    return std::optional(std::vector<float>{1.0f, 2.0f});
  });
  EXPECT_THAT(texts(few), ElementsAre("f1", "f0", "f2", "f3"));
  EXPECT_FALSE(few[2].rerank);
}

TEST(SearchRerank, AFailingOrMissingRerankerChangesNothing) {
  const std::vector<std::function<std::optional<std::vector<float>>(std::string_view, const std::vector<std::string>&)>>
      scorers = {no_reranker,
                 [](std::string_view, const std::vector<std::string>&) -> std::optional<std::vector<float>> {
                   throw tr_core::Error("loading reranking model: broken");
                 }};
  for (const auto& scorer : scorers) {
    std::vector<search::Hit> hits(3);
    for (int i = 0; i < 3; ++i) hits[i].episode.text = fmt::format("h{}", i);
    search::rerank("q", hits, scorer);
    EXPECT_THAT(texts(hits), ElementsAre("h0", "h1", "h2"));
    for (const auto& h : hits) EXPECT_FALSE(h.rerank);
  }
  // A single hit still gets its score.
  std::vector<search::Hit> one(1);
  search::rerank("q", one, [](std::string_view, const std::vector<std::string>&) {
    return std::optional(std::vector<float>{-2.5f});
  });
  EXPECT_EQ(one[0].rerank, -2.5f);
}

TEST_F(Search, WithoutRerankerFilesTheFusedOrderStands) {
  query("linker errors");
  std::vector<Episode> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(add(fmt::format("Linker errors case {}", i), "2025-01-01T00:00:00Z"));
    place(all.back(), 0.9f - 0.1f * static_cast<float>(i));
  }
  // The process-wide reranker of this test model is not installed.
  auto hits = search::search(ledger, "linker errors", std::nullopt, std::nullopt, 10);
  ASSERT_EQ(hits.size(), 5u);
  for (std::size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_GE(hits[i].score, hits[i + 1].score);
  for (const auto& h : hits) EXPECT_FALSE(h.rerank);
}

TEST_F(Search, AnInstalledRerankerOrdersTheHits) {
  tr_test::TempDir models;
  tr_test::write_test_model(models.path(), 1, true);
  std::optional<tr_core::rerank::Reranker> reranker;
  {
    tr_test::EnvGuard env("TR_MODELS_DIR", models.path().string());
    reranker.emplace(tr_core::rerank::Reranker::load());
  }
  query("linker errors");
  for (int i = 0; i < 6; ++i)
    place(add(fmt::format("Linker errors case {} with {}", i, std::string(static_cast<std::size_t>(i), 'x')),
              "2025-01-01T00:00:00Z"),
          0.9f - 0.1f * static_cast<float>(i));
  auto fused = run("linker errors");
  std::vector<std::string> passages;
  for (const auto& h : fused) passages.push_back(h.episode.full_text());
  auto scores = reranker->score("linker errors", passages);

  auto hits = search::search(
      ledger, "  linker errors ", std::nullopt, std::nullopt, 10,
      [&](std::string_view q, const std::vector<std::string>& p) { return std::optional(reranker->score(q, p)); });
  ASSERT_EQ(hits.size(), fused.size());
  for (std::size_t i = 0; i < hits.size(); ++i) {
    ASSERT_TRUE(hits[i].rerank);
    auto at = std::find(passages.begin(), passages.end(), hits[i].episode.full_text()) - passages.begin();
    EXPECT_EQ(*hits[i].rerank, scores[static_cast<std::size_t>(at)]);
    if (i > 0) {
      EXPECT_GE(*hits[i - 1].rerank, *hits[i].rerank);
    }
  }
}

}  // namespace

namespace {

TEST_F(Search, UnreadableMarksArePassedOverAnUnreadableLogIsAnError) {
  query("gradle daemon");
  Episode e = add("Stop the gradle daemon before switching JDKs", "2025-01-01T00:00:00Z");
  place(e, 0.7f);
  ledger.db().exec("DROP TABLE episode_meta");
  EXPECT_THAT(texts(run("gradle daemon")), ElementsAre(e.text));
  // Without the log, the candidate's learning cannot be looked up.
  ledger.db().exec("DROP TABLE events");
  EXPECT_THROW(run("gradle daemon"), tr_core::Error);
}

// The checks of the test below, run in its own process: 0 when all held. Its folders are removed before it returns.
int searching_with_a_broken_model() {
  tr_test::BrokenModelLedger broken;
  Ledger& ledger = broken.ledger;
  int status = 0;
  // No learnings: nothing to index, yet the query itself needs the embedder.
  try {
    search::search(ledger, "anything", std::nullopt, std::nullopt, 5);
    status = 2;
  } catch (const tr_core::Error& e) {
    if (e.chain().rfind("loading embedding model: ", 0) != 0) status = 3;
  }
  // There is no fall-back to full text alone.
  Episode e = Episode::make("dev", Space::private_, Kind::note, std::nullopt, "anything at all");
  tr_memory::learnlog::insert(ledger, e, false);
  try {
    search::search(ledger, "anything", std::nullopt, std::nullopt, 5);
    status = 4;
  } catch (const tr_core::Error&) {
  }
  std::fprintf(stderr, "status %d\n", status);
  return status;
}

// In a process of its own, so that the embedder is not loaded before.
TEST(SearchSlot, WithoutAnEmbedderTheSearchFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(searching_with_a_broken_model()), testing::ExitedWithCode(0), "status 0");
}

}  // namespace
