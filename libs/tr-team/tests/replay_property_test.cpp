// The replay over random logs: made by five devices that act on partial copies and merge them
// now and then, with random times. The state depends only on the set of entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "lib/merge.hpp"
#include "team_fixture.hpp"
#include "tr_team/lib/log.hpp"
#include "tr_team/lib/teams.hpp"
#include "tr_test.hpp"

namespace {

using namespace team_fixture;
using tr_team::log::Log;
using tr_team::log::State;
namespace op = tr_team::log::op;

constexpr const char* kPropTeam = "5d2c7e4a-1b3f-4a6d-9c8e-7f0a1b2c3d4e";

struct RandomTeam {
  std::mt19937 rng;
  std::vector<tr_net::SecretKey> keys;
  std::vector<Entry> pool;
  std::vector<std::set<std::size_t>> known;  // per device, indices into pool
  std::size_t appends = 0;
  std::size_t appends_refused = 0;

  explicit RandomTeam(unsigned seed) : rng(seed) {
    for (std::uint8_t i = 0; i < 5; ++i) keys.push_back(key_of(static_cast<std::uint8_t>(40 * i + 3)));
    known.resize(keys.size());
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  std::string random_at() { return fmt::format("2025-03-01T10:{:02d}:{:02d}Z", pick(60), pick(60)); }
  Log local(std::size_t d) const {
    Log log{kPropTeam, {}};
    for (std::size_t i : known[d]) log.entries.push_back(pool[i]);
    return log;
  }
  void add(std::size_t d, Entry e) {
    pool.push_back(std::move(e));
    known[d].insert(pool.size() - 1);
  }

  Op random_op(std::size_t d) {
    const std::string target = id_of(keys[pick(keys.size())]);
    switch (pick(5)) {
      case 0:
        return op::Remove{target};
      case 1:
        return op::SetRole{target, pick(2) == 0 ? Role::admin : Role::member};
      case 2:
        return op::Rename{fmt::format("Team {}", pick(100))};
      case 3:
        return op::Leave{};
      default: {
        // A grant from a random device, used by device d to join.
        const auto& maker = keys[pick(keys.size())];
        return op::Join{signed_grant(maker, kPropTeam, tr_team::log::new_uuid(),
                                     pick(3) == 0 ? Role::admin : Role::member, random_at()),
                        fmt::format("member {}", d)};
      }
    }
  }

  void step() {
    const std::size_t d = pick(keys.size());
    const std::size_t roll = pick(10);
    if (roll < 3) {
      const std::size_t other = pick(keys.size());
      known[d].insert(known[other].begin(), known[other].end());
      return;
    }
    if (roll == 3) {
      // The device's own append: kept only when its replay applies it.
      Log log = local(d);
      const auto before = log.entries;
      try {
        const Entry e = log.append(keys[d], random_op(d));
        ++appends;
        EXPECT_TRUE(log.state().applied.contains(e.id));
        add(d, e);
      } catch (const tr_core::Error&) {
        ++appends_refused;
        EXPECT_EQ(log.entries, before);
      }
      return;
    }
    add(d, signed_entry(keys[d], kPropTeam, tr_team::log::new_uuid(), random_at(), local(d).heads(), random_op(d)));
  }

  void build(std::size_t steps) {
    add(0, signed_entry(keys[0], kPropTeam, kPropTeam, random_at(), {}, op::Create{"Random", "first"}));
    for (std::size_t i = 0; i < steps; ++i) step();
  }
};

// The first copy with the second's entries taken in as a teammate's message is.
Log merged(const std::vector<Entry>& first, const std::vector<Entry>& second) {
  Log log{kPropTeam, first};
  tr_team::merge_received(log, second);
  return log;
}

TEST(TeamReplayProperty, TheStateDependsOnlyOnTheSetOfEntries) {
  std::map<std::string, std::size_t> messages;
  std::size_t applied = 0;
  std::size_t appends = 0;
  std::size_t refused = 0;
  for (unsigned seed = 1; seed <= 500; ++seed) {
    RandomTeam team(seed);
    team.build(12 + (seed % 20));
    appends += team.appends;
    refused += team.appends_refused;
    const Log full{kPropTeam, team.pool};
    const State expected = full.state();
    applied += expected.applied.size();
    for (const auto& [id, m] : expected.rejected) ++messages[m];
    EXPECT_EQ(expected.applied.size() + expected.rejected.size(), full.entries.size()) << "seed " << seed;

    for (int shuffle = 0; shuffle < 2; ++shuffle) {
      Log other = full;
      std::shuffle(other.entries.begin(), other.entries.end(), team.rng);
      ASSERT_EQ(other.state(), expected) << "seed " << seed << " shuffle " << shuffle;
    }
    std::vector<Entry> left;
    std::vector<Entry> right;
    for (const auto& e : full.entries) {
      const std::size_t side = team.pick(3);
      if (side != 1) left.push_back(e);
      if (side != 0) right.push_back(e);
    }
    ASSERT_EQ(merged(left, right).state(), expected) << "seed " << seed;
    ASSERT_EQ(merged(right, left).state(), expected) << "seed " << seed;
    if (seed % 25 == 0) {
      // The same through a team file, as a device absorbs a teammate's message.
      tr_test::TempDir home;
      const auto teams = tr_team::Teams::open(tr_core::Home::at(home.path()), home / "l.db");
      tr_team::TeamFile file;
      file.log = Log{kPropTeam, right};
      ASSERT_TRUE(teams.save_new(kPropTeam, file));
      ASSERT_EQ(teams.absorb(kPropTeam, left, {}, std::nullopt).second, expected) << "seed " << seed;
      ASSERT_EQ(teams.load(kPropTeam).log.state(), expected) << "seed " << seed;
    }
  }
  // The random logs reach the rules that matter, races included.
  EXPECT_GT(applied, 800U);
  EXPECT_GT(appends, 40U);
  EXPECT_GT(refused, 100U);
  for (const char* rule : {"signed by someone who was losing that right at the time", "the invite has expired",
                           "the invite was made by someone who is not an admin", "already a member", "not a member",
                           "only an admin can remove members"})
    EXPECT_GT(messages[rule], 0U) << rule;
}

}  // namespace
