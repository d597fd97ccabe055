// The kept vectors against what the ledger holds after each kind of change, made
// through another connection as another process would.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "search/vector_block.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_test.hpp"

namespace {

using tr_memory::Episode;
using tr_memory::ledger::Ledger;
using Rows = std::vector<std::pair<std::string, std::vector<float>>>;

Rows kept(const Ledger& ledger, std::string_view embedder) {
  const auto block = tr_memory::search::stored_vectors(ledger, embedder);
  Rows out;
  for (std::size_t i = 0; i < block->uuids.size(); ++i) {
    const auto v = block->at(i);
    out.emplace_back(block->uuids[i], std::vector<float>(v.begin(), v.end()));
  }
  return out;
}

Episode learning(const std::string& text) {
  return Episode::make("me", tr_memory::Space::private_, tr_memory::Kind::note, std::string("shopfront"), text);
}

TEST(VectorBlock, FollowsTheLedgerThroughEachKindOfChange) {
  tr_test::TempDir dir;
  const auto path = dir / "ledger.db";
  auto reader = Ledger::open(path);
  auto writer = Ledger::open(path);
  std::vector<Episode> episodes;
  for (int i = 0; i < 4; ++i) {
    episodes.push_back(learning("learning " + std::to_string(i)));
    writer.insert(episodes.back(), false);
    writer.index(episodes.back(), std::vector<float>{float(i), 1.0f}, "e1");
  }
  EXPECT_EQ(kept(reader, "e1"), reader.vectors("e1"));
  ASSERT_EQ(kept(reader, "e1").size(), 4u);

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"added",
       [&] {
         episodes.push_back(learning("learning 4"));
         writer.insert(episodes.back(), false);
         writer.index(episodes.back(), std::vector<float>{4.0f, 1.0f}, "e1");
       }},
      {"another embedder's", [&] { writer.index(episodes[0], std::vector<float>{9.0f}, "e2"); }},
      {"replaced",
       [&] {
         writer.index(episodes[1], std::vector<float>{7.0f, 7.0f}, "e1");
       }},
      // The newest row deleted and its learning indexed again: the same rowid and uuid, another vector.
      {"deleted and indexed again",
       [&] {
         Episode changed = episodes[1];
         changed.text = "learning 1, reworded";
         writer.update(changed);
         writer.index(changed, std::vector<float>{8.0f, 8.0f}, "e1");
       }},
      {"unchanged", [] {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(kept(reader, "e1"), reader.vectors("e1"));
    EXPECT_EQ(kept(reader, "e2"), reader.vectors("e2"));
  }
  // A block in use stays as it was while the ledger grows.
  const auto held = tr_memory::search::stored_vectors(reader, "e1");
  const Rows before = kept(reader, "e1");
  episodes.push_back(learning("learning 5"));
  writer.insert(episodes.back(), false);
  writer.index(episodes.back(), std::vector<float>{5.0f, 1.0f}, "e1");
  EXPECT_EQ(held->uuids.size(), before.size());
  EXPECT_EQ(kept(reader, "e1"), reader.vectors("e1"));
}

// Blocks of 51 rows (six groups, some summed four at once, and a rest) of the lengths
// given, against a query of the length given: the same bits as tr_core::embed::cosines.
TEST(VectorBlock, SimilaritiesHaveTheBitsOfCosines) {
  const struct {
    const char* name;
    std::size_t row;    // the length of every row but the sixth
    std::size_t sixth;  // the length of the sixth row
    std::size_t query;
  } cases[] = {
      {"one length", 384, 384, 384},
      {"a shorter query", 384, 384, 100},
      {"a longer query", 96, 96, 384},
      {"a group of two lengths", 384, 17, 384},
  };
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tr_test::TempDir dir;
    auto ledger = Ledger::open(dir / "ledger.db");
    for (int i = 0; i < 51; ++i) {
      const auto e = learning("learning " + std::to_string(i));
      ledger.insert(e, false);
      std::vector<float> v(i == 5 ? c.sixth : c.row);
      for (auto& x : v) x = next();
      ledger.index(e, v, "e1");
    }
    std::vector<float> query(c.query);
    for (auto& x : query) x = next();
    // Grouped when it is used again.
    tr_memory::search::stored_vectors(ledger, "e1");
    const auto block = tr_memory::search::stored_vectors(ledger, "e1");
    ASSERT_EQ(block->grouped_at.size(), 6u);
    std::vector<std::span<const float>> rows;
    for (std::size_t i = 0; i < block->uuids.size(); ++i) rows.push_back(block->at(i));
    const std::vector<float> expected = tr_core::embed::cosines(query, rows);
    const std::vector<float> got = tr_memory::search::similarities(*block, query);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }
}

// Whether a learning lacks a vector, after changes made through another connection
// while the reader keeps its block.
TEST(VectorBlock, TellsAnUnindexedLearningAfterEachChangeOfAnotherConnection) {
  tr_test::TempDir dir;
  const auto path = dir / "ledger.db";
  auto reader = Ledger::open(path);
  auto writer = Ledger::open(path);
  const auto first = learning("learning 0");
  writer.insert(first, false);
  writer.index(first, std::vector<float>{1.0f, 0.0f}, "e1");
  const auto unindexed = [&] {
    const auto block = tr_memory::search::stored_vectors(reader, "e1");
    return tr_memory::search::has_unindexed(reader, *block);
  };
  ASSERT_FALSE(unindexed());
  ASSERT_FALSE(unindexed());  // told from what is kept
  const auto second = learning("learning 1");
  const struct {
    const char* name;
    std::function<void()> change;
    bool pending;
  } steps[] = {
      {"a learning recorded", [&] { writer.insert(second, false); }, true},
      {"its vector written",
       [&] {
         writer.index(second, std::vector<float>{0.0f, 1.0f}, "e1");
       },
       false},
      {"a vector deleted", [&] { writer.db().exec("DELETE FROM vectors WHERE uuid = '" + first.uuid + "'"); }, true},
      {"its learning deleted", [&] { writer.db().exec("DELETE FROM episodes WHERE uuid = '" + first.uuid + "'"); },
       false},
      {"a vector of another embedder in place of one",
       [&] {
         writer.index(second, std::vector<float>{0.5f, 0.5f}, "e2");
       },
       true},
      {"nothing", [] {}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(unindexed(), step.pending);
    EXPECT_EQ(kept(reader, "e1"), reader.vectors("e1"));
  }
}

}  // namespace
