#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "learnlog/trust_levels.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_test.hpp"

namespace {

namespace learnlog = tr_memory::learnlog;
using learnlog::Event;
using learnlog::Grade;
using learnlog::Scope;
using learnlog::States;
using testing::ElementsAre;
using tr_memory::Episode;

// "Now" for every trust level below: 2025-06-01T00:00:00Z.
const learnlog::Time kTrustNow = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};

Event learned(const std::string& text, const std::string& at = "2025-01-01T00:00:00Z") {
  Episode e;
  e.uuid = "uuid-" + text;
  e.author = "dev";
  e.created_at = at;
  e.text = text;
  return Event::make(at, "author:dev", Scope::private_, learnlog::Learned{{e}});
}

Event make(const std::string& at, learnlog::Body body, const std::string& by = "this-device") {
  return Event::make(at, by, Scope::project, std::move(body));
}

// ---- folding ----

TEST(LogFold, ServedAndGradedEventsCountForKnownLearningsOnly) {
  Event a = learned("a", "2025-02-01T00:00:00Z");
  std::vector<Event> log = {
      make("2025-03-01T00:00:00Z", learnlog::Served{a.id, "s", "offer", std::nullopt}),
      make("2025-03-02T00:00:00Z", learnlog::Served{a.id, std::nullopt, "answer", "q"}),
      make("2025-03-01T00:00:00Z", learnlog::Served{"unknown", "s", "offer", std::nullopt}),
      make("2025-01-15T00:00:00Z", learnlog::Graded{a.id, Grade::correct, "early", std::nullopt}),
      make("2025-03-03T00:00:00Z", learnlog::Graded{a.id, Grade::wrong, "theirs", "s"}, "other-device"),
      a,
  };
  States states = learnlog::fold(log, "this-device");
  ASSERT_EQ(states.size(), 1u);
  const auto& s = states.at(a.id);
  EXPECT_EQ(s.id, a.id);
  EXPECT_EQ(s.learned, a);
  EXPECT_EQ(s.served, 2u);
  ASSERT_EQ(s.grades.size(), 2u);
  EXPECT_EQ(s.grades[0], (learnlog::GradeEntry{"2025-01-15T00:00:00Z", Grade::correct, "early", true}));
  EXPECT_EQ(s.grades[1], (learnlog::GradeEntry{"2025-03-03T00:00:00Z", Grade::wrong, "theirs", false}));
  EXPECT_FALSE(s.superseded_by);
  EXPECT_FALSE(s.retired);
  EXPECT_EQ(s.learning().episode()->text, "a");
}

TEST(LogFold, SupersessionRules) {
  Event a = learned("a"), b = learned("b"), c = learned("c");
  auto sup = [](const Event& old, const Event& by, const std::string& why, const std::string& at) {
    return make(at, learnlog::SupersededBy{old.id, by.id, why});
  };
  struct Case {
    const char* name;
    std::vector<Event> extra;
    // learning -> expected (by, why) or none
    std::function<void(const States&)> check;
  };
  Event ab1 = sup(a, b, "first", "2025-03-01T00:00:00Z");
  Event ac2 = sup(a, c, "second", "2025-02-01T00:00:00Z");
  const Event& smaller_ab_ac = ab1.id < ac2.id ? ab1 : ac2;
  Event ab = sup(a, b, "a by b", "2025-03-01T00:00:00Z");
  Event ba = sup(b, a, "b by a", "2025-02-01T00:00:00Z");
  const Case cases[] = {
      {"the smaller event id wins whatever the times",
       {ab1, ac2},
       [&](const States& s) {
         auto want = std::get<learnlog::SupersededBy>(smaller_ab_ac.body);
         EXPECT_EQ(s.at(a.id).superseded_by, std::make_pair(want.by, want.why));
       }},
      {"a learning cannot supersede itself",
       {sup(a, a, "self", "2025-03-01T00:00:00Z")},
       [&](const States& s) { EXPECT_FALSE(s.at(a.id).superseded_by); }},
      {"the replacement must be known",
       {make("2025-03-01T00:00:00Z", learnlog::SupersededBy{a.id, "unknown", "x"})},
       [&](const States& s) { EXPECT_FALSE(s.at(a.id).superseded_by); }},
      {"two learnings never supersede each other",
       {ab, ba},
       [&](const States& s) {
         if (ab.id < ba.id) {
           EXPECT_EQ(s.at(a.id).superseded_by, std::make_pair(b.id, std::string("a by b")));
           EXPECT_FALSE(s.at(b.id).superseded_by);
         } else {
           EXPECT_EQ(s.at(b.id).superseded_by, std::make_pair(a.id, std::string("b by a")));
           EXPECT_FALSE(s.at(a.id).superseded_by);
         }
       }},
      {"chains are accepted",
       {sup(a, b, "a to b", "2025-03-01T00:00:00Z"), sup(b, c, "b to c", "2025-03-02T00:00:00Z")},
       [&](const States& s) {
         EXPECT_EQ(s.at(a.id).superseded_by->first, b.id);
         EXPECT_EQ(s.at(b.id).superseded_by->first, c.id);
         EXPECT_FALSE(s.at(c.id).superseded_by);
       }},
      {"an unknown superseded learning gets no state",
       {make("2025-03-01T00:00:00Z", learnlog::SupersededBy{"unknown", a.id, "x"})},
       [&](const States& s) { EXPECT_EQ(s.size(), 3u); }},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    std::vector<Event> log = {a, b, c};
    log.insert(log.end(), c_.extra.begin(), c_.extra.end());
    c_.check(learnlog::fold(log, "this-device"));
    std::reverse(log.begin(), log.end());  // the order of the log never matters
    c_.check(learnlog::fold(log, "this-device"));
  }
}

