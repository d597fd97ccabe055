// The kept vectors against what the ledger holds after each kind of change, made
// through another connection as another process would.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tr_memory/episode.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_test.hpp"
#include "vector_block.hpp"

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

}  // namespace
