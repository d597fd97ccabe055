// Sharing plans: which private learnings are offered to a team and why the others are
// not, their team copies, and applying a plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sample_text.hpp"
#include "sync/push.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_memory/writeback.hpp"
#include "tr_test.hpp"

namespace {

namespace share = tr_memory::share;
namespace learnlog = tr_memory::learnlog;
using testing::ElementsAre;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_test::github_token;

// Fills a temporary ledger with learnings and checks the path from private learning to team copy:
// a plan sorts the private ones into candidates and counted reasons, a draft makes each copy, and
// applying the plan stores the copies and supersedes the originals. The copy's uuid is derived
// from the private one, which ties plan, draft and ledger together and lets a plan be applied
// twice. Each test makes its own Memory, whose members must stay in this order, since the settings
// need the folder and the ledger needs the settings.
struct Memory {
  tr_test::TempDir dir;
  tr_memory::config::Config settings = tr_memory::config::Config::from_vars(
      dir / "memory", dir / "memory" / ".env", {{"TR_USER_ID", "dana"}, {"TR_TEAM_ID", "blue"}});
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
  // Written as the two-digit seconds of the creation time, so one Memory has room for 60
  // learnings, 0 to 59.
  int clock = 0;

  // Learnings a second apart, so that their order is their creation order.
  Episode learn(std::optional<std::string> project, std::string_view text, Space space = Space::private_) {
    Episode e = Episode::make("dana", space, Kind::worked, std::move(project), text);
    // Replaces the time given by make, and has to happen before the insert so that the ledger
    // stores the fixed one.
    e.created_at = fmt::format("2026-02-01T10:00:{:02}Z", clock++);
    tr_memory::learnlog::insert(ledger, e, false);
    return e;
  }
};

// Takes the text of the team copy, not of the private learning, so expectations see home folders
// already replaced. The order is the plan's own.
std::vector<std::string> texts(const std::vector<std::pair<Episode, Episode>>& candidates) {
  std::vector<std::string> out;
  for (const auto& [mine, team] : candidates) out.push_back(team.text);
  return out;
}

TEST(SharePlan, EveryPrivateLearningIsACandidateOrCountedUnderOneReason) {
  Memory m;
  const std::string secret = github_token();
  // Would also fail as a secret, but is counted as replaced: a learning gets the first reason that
  // fits, and this one is checked earlier.
  const Episode replaced = m.learn("shop", "old advice with " + secret);
  const Episode newer = m.learn("shop", "newer advice");
  tr_memory::writeback::supersede(m.ledger, replaced.uuid, newer, "replaced");
  share::keep_private(m.ledger, "my own shortcut");
  // Differs from the text kept private only in the white space around it, and must still match.
  m.learn("shop", "  my own shortcut\n");
  const Episode by_uuid = m.learn("shop", "kept by its id");
  m.ledger.set_meta("keep_private:" + by_uuid.uuid, "yes");
  // Has no project and holds a secret; the personal reason comes first, which is why only one
  // learning is counted as a secret below.
  m.learn(std::nullopt, "no project, and " + secret);
  // 24 hex digits in either case mark a task's folder. The next learning has 23 and is an ordinary
  // project.
  m.learn("0123456789abcdefABCDEF01", "an agent task's folder");
  m.learn("0123456789abcdefABCDEF0", "23 hex digits is a project");
  // Matches the user "dana" without regard to case, so it counts as personal.
  m.learn("Dana", "the home folder's name");
  m.learn("shop", "login with " + secret);
  m.learn("shop", "build from /Users/dana/src/shop first");
  // The private learning before it becomes this same text once its home folder is shortened to
  // "~", and so counts as already shared. The comparison is made on the scrubbed text.
  m.learn(std::nullopt, "build from ~/src/shop first", Space::team);
  m.learn("shop", "twice the same");
  m.learn("shop", "twice the same");
  m.learn("shop", "files go in /Users/Shared/drop");

  const auto plan = share::plan(m.ledger, "dana", {}, false);
  // The 13 private learnings are all accounted for: 2 + 3 + 1 + 2 + 1 = 9 skipped and 4
  // candidates. The two already shared are the scrubbed build advice and the second "twice the
  // same", which repeats a candidate of this very plan.
  EXPECT_EQ(plan.skipped, (std::map<std::string, std::uint64_t>{{"already shared", 2},
                                                                {"from a personal task, not a project", 3},
                                                                {"may hold a secret", 1},
                                                                {"recorded as private on purpose", 2},
                                                                {"replaced by a newer learning", 1}}));
  EXPECT_THAT(texts(plan.candidates), ElementsAre("newer advice", "23 hex digits is a project", "twice the same",
                                                  "files go in /Users/Shared/drop"));
  for (const auto& [mine, team] : plan.candidates) {
    EXPECT_EQ(mine.space, Space::private_);
    EXPECT_EQ(team.space, Space::team);
    EXPECT_EQ(team.uuid, share::shared_uuid(mine.uuid));
  }

  // Restricted to the team's projects: the others are counted, the team's name is taken.
  const auto restricted = share::plan(m.ledger, "dana", {{"shop", "web-shop"}}, true);
  // Only the project of 23 hex digits is missing from the map; the other candidates belong to
  // "shop".
  EXPECT_EQ(restricted.skipped.at("from a project nobody else in this team works on"), 1u);
  EXPECT_THAT(texts(restricted.candidates),
              ElementsAre("newer advice", "twice the same", "files go in /Users/Shared/drop"));
  for (const auto& [mine, team] : restricted.candidates) {
    EXPECT_EQ(mine.project, "shop");
    EXPECT_EQ(team.project, "web-shop");
  }
  // With no team projects at all, the 4 candidates and the 2 already shared fall under this
  // reason. The login learning is not among them, since secrets are checked before projects.
  EXPECT_EQ(share::plan(m.ledger, "dana", {}, true).skipped.at("from a project nobody else in this team works on"),
            6u);  // reason 5 comes before "already shared"
}

TEST(SharePlan, NoPrivateLearnings) {
  Memory m;
  m.learn("shop", "a team one", Space::team);
  // A team learning is neither offered nor counted as skipped, and planning works without a user
  // name.
  const auto plan = share::plan(m.ledger, std::nullopt, {}, false);
  EXPECT_TRUE(plan.candidates.empty());
  EXPECT_TRUE(plan.skipped.empty());
}

TEST(ShareDraft, TheTeamCopy) {
  Episode mine = Episode::make("dana", Space::private_, Kind::failed, "shop", "npm ci in /home/dana/shop broke");
  mine.why = "C:\\Users\\dana\\npmrc was stale";
  mine.instead = "delete /home/dana/.npmrc";
  mine.agent = "claude";
  // The device, signature and team belong to the private learning and must not reach the copy,
  // whereas agent, author, kind and creation time do.
  mine.by = "device";
  mine.sig = "signature";
  mine.team = "red";
  mine.created_at = "2025-05-05T05:05:05Z";
  // A draft is either the team's episode or the reason for refusing it, so the std::get calls
  // further down throw if the other one comes back.
  const auto made = share::draft(mine, "dana");
  ASSERT_TRUE(std::holds_alternative<Episode>(made));
  const Episode& team = std::get<Episode>(made);
  EXPECT_EQ(team.text, "npm ci in ~/shop broke");
  // The drive letter goes with the home folder, and the backslash after the name is kept.
  EXPECT_EQ(team.why, "~\\npmrc was stale");
  EXPECT_EQ(team.instead, "delete ~/.npmrc");
  EXPECT_EQ(team.agent, "claude");
  EXPECT_EQ(team.created_at, mine.created_at);
  EXPECT_EQ(team.author, "dana");
  EXPECT_EQ(team.kind, Kind::failed);
  EXPECT_EQ(team.space, Space::team);
  EXPECT_EQ(team.by, std::nullopt);
  EXPECT_EQ(team.sig, std::nullopt);
  EXPECT_EQ(team.team, std::nullopt);
  EXPECT_NO_THROW(team.validate());
  // The same on every device, a version 4 UUID of the RFC 4122 variant.
  EXPECT_EQ(team.uuid, share::shared_uuid(mine.uuid));
  EXPECT_NE(team.uuid, share::shared_uuid(Episode::make("dana", Space::private_, Kind::note, "x", "y").uuid));
  ASSERT_EQ(team.uuid.size(), 36u);
  // Positions 14 and 19 are the first digits of the third and fourth groups. The variant's top two
  // bits are 10, which allows 8, 9, a or b there.
  EXPECT_EQ(team.uuid[14], '4');
  EXPECT_THAT(std::string(1, team.uuid[19]), testing::AnyOf("8", "9", "a", "b"));

  // A secret only in the why still keeps the learning home.
  Episode leaky = mine;
  leaky.why = "the token " + github_token() + " expired";
  EXPECT_EQ(std::get<std::string_view>(share::draft(leaky, std::nullopt)), share::kMaySecret);
  Episode home = mine;
  home.project = "DANA";
  EXPECT_EQ(std::get<std::string_view>(share::draft(home, "dana")), share::kPersonal);
}

TEST(ShareScrub, HomeFolders) {
  // A drive is a single letter, so the "1:" case loses only the folder and keeps its digit and
  // colon's place as "1~/x". Names may hold dots, dashes, underscores and non-ASCII letters and
  // end at a slash or space. A missing name leaves the path alone, as does the common folder
  // Shared.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Users/dana/src/app", "~/src/app"},
      {"/home/dana", "~"},
      {"C:\\Users\\dana\\code\\x", "~\\code\\x"},
      {"d:/Users/dana/x", "~/x"},
      {"1:/Users/dana/x", "1~/x"},
      {"/Users/Shared/drop and /Users/dana.k-1_/y", "/Users/Shared/drop and ~/y"},
      {"/home/ and /home//x", "/home/ and /home//x"},
      {"/home/jörg/x /home/ann/y", "~/x ~/y"},
      {"no paths", "no paths"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(share::scrub_home(in), want) << in;
}

TEST(ShareApply, TeamCopiesSupersedeThePrivateLearningsAndKeepTheirGrades) {
  Memory m;
  const Episode mine = m.learn("shop", "run the seed after migrations");
  // Grades are attached to the id of the learning's event, not to the episode's uuid, so the test
  // needs both.
  const std::string old_id = learnlog::learned_episode(m.ledger, mine);
  // The times are given explicitly so that the checks below can tell a grade carried over with its
  // own time from one stamped when the plan was applied.
  learnlog::append_at(m.ledger, "2026-03-01T00:00:00.000000Z", learnlog::Scope::project,
                      learnlog::Graded{old_id, learnlog::Grade::correct, "check passed", std::nullopt});
  learnlog::append_at(m.ledger, "2026-03-02T00:00:00.000000Z", learnlog::Scope::project,
                      learnlog::Graded{old_id, learnlog::Grade::partial, "redirected", "s1"});

  const auto plan = share::plan(m.ledger, std::nullopt, {}, false);
  ASSERT_EQ(plan.candidates.size(), 1u);
  share::apply(m.ledger, plan.candidates, "blue");

  const auto team = m.ledger.get(share::shared_uuid(mine.uuid));
  ASSERT_TRUE(team);
  EXPECT_EQ(team->team, "blue");
  EXPECT_EQ(team->space, Space::team);
  const auto states = learnlog::states(m.ledger);
  const auto& old_state = states.at(old_id);
  ASSERT_TRUE(old_state.superseded_by);
  const std::string new_id = *learnlog::learning_of_episode(m.ledger, team->uuid);
  // The old learning points to the new one together with the reason, which is how the next plan
  // knows to pass over it.
  EXPECT_EQ(*old_state.superseded_by, std::make_pair(new_id, std::string("shared with the team")));
  const auto& grades = states.at(new_id).grades;
  ASSERT_EQ(grades.size(), 2u);
  EXPECT_EQ(grades[0].at, "2026-03-01T00:00:00.000000Z");
  EXPECT_EQ(grades[0].grade, learnlog::Grade::correct);
  EXPECT_EQ(grades[0].signal, "check passed");
  EXPECT_EQ(grades[1].grade, learnlog::Grade::partial);

  // Applying again adds nothing; the next plan counts the learning as replaced.
  share::apply(m.ledger, plan.candidates, "blue");
  // The same private uuid gives the same team uuid, so the second run meets the copy already
  // there, and its two grades are not doubled.
  EXPECT_EQ(m.ledger.count(Space::team), 1);
  EXPECT_EQ(learnlog::states(m.ledger).at(new_id).grades.size(), 2u);
  const auto next = share::plan(m.ledger, std::nullopt, {}, false);
  EXPECT_TRUE(next.candidates.empty());
  // The team copy has the same text, yet the reason is not "already shared": being replaced is
  // checked first.
  EXPECT_EQ(next.skipped, (std::map<std::string, std::uint64_t>{{"replaced by a newer learning", 1}}));

  // The team copy is a local team learning: the next sync batches it.
  ASSERT_TRUE(tr_memory::sync::push::batch_new(m.settings, m.ledger));
  const auto batched = m.ledger.select_episodes("batch IS NOT NULL ORDER BY created_at");
  ASSERT_EQ(batched.size(), 1u);
  EXPECT_EQ(batched[0].uuid, team->uuid);
  EXPECT_NO_THROW(share::apply(m.ledger, {}, "blue"));
}

}  // namespace