TEST(LogFold, TheFirstRetirementInTimeStays) {
  Event a = learned("a");
  Event late = make("2025-03-02T00:00:00Z", learnlog::Retired{a.id, "late"});
  Event early = make("2025-03-01T00:00:00Z", learnlog::Retired{a.id, "early"});
  Event same1 = make("2025-04-01T00:00:00Z", learnlog::Retired{a.id, "x"});
  Event same2 = make("2025-04-01T00:00:00Z", learnlog::Retired{a.id, "y"});
  EXPECT_EQ(learnlog::fold({late, a, early}, "d").at(a.id).retired, "early");
  std::string want = std::get<learnlog::Retired>((same1.id < same2.id ? same1 : same2).body).why;
  EXPECT_EQ(learnlog::fold({same2, same1, a}, "d").at(a.id).retired, want);
}

TEST(LogStates, ReadsTheWholeLogOfALedger) {
  tr_test::TempDir dir;
  auto ledger = tr_memory::ledger::Ledger::open(dir / "ledger.db");
  Episode e = Episode::make("dev", tr_memory::Space::private_, tr_memory::Kind::note, std::nullopt, "x");
  ASSERT_TRUE(tr_memory::learnlog::insert(ledger, e, false));
  std::string id = *learnlog::learning_of_episode(ledger, e.uuid);
  learnlog::append(ledger, Scope::private_, learnlog::Graded{id, Grade::correct, "mine", std::nullopt});
  learnlog::write_event(
      ledger, make("2025-01-01T00:00:00Z", learnlog::Graded{id, Grade::correct, "s", std::nullopt}, "someone-else"));
  learnlog::append(ledger, Scope::private_, learnlog::Served{id, std::nullopt, "digest", std::nullopt});
  States states = learnlog::states(ledger);
  ASSERT_EQ(states.size(), 1u);
  const auto& s = states.at(id);
  EXPECT_EQ(s.served, 1u);
  ASSERT_EQ(s.grades.size(), 2u);
  EXPECT_FALSE(s.grades[0].mine);  // the other device's grade is older
  EXPECT_TRUE(s.grades[1].mine);
  EXPECT_EQ(s.level(), 1);
}

// The states of a few learnings, folded from their own events and their
// replacements', are those of the whole fold.
TEST(LogStates, StatesOfSomeLearningsAreThoseOfTheWholeFold) {
  tr_test::TempDir dir;
  auto ledger = tr_memory::ledger::Ledger::open(dir / "ledger.db");
  std::vector<Event> l;
  for (const char* t : {"a", "b", "c", "d", "e"}) l.push_back(learned(t));
  auto sup = [](const Event& old, const Event& by, const std::string& at) {
    return make(at, learnlog::SupersededBy{old.id, by.id, old.id.substr(0, 4)});
  };
  std::vector<Event> log = l;
  // a -> b -> c, with d and b each replacing the other, and e replaced by an unknown one.
  log.push_back(sup(l[0], l[1], "2025-02-01T00:00:00Z"));
  log.push_back(sup(l[1], l[2], "2025-02-02T00:00:00Z"));
  log.push_back(sup(l[3], l[1], "2025-02-03T00:00:00Z"));
  log.push_back(sup(l[1], l[3], "2025-02-04T00:00:00Z"));
  log.push_back(make("2025-02-05T00:00:00Z", learnlog::SupersededBy{l[4].id, "unknown", "gone"}));
  log.push_back(make("2025-03-01T00:00:00Z", learnlog::Retired{l[2].id, "old"}));
  log.push_back(make("2025-03-02T00:00:00Z", learnlog::Graded{l[0].id, Grade::correct, "s", std::nullopt}));
  log.push_back(make("2025-03-03T00:00:00Z", learnlog::Graded{l[3].id, Grade::wrong, "t", std::nullopt}, "other"));
  log.push_back(make("2025-03-04T00:00:00Z", learnlog::Served{l[1].id, std::nullopt, "recall", std::nullopt}));
  for (const auto& e : log) ASSERT_TRUE(learnlog::write_event(ledger, e));

  const States whole = learnlog::states(ledger);
  auto same = [&](const States& part, const std::string& id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(part.contains(id), whole.contains(id));
    if (!whole.contains(id)) return;
    const auto& want = whole.at(id);
    const auto& got = part.at(id);
    EXPECT_EQ(got.superseded_by, want.superseded_by);
    EXPECT_EQ(got.retired, want.retired);
    EXPECT_EQ(got.served, want.served);
    ASSERT_EQ(got.grades.size(), want.grades.size());
    for (std::size_t i = 0; i < want.grades.size(); ++i) {
      EXPECT_EQ(got.grades[i].at, want.grades[i].at);
      EXPECT_EQ(got.grades[i].grade, want.grades[i].grade);
      EXPECT_EQ(got.grades[i].mine, want.grades[i].mine);
    }
  };
  std::vector<std::string> ids;
  for (const auto& e : l) ids.push_back(e.id);
  ids.emplace_back("unknown");
  for (const auto& id : ids) same(learnlog::states_of(ledger, {id}), id);
  const States all = learnlog::states_of(ledger, ids);
  for (const auto& id : ids) same(all, id);
  EXPECT_TRUE(learnlog::states_of(ledger, {}).empty());
  EXPECT_TRUE(learnlog::research_states(ledger).empty());  // every learning here is an episode
}

// ---- trust levels ----

TEST(TrustLevel, Levels) {
  using G = Grade;
  using Pairs = std::vector<std::pair<std::string, Grade>>;
  auto corrects = [](int n, const std::string& from = "2025-05-01T00:00:0") {
    Pairs p;
    for (int i = 0; i < n; ++i) p.emplace_back(from + std::to_string(i) + "Z", G::correct);
    return p;
  };
  auto with = [](Pairs p, const std::string& at, Grade g) {
    p.emplace_back(at, g);
    return p;
  };
  struct Case {
    const char* name;
    Pairs grades;
    int level;
  };
  const Case cases[] = {
      {"no grades", {}, 1},
      {"two correct", corrects(2), 1},
      {"three correct", corrects(3), 2},
      {"five correct", corrects(5), 2},
      {"six correct", corrects(6), 3},
      {"six correct then partial", with(corrects(6), "2025-05-02T00:00:00Z", G::partial), 1},
      {"six correct then wrong", with(corrects(6), "2025-05-02T00:00:00Z", G::wrong), 0},
      {"wrong 20 days old then six correct", with(corrects(6, "2025-05-20T00:00:0"), "2025-05-12T00:00:00Z", G::wrong),
       3},
      {"wrong 13 days old then six correct", with(corrects(6, "2025-05-25T00:00:0"), "2025-05-19T00:00:00Z", G::wrong),
       1},
      {"wrong exactly 14 days old", with(corrects(6, "2025-05-25T00:00:0"), "2025-05-18T00:00:00Z", G::wrong), 3},
      {"wrong in the future but not last", with(corrects(3, "2025-07-02T00:00:0"), "2025-07-01T00:00:00Z", G::wrong),
       1},
      {"unreadable wrong time", with(corrects(6), "(a while ago)", G::wrong), 1},
      {"unreadable wrong time sorting last", with(corrects(6), "zzz", G::wrong), 0},
      {"partial alone", {{"2025-05-01T00:00:00Z", G::partial}}, 1},
      {"order comes from the times, not the list",
       Pairs{{"2025-05-03T00:00:00Z", G::correct},
             {"2025-05-04T00:00:00Z", G::correct},
             {"2025-05-09T00:00:00Z", G::wrong},
             {"2025-05-05T00:00:00Z", G::correct}},
       0},
      {"a partial ends the run",
       Pairs{{"2025-05-01T00:00:00Z", G::correct},
             {"2025-05-02T00:00:00Z", G::correct},
             {"2025-05-03T00:00:00Z", G::correct},
             {"2025-05-04T00:00:00Z", G::partial},
             {"2025-05-05T00:00:00Z", G::correct},
             {"2025-05-06T00:00:00Z", G::correct},
             {"2025-05-07T00:00:00Z", G::correct}},
       2},
  };
  for (const auto& c : cases) EXPECT_EQ(tr_memory::trust_levels::level(c.grades, kTrustNow), c.level) << c.name;

  learnlog::State s;
  for (const auto& [at, g] : corrects(6)) s.grades.push_back({at, g, "sig", true});
  EXPECT_EQ(s.level(kTrustNow), 3);
}

}  // namespace
