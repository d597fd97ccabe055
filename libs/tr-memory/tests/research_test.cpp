// Research records: derived texts, the store over the learning log, capture
// from transcripts and reuse before a web lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "sample_text.hpp"
#include "test_model.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace learnlog = tr_memory::learnlog;
namespace research = tr_memory::research;
using research::Hit;
using research::Research;
using testing::ElementsAre;
using testing::IsEmpty;

// Midnight UTC on 1 June 2025. The tests of derived texts pass it in, so their ages and dates
// don't move with the clock. Calls without a time argument, such as is_fresh(), use the running
// clock and need now_text() instead.
const research::Time kNow = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};

// Builds a record whose question is also its only query. Without a fetched_at the record has no
// fetch time, and only the fixed created_at is left to date it.
Research record(std::string id, std::string question, std::string conclusion,
                std::optional<std::string> fetched_at = std::nullopt) {
  Research r;
  r.id = std::move(id);
  r.session = "s1";
  r.project = "proj";
  r.question = std::move(question);
  r.queries = {r.question};
  r.sources = {"https://example.org/doc"};
  r.conclusion = std::move(conclusion);
  r.created_at = "2025-05-30T10:00:00Z";
  r.fetched_at = std::move(fetched_at);
  return r;
}

// Gives a whole-second time relative to the running clock. A negative offset lies in the past.
// Records that must count as fresh in a store test take their time from here, because a fixed date
// would age out.
std::string now_text(std::chrono::seconds offset = {}) {
  return tr_core::time::format_whole_seconds(tr_core::time::now() + offset);
}

// ---- derived texts ----

TEST(ResearchText, DatesAgesAndFreshness) {
  // Ages are whole days back from kNow. 31 May 12:00 is half a day back, so 0. Midnight on 20 May
  // at +02:00 is 22:00 UTC on 19 May, 12 days and 2 hours back, so 12. A fetch time more than 600
  // seconds ahead is refused and created_at stands in, which gives 1 May and 31 days. When neither
  // can be used, the age is the largest int64, so such a record can't count as fresh.
  struct Case {
    const char* fetched_at;
    const char* created_at;
    const char* date;
    std::int64_t age;
    bool fresh;
  } cases[] = {
      {"2025-05-31T12:00:00Z", "2025-01-01T00:00:00Z", "2025-05-31", 0, true},
      {"2025-05-20T00:00:00+02:00", "x", "2025-05-19", 12, true},
      {"2025-06-01T00:20:00Z", "2025-05-01T00:00:00Z", "2025-05-01", 31, false},  // 20 minutes ahead
      {"2025-06-01T00:10:00Z", "x", "2025-06-01", 0, true},                       // 600 s ahead still counts
      {"later", "2025-06-01T00:10:01Z", "unknown date", std::numeric_limits<std::int64_t>::max(), false},
      {"2025-05-02T00:00:00Z", "x", "2025-05-02", 30, false},  // exactly 30 days
  };
  for (const auto& c : cases) {
    Research r;
    r.fetched_at = c.fetched_at;
    r.created_at = c.created_at;
    // date, age_days and is_fresh must agree on which of the two times they use, so each row
    // checks all three against the same kNow.
    EXPECT_EQ(r.date(kNow), c.date) << c.fetched_at;
    EXPECT_EQ(r.age_days(kNow), c.age) << c.fetched_at;
    EXPECT_EQ(r.is_fresh(kNow), c.fresh) << c.fetched_at;
  }
}

// The length limit counts characters, not bytes, and a shorter limit falls back to a whole word.
TEST(ResearchText, OfferTextCutsAtCharacters) {
  Research r = record("a", "Which flag?", "", "2025-05-31T00:00:00Z");
  // With no sources the text must end after the conclusion, without a "Sources:" line.
  r.sources.clear();
  const std::string e_acute = "\xC3\xA9";
  std::string exact;
  // 1500 two-byte characters make 3000 bytes. A limit counted in bytes would cut this text, yet it
  // must come out whole.
  for (int i = 0; i < 1500; ++i) exact += e_acute;
  r.conclusion = exact;
  EXPECT_EQ(r.offer_text(kNow), "Earlier research (2025-05-31) on \"Which flag?\":\n" + exact);
  // The 1501st character goes over the limit. It is dropped, and a space and an ellipsis take its
  // place.
  r.conclusion = exact + "z";
  EXPECT_EQ(r.offer_text(kNow), "Earlier research (2025-05-31) on \"Which flag?\":\n" + exact + " \xE2\x80\xA6");
  r.conclusion = "Use --frozen-lockfile.";
  // Eight sources go in and six come out, so the list has a cap of its own, independent of the
  // limit on the conclusion.
  r.sources = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"};
  // Three characters leave exactly "Use" before the ellipsis.
  EXPECT_EQ(r.offer_text_max(3, kNow),
            "Earlier research (2025-05-31) on \"Which flag?\":\nUse \xE2\x80\xA6\nSources: s1, s2, s3, s4, s5, s6");
}

TEST(ResearchText, TrustLabels) {
  // Level, local proofs, teammate and age each change the wording. Level 0 says "graded wrong"
  // even with 3 proofs. From level 2 on, a local proof gives "proven", while no local proof gives
  // "not on this machine". From 1 April to kNow is 61 days, so that row adds the warning about
  // age.
  struct Case {
    std::uint8_t level;
    std::uint64_t proofs;
    bool teammate;
    const char* fetched_at;
    const char* label;
  } cases[] = {
      {0, 3, false, "2025-05-31T00:00:00Z", "L0, graded wrong before"},
      {1, 0, true, "2025-05-31T00:00:00Z", "L1, unproven, from a teammate"},
      {1, 0, false, "2025-05-31T00:00:00Z", "L1, unproven"},
      {2, 0, true, "2025-05-31T00:00:00Z", "L2, proven by a teammate, not on this machine"},
      {3, 0, false, "2025-05-31T00:00:00Z", "L3, proven elsewhere, not on this machine"},
      {2, 1, false, "2025-05-31T00:00:00Z", "L2, proven"},
      {2, 1, false, "2025-04-01T00:00:00Z", "L2, proven but old, 61 days old, may be out of date"},
      {1, 0, false, "unknown", "L1, unproven, fetch date unknown"},
  };
  for (const auto& c : cases) {
    Hit h;
    // An unreadable created_at takes away the fallback, so the label depends on fetched_at alone.
    // The last row then has no usable time at all and must say so instead of printing a huge
    // number of days.
    h.research.created_at = "bad";
    h.research.fetched_at = c.fetched_at;
    h.level = c.level;
    h.local_proofs = c.proofs;
    h.teammate = c.teammate;
    EXPECT_EQ(h.trust_label(kNow), c.label);
  }
}

// Parsing trims spaces and ignores letter case. An empty, unknown or absent value means automatic,
// so a word such as "never" does not switch reuse off; only "off" does.
TEST(ResearchText, ReuseModeParse) {
  using research::ReuseMode;
  const std::pair<std::optional<std::string_view>, ReuseMode> cases[] = {
      {"  OFFER ", ReuseMode::offer},       {"off", ReuseMode::off},    {"Skip", ReuseMode::skip},
      {"auto", ReuseMode::automatic},       {"", ReuseMode::automatic}, {"never", ReuseMode::automatic},
      {std::nullopt, ReuseMode::automatic},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(ReuseMode::parse(text), mode) << text.value_or("(none)");
}

// ---- the store ----

class LedgerFixture : public testing::Test {
 protected:
  // Must stay the first member: the two below build their paths from it. Members are destroyed in
  // reverse order, so the ledger goes before the directory it lives in.
  tr_test::TempDir dir;
  // Set before the ledger opens. It names the same directory that the constructor gives to
  // telemetry and that outbox() reads.
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  // Telemetry is pointed at the temporary home and switched on, because several tests check which
  // actions leave an entry in the outbox and which leave none.
  LedgerFixture() {
    tr_core::telemetry::count_in(dir / "home");
    tr_core::telemetry::set_counting(true);
  }

  // The condition "1" holds for every row, so this reads the whole log.
  std::vector<learnlog::Event> all_events() { return learnlog::events_where(ledger, "1"); }
  // Picks out the events whose body is of one type and keeps the log's order. Tests rely on that
  // order when they take sup[1] or grades.back() as the later event. The bodies are copies, so a
  // result doesn't change when more is written.
  template <class Body>
  std::vector<Body> bodies() {
    std::vector<Body> out;
    for (auto& e : all_events())
      if (auto* b = std::get_if<Body>(&e.body)) out.push_back(*b);
    return out;
  }
  std::vector<std::string> outbox() { return tr_core::telemetry::pending_in(dir / "home"); }
};

// Adds nothing but the test model. LedgerFixture stays free of it so that the lexical reuse test
// can run on the same ledger set-up with the built-in embedder.
class ResearchStore : public LedgerFixture {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }
};

// Follows one question through every way a record can be replaced: by the same id, by the same
// meaning under another id, and not at all when the dates don't allow it.
TEST_F(ResearchStore, StoresOnceAndSupersedesByIdOrMeaning) {
  const std::string answer = "Pass --frozen-lockfile to pnpm install so that the lockfile is never rewritten in CI.";
  // An empty batch writes nothing and returns 0.
  EXPECT_EQ(research::store(ledger, {}), 0u);
  EXPECT_THAT(all_events(), IsEmpty());

  Research a = record("s1:1", "How do I keep pnpm from changing the lockfile in CI?", answer, now_text());
  // A learning set by the caller is not kept. The record read back carries the id of the log event
  // that stored it, which the checks below compare.
  a.learning = "ignored";
  EXPECT_EQ(research::store(ledger, {a}), 1u);
  // Storing the same record again adds no event and returns 0, so a caller may store the same turn
  // repeatedly.
  EXPECT_EQ(research::store(ledger, {a}), 0u);
  auto now = research::current(ledger);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].first.id, "s1:1");
  EXPECT_NE(now[0].first.learning, "ignored");
  ASSERT_EQ(all_events().size(), 1u);
  EXPECT_EQ(now[0].first.learning, all_events()[0].id);
  // current() returns each record together with its embedding vector, not the record alone.
  EXPECT_EQ(now[0].second.size(), tr_core::embed::kDimension);
  // Copied because the list is read again below, and the supersede event must name this earlier
  // learning.
  const std::string first = now[0].first.learning;

  // The same id with a new answer replaces it, whatever the dates say.
  Research a2 = a;
  a2.conclusion = answer + " Also set the store dir.";
  // Far older than the fetch time of the first version. It shows that for the same id the changed
  // answer wins without any comparison of dates.
  a2.fetched_at = "2020-01-01T00:00:00Z";
  EXPECT_EQ(research::store(ledger, {a2}), 1u);
  now = research::current(ledger);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].first.conclusion, a2.conclusion);
  auto sup = bodies<learnlog::SupersededBy>();
  ASSERT_EQ(sup.size(), 1u);
  // The event points from the replaced learning to the one that took its place. Both are log ids,
  // not record ids.
  EXPECT_EQ(sup[0].learning, first);
  EXPECT_EQ(sup[0].by, now[0].first.learning);
  EXPECT_EQ(sup[0].why, "the turn went on and its answer changed");

  // Another id with the same text supersedes a record fetched no later; one
  // fetched later, or a new record without a fetch time, does not.
  Research later = a2;
  later.id = "s2:4";
  later.fetched_at = "2021-01-01T00:00:00Z";
  // One added space keeps the conclusion from being identical while its meaning stays the same, so
  // this tests replacement by meaning and not the skipping of an exact repeat.
  later.conclusion = a2.conclusion + " ";
  EXPECT_EQ(research::store(ledger, {later}), 1u);
  now = research::current(ledger);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].first.id, "s2:4");
  sup = bodies<learnlog::SupersededBy>();
  ASSERT_EQ(sup.size(), 2u);
  // The date in the reason is the fetch date of the new record, not of the one it replaced.
  EXPECT_EQ(sup[1].why, "newer research on 2021-01-01 answered the same question");

  Research undated = later;
  undated.id = "s3:1";
  // With no fetch time and an unreadable created_at, this record has no date at all to compare.
  undated.fetched_at.reset();
  undated.created_at = "unknown";
  undated.conclusion += "!";
  Research older = later;
  older.id = "s4:1";
  // 2019 is earlier than the 2021 of s2:4, so this record may not replace that one, although it
  // may replace the undated one.
  older.fetched_at = "2019-01-01T00:00:00Z";
  older.conclusion += "?";
  // The order in the batch matters. The undated record is stored first and replaces nothing; the
  // 2019 record then finds it and replaces it. Both count as stored, so the result is 2.
  EXPECT_EQ(research::store(ledger, {undated, older}), 2u);
  // The undated record replaced nothing, and any dated record replaces it.
  sup = bodies<learnlog::SupersededBy>();
  // Two events come from the steps above, and one is new, for s3:1.
  ASSERT_EQ(sup.size(), 3u);
  // Reads the current records anew on each call, so it reflects whatever has been stored by then.
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& [r, v] : research::current(ledger)) out.push_back(r.id);
    return out;
  };
  EXPECT_THAT(ids(), testing::UnorderedElementsAre("s2:4", "s4:1"));
}

// A replaced answer that had been graded wrong gets that as its reason, not the usual text about
// newer research.
TEST_F(ResearchStore, WrongGradeGivesTheReason) {
  Research a = record("s1:1", "Which port does the dev server use?",
                      "The dev server listens on port 5173 unless the config says otherwise, as the docs state.",
                      "2025-01-01T00:00:00Z");
  research::store(ledger, {a});
  const std::string first = research::current(ledger).at(0).first.learning;
  research::grade(ledger, first, learnlog::Grade::wrong, "the user said it was port 3000", std::string("s1"));
  // The second wrong grade decides the wording: the reason checked below quotes this signal and
  // not the one about port 3000.
  research::grade(ledger, first, learnlog::Grade::wrong, "the checks failed", std::nullopt);
  Research b = a;
  b.id = "s2:1";
  b.conclusion += " ";
  // One month after the first record's fetch time, so by date alone the new record may replace it.
  b.fetched_at = "2025-02-01T00:00:00Z";
  research::store(ledger, {b});
  auto sup = bodies<learnlog::SupersededBy>();
  ASSERT_EQ(sup.size(), 1u);
  EXPECT_EQ(sup[0].why, "it was graded wrong (the checks failed)");
  auto graded = all_events();
  // Finds the first grade in the log, the one given with session "s1".
  auto g = std::find_if(graded.begin(), graded.end(),
                        [](const auto& e) { return std::holds_alternative<learnlog::Graded>(e.body); });
  ASSERT_NE(g, graded.end());
  EXPECT_EQ(g->scope, learnlog::Scope::project);
  auto flagged = outbox();
  // Each of the two wrong grades leaves one entry in the outbox.
  ASSERT_EQ(flagged.size(), 2u);
  EXPECT_THAT(flagged[0], testing::HasSubstr("learning_flagged"));
}

// A grade is logged in the scope of the learning it judges: a team episode gives shared. An id
// that isn't in the log still gets its grade written, in project scope, instead of failing.
TEST_F(ResearchStore, GradeTakesTheScopeOfTheLearning) {
  tr_memory::Episode e;
  e.uuid = "u1";
  e.text = "Run make before tests";
  e.created_at = "2025-01-01T00:00:00Z";
  e.space = tr_memory::Space::team;
  std::string id = learnlog::learned_episode(ledger, e);
  research::grade(ledger, id, learnlog::Grade::correct, "checks passed", std::nullopt);
  research::grade(ledger, "no-such-learning", learnlog::Grade::partial, "x", std::nullopt);
  std::vector<learnlog::Scope> scopes;
  for (auto& ev : all_events())
    if (std::holds_alternative<learnlog::Graded>(ev.body)) scopes.push_back(ev.scope);
  EXPECT_THAT(scopes, ElementsAre(learnlog::Scope::shared, learnlog::Scope::project));
  // A correct and a partial grade leave nothing in the outbox, unlike the wrong grades in the test
  // above.
  EXPECT_THAT(outbox(), IsEmpty());
}

// Two events can hold the same question and answer, and current() must then list one record even
// though id and session differ.
TEST_F(ResearchStore, CurrentListsEachQuestionAndAnswerOnce) {
  Research a = record("s1:1", "q", std::string(90, 'a'), "2025-05-30T00:00:00Z");
  Research b = a;
  b.id = "s9:9";
  b.session = "other";
  // Appended straight to the log, because store() would compare the second record with the first.
  // This way both events stand, and neither is marked as superseded.
  learnlog::append(ledger, learnlog::Scope::project, learnlog::Learned{{a}});
  learnlog::append(ledger, learnlog::Scope::project, learnlog::Learned{{b}});
  auto now = research::current(ledger);
  ASSERT_EQ(now.size(), 1u);
  // Each record is embedded once and its vector kept.
  EXPECT_EQ(learnlog::vec_of(ledger, now[0].first.learning, tr_core::embed::embedder().id()), now[0].second);
  auto again = research::current(ledger);
  EXPECT_EQ(again.at(0).second, now[0].second);
}

TEST_F(ResearchStore, SearchScoresQueriesTrustAndReplacedNotes) {
  // A query of blanks returns before the log is touched. The missing "log:migrated" mark below is
  // the proof, since reading the current records would also bring older rows into the log.
  EXPECT_THAT(research::search(ledger, "   ", std::nullopt, 0.0f, 5), IsEmpty());
  EXPECT_THAT(all_events(), IsEmpty());  // nothing read or migrated
  EXPECT_FALSE(ledger.get_meta("log:migrated"));

  Research a = record("s1:1", "pnpm lockfile in CI", std::string(90, 'p'), now_text());
  // The empty second query is a trap. An empty string occurs in every text, so a plain containment
  // test would make this record match any search.
  a.queries = {"pnpm frozen lockfile", ""};
  Research b = record("s1:2", "tokio runtime flavor", std::string(90, 't'), now_text());
  // The first search names project "proj", so this record comes from a different project than the
  // one asked for.
  b.project = "elsewhere";
  b.queries = {"tokio current_thread"};
  research::store(ledger, {a, b});

  // The stored query "pnpm frozen lockfile" occurs word for word inside this longer text, which
  // lifts the record over the 0.9 threshold.
  auto hits = research::search(ledger, "how to use pnpm frozen lockfile flag", std::string("proj"), 0.9f, 5);
  ASSERT_EQ(hits.size(), 1u);  // an empty stored query matches nothing
  EXPECT_EQ(hits[0].research.id, "s1:1");
  // A score can pass 1, so code that uses scores must not treat 1 as the upper bound.
  EXPECT_FLOAT_EQ(hits[0].score, 1.02f);
  EXPECT_EQ(hits[0].level, 1);
  EXPECT_EQ(hits[0].local_proofs, 0u);
  EXPECT_FALSE(hits[0].teammate);
  EXPECT_FALSE(hits[0].replaced);
  // Same words in capitals. The 0.99 threshold asks for nearly a literal match, and this query
  // stays below it.
  hits = research::search(ledger, "PNPM FROZEN LOCKFILE", std::nullopt, 0.99f, 5);
  EXPECT_THAT(hits, IsEmpty());  // other letter case does not occur

  // Proven here: three correct grades make it trusted.
  std::string learning_a;
  // Grades go to the learning id, which the log hands out, so it has to be looked up by the
  // record's own id first.
  for (auto& [r, v] : research::current(ledger))
    if (r.id == "s1:1") learning_a = r.learning;
  // Three correct grades take the record from level 1 to level 2, and all three count as local
  // proofs. The missing session is allowed.
  for (int i = 0; i < 3; ++i) research::grade(ledger, learning_a, learnlog::Grade::correct, "ok", std::nullopt);
  hits = research::search(ledger, "pnpm frozen lockfile", std::nullopt, 0.5f, 5);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].level, 2);
  EXPECT_EQ(hits[0].local_proofs, 3u);
  EXPECT_TRUE(hits[0].trusted());
  EXPECT_EQ(hits[0].trust_label(), "L2, proven");

  // A record fetched long ago ranks after fresh ones even with a higher score.
  Research old = record("s3:1", "tokio runtime flavor", std::string(90, 'o'), "2020-01-01T00:00:00Z");
  old.queries = {"tokio current_thread runtime"};
  research::store(ledger, {old});
  hits = research::search(ledger, "tokio current_thread runtime", std::nullopt, 0.0f, 10);
  // Guards the accesses to the first and last hit below. Without two hits the ranking check would
  // say nothing.
  ASSERT_GE(hits.size(), 2u);
  EXPECT_TRUE(hits[0].research.is_fresh());
  EXPECT_EQ(hits.back().research.id, "s3:1");
  // The limit applies to the final list, so 1 gives one hit although more match.
  EXPECT_EQ(research::search(ledger, "tokio current_thread runtime", std::nullopt, 0.0f, 1).size(), 1u);
  // find() gives what search() gives minus the records that aren't fresh. The limit of 10 cuts
  // neither list, so the sizes differ by exactly the one old record.
  auto fresh = research::find(ledger, "tokio current_thread runtime", std::nullopt, 0.0f, 10);
  for (const auto& [r, score] : fresh) EXPECT_NE(r.id, "s3:1");
  EXPECT_EQ(fresh.size(), hits.size() - 1);
}

// Covers two facts a hit carries besides its score: which earlier answer it took the place of, and
// whether it was learned on another machine.
TEST_F(ResearchStore, ReplacedNoteAndTeammates) {
  Research a =
      record("s1:1", "Which Node version does the project need?",
             "Node 20 is required because the build uses the built-in test runner and fetch.", "2025-03-01T00:00:00Z");
  research::store(ledger, {a});
  Research b = a;
  b.id = "s2:1";
  // The added space makes the answer different as text but not in meaning, and the current fetch
  // time makes it the newer one. The March record is therefore replaced, and only this one is
  // found.
  b.conclusion += " ";
  b.fetched_at = now_text();
  research::store(ledger, {b});
  auto hits = research::search(ledger, a.question, std::nullopt, 0.5f, 5);
  ASSERT_EQ(hits.size(), 1u);
  // The note gives the date and the opening of the replaced answer, then the reason taken from the
  // supersede event.
  EXPECT_EQ(hits[0].replaced, "replaces the answer from 2025-03-01: \"" + a.conclusion.substr(0, 100) +
                                  "\xE2\x80\xA6\" (newer research on " + b.date() + " answered the same question)");

  // A record learned on another machine is a teammate's until graded here.
  Research t = record("t:1", "What is the staging URL?", std::string(90, 's'), now_text());
  // Made with another device's name and written as a finished event. Going through store() would
  // log it as this machine's own, and the teammate flag could not be tested.
  learnlog::Event e =
      learnlog::Event::make(now_text(), "other-device", learnlog::Scope::project, learnlog::Learned{{t}});
  learnlog::write_event(ledger, e);
  hits = research::search(ledger, "What is the staging URL?", std::nullopt, 0.99f, 5);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].teammate);
  EXPECT_EQ(hits[0].trust_label(), "L1, unproven, from a teammate");
  // A single local grade, even a partial one, ends the teammate status and counts as one local
  // proof.
  research::grade(ledger, e.id, learnlog::Grade::partial, "half", std::nullopt);
  hits = research::search(ledger, "What is the staging URL?", std::nullopt, 0.99f, 5);
  EXPECT_FALSE(hits.at(0).teammate);
  EXPECT_EQ(hits.at(0).local_proofs, 1u);
}

// Uses of every mode are logged under the learning. They are then counted in three places that
// don't agree on purpose: the state of the learning, the research stats and the outbox.
TEST_F(ResearchStore, UsesAndStatsCountUnderTheLearning) {
  Research a = record("s1:1", "q1", std::string(90, 'a'), now_text());
  research::store(ledger, {a});
  const std::string learning = research::current(ledger).at(0).first.learning;
  tr_memory::Episode e;
  e.uuid = "u";
  e.text = "not research";
  e.created_at = "2025-01-01T00:00:00Z";
  // An ordinary episode, not research. Its use must be logged like the others but must not enter
  // the research stats.
  const std::string other = learnlog::learned_episode(ledger, e);
  // 450 characters, stored cut to 400.
  const std::string long_query(450, 'q');
  research::record_use(ledger, learning, std::string("s1"), long_query, "answer");
  research::record_use(ledger, learning, std::nullopt, "x", "skip");
  research::record_use(ledger, learning, std::string("s1"), "x", "tool");
  research::record_use(ledger, learning, std::string("s1"), "x", "offer");
  research::record_use(ledger, other, std::string("s1"), "x", "answer");
  // Of these two partial grades only the one with "after it was stopped" counts as searched again
  // in the stats. The exact signal text therefore matters.
  research::grade(ledger, learning, learnlog::Grade::partial, "looked up again after it was stopped", std::nullopt);
  research::grade(ledger, learning, learnlog::Grade::partial, "looked up again", std::nullopt);
  auto served = bodies<learnlog::Served>();
  ASSERT_EQ(served.size(), 5u);
  EXPECT_EQ(served[0].learning, learning);
  EXPECT_EQ(served[0].query, std::string(400, 'q'));
  EXPECT_EQ(served[0].session, "s1");
  EXPECT_EQ(served[1].session, std::nullopt);
  // Four and not five: the use of the episode belongs to another learning.
  EXPECT_EQ(learnlog::states(ledger).at(learning).served, 4u);
  // One record, then its four uses split into 1, 2 and 1 by mode, then one repeated search. The
  // use of the episode is left out.
  EXPECT_EQ(research::stats(ledger), (research::ResearchStats{1, 1, 2, 1, 1}));
  // Only the uses of mode "answer" are counted as reuse.
  EXPECT_EQ(outbox().size(), 2u);
}

// Rows of the older table are read leniently: a bad list loses its content, but the row itself
// survives.
TEST_F(ResearchStore, FromTheOlderTable) {
  // r2 is inserted first, yet r1 must come out first. The lists are damaged in two ways: text that
  // isn't JSON, and an array holding a number instead of a string. Both must read as an empty
  // list. The NULL project must read as absent, not as empty text.
  ledger.db().exec(
      "INSERT INTO research (id, session, project, question, queries, sources, conclusion, created_at) VALUES "
      "('r2', 's', NULL, 'q2', 'not json', '[\"u\"]', 'c2', '2025-01-02T00:00:00Z'),"
      "('r1', 's', 'p', 'q1', '[\"a\",\"b\"]', '[1]', 'c1', '2025-01-01T00:00:00Z')");
  auto rows = research::from_table(ledger);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "r1");
  EXPECT_EQ(rows[0].project, "p");
  EXPECT_THAT(rows[0].queries, ElementsAre("a", "b"));
  EXPECT_THAT(rows[0].sources, IsEmpty());
  EXPECT_EQ(rows[1].project, std::nullopt);
  EXPECT_THAT(rows[1].queries, IsEmpty());
  EXPECT_THAT(rows[1].sources, ElementsAre("u"));
  EXPECT_FALSE(rows[1].fetched_at);
  // Reading the current records brings them into the log once.
  EXPECT_EQ(research::current(ledger).size(), 2u);
  // The second read must not copy the rows again. The log still holds two Learned events, not
  // four.
  EXPECT_EQ(research::current(ledger).size(), 2u);
  EXPECT_EQ(bodies<learnlog::Learned>().size(), 2u);
}

}  // namespace

// ---- capture from transcripts ----

namespace {

using nlohmann::json;
using tr_test::joined_lines;

// A typed prompt, with its content as a plain string. Each helper here returns one line of the
// transcript as compact JSON.
std::string user_line(const std::string& text, const std::string& at) {
  return json{{"type", "user"}, {"timestamp", at}, {"message", {{"role", "user"}, {"content", text}}}}.dump();
}

// An empty time leaves the timestamp key out altogether, which is how the tests make lines that
// must borrow their time from elsewhere.
std::string assistant_line(json blocks, const std::string& at) {
  json line = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}};
  if (!at.empty()) line["timestamp"] = at;
  return line.dump();
}

// The id is made from the tool's name, so two calls of the same tool share one. The result line
// below refers to "toolu_WebSearch" by this rule.
json tool_use(const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", "toolu_" + name}, {"name", name}, {"input", std::move(input)}};
}

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// A tool result arrives as a line of type "user", just like a prompt. Only its content block tells
// them apart, and counting it as a prompt would split the turn and shift the record ids.
std::string tool_result_line(const std::string& at) {
  return json{{"type", "user"},
              {"timestamp", at},
              {"message",
               {{"role", "user"},
                {"content", json::array({{{"type", "tool_result"},
                                          {"tool_use_id", "toolu_WebSearch"},
                                          {"content", "Results: pnpm install --frozen-lockfile ..."}}})}}}}
      .dump();
}

// Longer than 80 characters and without any phrase of doubt, so a turn that ends with it passes
// the checks for becoming a record.
const std::string kAnswer =
    "Use pnpm install --frozen-lockfile in CI: it fails instead of rewriting pnpm-lock.yaml when they disagree.";

}  // namespace

TEST(ResearchCapture, LookupKeyOfEveryToolCall) {
  // A search gives its query. A fetch gives URL, space and prompt, so a missing prompt leaves a
  // trailing space and an empty input still gives " ". A shell command gives itself when a
  // fetching program stands where a command starts, as after "(" or "|", and a lower-case web
  // address names a host that isn't local. A full path such as /usr/bin/curl does not match.
  // Fields of the wrong type give no key instead of an error.
  struct Case {
    const char* call;
    std::optional<std::string> key;
  } cases[] = {
      {R"({"tool_name":"WebSearch","tool_input":{"query":"pnpm frozen lockfile"}})", "pnpm frozen lockfile"},
      {R"({"tool_name":"WebSearch","tool_input":{"query":7}})", std::nullopt},
      {R"({"tool_name":"WebFetch","tool_input":{"url":"https://pnpm.io/cli/install","prompt":"flags"}})",
       "https://pnpm.io/cli/install flags"},
      {R"({"tool_name":"WebFetch","tool_input":{"url":"https://pnpm.io"}})", "https://pnpm.io "},
      {R"({"tool_name":"WebFetch","tool_input":{}})", " "},
      {R"({"tool_name":"Task","tool_input":{"subagent_type":"web-fetch","prompt":"find the flag"}})", "find the flag"},
      {R"({"tool_name":"Agent","tool_input":{"subagent_type":"web-fetch","prompt":"p"}})", "p"},
      {R"({"tool_name":"Task","tool_input":{"subagent_type":"explore","prompt":"p"}})", std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"curl -s https://api.github.com/repos/x/y"}})",
       "curl -s https://api.github.com/repos/x/y"},
      {R"j({"tool_name":"Bash","tool_input":{"command":"(wget 'https://example.org/a')"}})j",
       "(wget 'https://example.org/a')"},
      {R"({"tool_name":"Bash","tool_input":{"command":"echo x|xh https://example.org"}})",
       "echo x|xh https://example.org"},
      {R"({"tool_name":"Bash","tool_input":{"command":"curl http://localhost:8080/health"}})", std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"curl http://127.0.0.1/ http://10.0.0.2 http://192.168.1.1"}})",
       std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"curl http://printer.local/ http://[::1]/ http://0.0.0.0"}})",
       std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"/usr/bin/curl https://example.org"}})", std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"git log --grep https://example.org"}})", std::nullopt},
      {R"({"tool_name":"Bash","tool_input":{"command":"curl HTTPS://example.org"}})", std::nullopt},
      {R"({"tool_name":"Read","tool_input":{"file_path":"https://example.org"}})", std::nullopt},
      {R"({"tool_name":3,"tool_input":{"query":"q"}})", std::nullopt},
      {R"("WebSearch")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(research::lookup_of(json::parse(c.call)), c.key) << c.call;
  // 525 characters, of which the key keeps the first 400.
  const std::string long_command = "curl https://example.org/" + std::string(500, 'a');
  EXPECT_EQ(research::lookup_of({{"tool_name", "Bash"}, {"tool_input", {{"command", long_command}}}}),
            long_command.substr(0, 400));
}

TEST(ResearchCapture, ExtractsOneRecordPerResearchTurn) {
  // The damaged rows belong to the test: a line that isn't JSON and an object cut off halfway must
  // be skipped without ending the turn around them. The last turn has a real lookup, but its
  // answer has only 79 characters, so it leaves no record and the count stays at one.
  const std::string transcript = joined_lines({
      "not json at all",
      user_line("What is the weather like?", "2025-05-30T09:00:00Z"),
      assistant_line(json::array({text_block("I can't look at the sky.")}), "2025-05-30T09:00:01Z"),
      user_line("And tomorrow?", "2025-05-30T09:00:02Z"),
      user_line("<command-name>/clear</command-name>", "2025-05-30T09:00:03Z"),
      user_line("  How do I stop pnpm rewriting the lockfile in CI?  ", "2025-05-30T10:00:00Z"),
      assistant_line(
          json::array({text_block("Let me search."), tool_use("WebSearch", {{"query", "pnpm frozen lockfile ci"}})}),
          "2025-05-30T10:00:05+02:00"),
      tool_result_line("2025-05-30T10:00:06Z"),
      assistant_line(json::array({tool_use("WebFetch", {{"url", "https://pnpm.io/cli/install"},
                                                        {"prompt", "What does --frozen-lockfile do?"}}),
                                  tool_use("WebFetch", {{"prompt", "no url"}})}),
                     "2025-05-30T12:00:10+02:00"),
      "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":",  // cut short
      assistant_line(json::array({text_block("Draft answer that is replaced later.")}), ""),
      assistant_line(json::array({text_block(kAnswer + " See https://pnpm.io/cli/install. and "
                                                       "(https://github.com/pnpm/pnpm/issues/1), [https://x.dev/a],")}),
                     ""),
      assistant_line(json::array({text_block("   ")}), ""),
      user_line("Thanks!", "2025-05-30T10:05:00Z"),
      assistant_line(json::array({tool_use("Bash", {{"command", "curl -sL 'https://registry.npmjs.org/pnpm' | jq"}}),
                                  tool_use("Bash", {{"command", "curl http://localhost:3000"}})}),
                     "garbage time"),
      assistant_line(json::array({text_block(std::string(79, 'x'))}), ""),
  });
  auto records = research::extract(transcript, "sess", std::string("proj"));
  ASSERT_EQ(records.size(), 1u);
  const Research& r = records[0];
  EXPECT_EQ(r.id, "sess:3");  // the third prompt; a tagged line is none
  EXPECT_EQ(r.session, "sess");
  EXPECT_EQ(r.project, "proj");
  // The prompt's outer spaces are gone.
  EXPECT_EQ(r.question, "How do I stop pnpm rewriting the lockfile in CI?");
  // Queries hold the search text and the prompt of the fetch. The fetch without a URL adds
  // nothing, so "no url" is missing here.
  EXPECT_THAT(r.queries, ElementsAre("pnpm frozen lockfile ci", "What does --frozen-lockfile do?"));
  // The fetched URL comes first, then those in the answer, each once. Closing dots, brackets and
  // commas are not part of a URL, so "install." in the answer matches the fetched one and isn't
  // listed twice.
  EXPECT_THAT(r.sources,
              ElementsAre("https://pnpm.io/cli/install", "https://github.com/pnpm/pnpm/issues/1", "https://x.dev/a"));
  // The last text block with visible characters wins: it replaces the draft, and the blank block
  // after it doesn't replace it. Only the start is compared because links follow the answer.
  EXPECT_THAT(r.conclusion, testing::StartsWith(kAnswer));
  EXPECT_EQ(r.created_at, "2025-05-30T10:00:00Z");
  EXPECT_EQ(r.fetched_at, "2025-05-30T10:00:10Z");  // the last lookup's time, in UTC
  EXPECT_TRUE(r.learning.empty());
  // The same text always gives the same records.
  EXPECT_EQ(research::extract(transcript, "sess", std::string("proj")), records);
  // An empty session still gives an id, just without the part before the colon.
  EXPECT_EQ(research::extract(transcript, "", std::nullopt).at(0).id, ":3");
}

TEST(ResearchCapture, WhichTurnsBecomeRecords) {
  // Builds a two-line transcript: a prompt, then one assistant line with the calls followed by the
  // answer. Without a second argument the turn has one web search, so rows about the answer's
  // wording differ only in that.
  auto turn = [](const std::string& answer, json calls = json::array({tool_use("WebSearch", {{"query", "q"}})})) {
    calls.push_back(text_block(answer));
    return joined_lines({user_line("question", "2025-05-30T10:00:00Z"), assistant_line(calls, "")});
  };
  // The phrase starts after 300 other characters, so it falls outside the stretch that is checked
  // for doubt.
  const std::string unsure_late = std::string(300, 'a') + " I couldn\xE2\x80\x99t verify the rest.";
  // Capitals and a curly apostrophe: the phrase must be recognised in either form.
  const std::string unsure_early = "I COULDN\xE2\x80\x99T VERIFY this, but " + std::string(90, 'a');
  struct Case {
    std::string transcript;
    bool kept;
    const char* why;
  } cases[] = {
      {turn(std::string(80, 'a')), true, "80 characters"},
      {turn(std::string(79, 'a')), false, "79 characters"},
      {turn(std::string(79, 'a') + "\xC3\xA9"), true, "80 characters in 81 bytes"},
      {turn(unsure_early), false, "unsure within 300 characters"},
      {turn(unsure_late), true, "unsure after 300 characters"},
      {turn(std::string(90, 'a'), json::array()), false, "no lookup"},
      {turn(std::string(90, 'a'), json::array({tool_use("WebFetch", {{"prompt", "p"}})})), false, "fetch without url"},
      {turn(std::string(90, 'a'), json::array({tool_use("Task", {{"subagent_type", "web-fetch"}, {"prompt", "p"}})})),
       true, "web-fetch subagent"},
      {turn(std::string(90, 'a'), json::array({tool_use("Bash", {{"command", "curl https://example.org"}})})), true,
       "curl on a public host"},
      {turn(std::string(90, 'a'), json::array({tool_use("Bash", {{"command", "curl https://localhost"}})})), false,
       "curl on localhost"},
      {joined_lines({assistant_line(
           json::array({tool_use("WebSearch", {{"query", "q"}}), text_block(std::string(90, 'a'))}), "")}),
       false, "lookup before the first prompt"},
      {joined_lines(
           {user_line("q", "t"), tool_result_line("t"),
            assistant_line(json::array({tool_use("WebSearch", {{"query", "q"}}), text_block(std::string(90, 'a'))}),
                           "")}),
       true, "a tool result continues the turn"},
  };
  // The count is compared with a bool, so a kept row needs exactly one record, and two would fail.
  for (const auto& c : cases) EXPECT_EQ(research::extract(c.transcript, "s", std::nullopt).size(), c.kept) << c.why;
}

// created_at keeps the prompt's time as written, while fetched_at is converted to UTC whole
// seconds. Here 10:00:00.5 at +01:00 becomes 09:00:00Z. The assistant line has no time, so the
// lookup takes that of the prompt.
TEST(ResearchCapture, TimesAndBashSources) {
  const std::string t = joined_lines({
      user_line("Which version of pnpm is newest?", "2025-05-30T10:00:00.5+01:00"),
      assistant_line(json::array({tool_use("Bash", {{"command", "curl -s 'https://registry.npmjs.org/pnpm'"}}),
                                  text_block(std::string(85, 'v') + " https://registry.npmjs.org/pnpm")}),
                     ""),
  });
  auto r = research::extract(t, "s", std::nullopt).at(0);
  // The address in the quoted command and the one in the answer are the same source once the quote
  // mark is left off.
  EXPECT_THAT(r.sources, ElementsAre("https://registry.npmjs.org/pnpm"));
  // A shell command adds a source but no query.
  EXPECT_THAT(r.queries, IsEmpty());
  EXPECT_EQ(r.created_at, "2025-05-30T10:00:00.5+01:00");
  EXPECT_EQ(r.fetched_at, "2025-05-30T09:00:00Z");
  // No line has a time. The prompt also comes as a list of blocks, which must be read like plain
  // text.
  const std::string untimed = joined_lines({
      json{{"type", "user"}, {"message", {{"content", json::array({text_block("Which version?")})}}}}.dump(),
      assistant_line(json::array({tool_use("WebSearch", {{"query", "q"}}), text_block(std::string(85, 'v'))}), ""),
  });
  auto u = research::extract(untimed, "s", std::nullopt).at(0);
  // The fetch time stays absent rather than invented, but created_at is still filled with a time
  // that can be parsed.
  EXPECT_FALSE(u.fetched_at);
  EXPECT_TRUE(tr_core::time::parse_memory(u.created_at));
  EXPECT_THAT(research::extract("", "s", std::nullopt), IsEmpty());
  // Windows line ends, and lines that are valid JSON but not a transcript entry: an empty object,
  // an array and a string. None may cause an error.
  EXPECT_THAT(research::extract("\r\n{}\r\n[1,2]\n\"x\"", "s", std::nullopt), IsEmpty());
}

TEST_F(ResearchStore, CaptureReadsStoresAndKeepsRepeatsOnce) {
  const auto path = dir / "session.jsonl";
  {
    // The enclosing block closes the stream, so the whole text is on disk before capture() opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    out << joined_lines({user_line("How do I stop pnpm rewriting the lockfile in CI?", now_text()),
                         assistant_line(json::array({tool_use("WebSearch", {{"query", "pnpm frozen lockfile ci"}}),
                                                     text_block(kAnswer)}),
                                        now_text())});
  }
  EXPECT_EQ(research::capture(ledger, path, "sess", std::string("proj")), 1u);
  EXPECT_EQ(research::capture(ledger, path, "sess", std::string("proj")), 0u);  // read again at the next stop
  auto now = research::current(ledger);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].first.id, "sess:1");

  // A file that can't be read throws. Returning 0 would look the same as a transcript without
  // research.
  EXPECT_THROW(research::capture(ledger, dir / "missing.jsonl", "sess", std::nullopt), tr_core::Error);
  {
    std::ofstream out(dir / "bad.jsonl", std::ios::binary);
    // The bytes FF and FE never occur in valid UTF-8.
    out << "\xFF\xFE not text";
  }
  try {
    research::capture(ledger, dir / "bad.jsonl", "sess", std::nullopt);
    // Without this line the test would pass if nothing were thrown at all.
    ADD_FAILURE() << "a transcript that is not UTF-8 was read";
  } catch (const tr_core::Error& e) {
    EXPECT_THAT(e.chain(), testing::HasSubstr("not UTF-8"));
  }
  // Neither failure changed what was stored before.
  EXPECT_EQ(research::current(ledger).size(), 1u);
}

// ---- reuse before a web lookup ----

namespace {

// The base is a parameter so that the same helpers serve a suite with the test model and one
// without. The using declarations are needed because a template doesn't find plain names in a base
// that depends on its parameter.
template <class Base>
class Reuse : public Base {
 protected:
  using Base::dir;
  using Base::ledger;

  // Puts one finished piece of research into the ledger the way a real session would, through a
  // transcript and capture(), so the tests start with a fresh, unproven record.
  void SetUp() override {
    // call() names this directory as the working directory, and the record is captured under the
    // same project name.
    std::filesystem::create_directories(dir / "proj");
    const auto path = dir / "transcript.jsonl";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when capture() reads it.
    std::ofstream(path, std::ios::binary) << joined_lines({
        user_line("How do I stop pnpm rewriting the lockfile in CI?", now_text(-std::chrono::hours(2))),
        assistant_line(json::array({tool_use("WebSearch", {{"query", "pnpm frozen lockfile ci"}})}),
                       now_text(-std::chrono::hours(1))),
        tool_result_line(now_text(-std::chrono::hours(1))),
        assistant_line(json::array({tool_use("WebFetch", {{"url", "https://pnpm.io/cli/install"}, {"prompt", "flags"}}),
                                    text_block(kAnswer)}),
                       now_text(-std::chrono::hours(1))),
    });
    ASSERT_EQ(research::capture(ledger, path, "earlier", std::string("proj")), 1u);
    // Read back from the ledger because only then does it carry the learning id that uses and
    // grades refer to.
    record = research::current(ledger).at(0).first;
  }

  // The JSON a tool hook receives before a web search. With an empty session the key is left out,
  // not set to an empty string.
  json call(const std::string& session, const std::string& query) {
    json input = {{"tool_name", "WebSearch"},
                  {"tool_input", {{"query", query}}},
                  {"cwd", (dir / "proj").string()},
                  {"hook_event_name", "PreToolUse"}};
    if (!session.empty()) input["session_id"] = session;
    return input;
  }

  // No value means the hook stays silent and the lookup simply runs. The default query is the one
  // stored in SetUp, so a call without further arguments is a repeated lookup.
  std::optional<std::string> hook(const std::string& session, research::ReuseMode mode,
                                  const std::string& query = "pnpm frozen lockfile ci",
                                  const std::optional<std::string>& prompt = std::nullopt) {
    return research::pre_research_hook(ledger, call(session, query), mode, prompt);
  }

  // This and the two texts below are written out in full on purpose. A change of wording in the
  // replies must be made here as well.
  std::string offer() const {
    return "Earlier research (" + record.date() + ") on \"How do I stop pnpm rewriting the lockfile in CI?\":\n" +
           kAnswer + "\nSources: https://pnpm.io/cli/install";
  }
  std::string context(const std::string& label) const {
    return offer() + "\n\n(From Tallowreach's research memory, " + label +
           ". Use it if it answers the question; the lookup runs, so check it against what you find.)";
  }
  // The text for a stopped lookup. It tells the agent that a second try goes through, a promise
  // that RepeatInTheSessionGoesThrough checks.
  std::string stop(const std::string& label, const std::string& body) const {
    const std::string date = record.date();
    return "Not looked up again: Tallowreach already researched this on " + date +
           ", and the answer is below. This is earlier research by an agent on this project (" + label +
           "), not an error. Use it to answer, and tell the user it comes from research done on " + date +
           ". Only if it doesn't answer the question, or the user asked for an up-to-date check, run this same "
           "lookup again (a repeat goes through).\n\n" +
           body;
  }
  // No reply becomes JSON null, so a later at() on it throws and fails the test instead of passing
  // unnoticed.
  static json inner(const std::optional<std::string>& reply) {
    if (!reply) return nullptr;
    return json::parse(*reply).at("hookSpecificOutput");
  }
  // Three correct grades reach level 2 with local proofs, which is what automatic mode needs
  // before it stops a lookup.
  void prove() {
    for (int i = 0; i < 3; ++i) research::grade(ledger, record.learning, learnlog::Grade::correct, "ok", std::nullopt);
  }

  Research record;
};

using ResearchReuse = Reuse<ResearchStore>;
using DISABLED_ResearchReuseLexical = Reuse<LedgerFixture>;

}  // namespace

// Every call uses its own session name, because a repeat within one session would go through
// without a reply.
TEST_F(ResearchReuse, RepeatedLookupIsAnsweredPerMode) {
  using research::ReuseMode;
  // Off gives no reply and also records no use.
  EXPECT_FALSE(hook("s-off", ReuseMode::off));
  EXPECT_THAT(bodies<learnlog::Served>(), IsEmpty());

  // An offer only adds context and makes no permission decision, so the lookup still runs beside
  // it.
  auto offered = inner(hook("s-offer", ReuseMode::offer));
  EXPECT_EQ(offered, (json{{"hookEventName", "PreToolUse"}, {"additionalContext", context("L1, unproven")}}));
  auto skipped = inner(hook("s-skip", ReuseMode::skip));
  EXPECT_EQ(skipped, (json{{"hookEventName", "PreToolUse"},
                           {"permissionDecision", "deny"},
                           {"permissionDecisionReason", stop("L1, unproven", offer())}}));
  auto unproven = inner(hook("s-auto", ReuseMode::automatic));
  EXPECT_EQ(unproven.at("additionalContext"), context("L1, unproven"));
  // From here on the record is trusted. Automatic mode changes from offering to stopping, while
  // offer mode still only offers and shows the new label.
  prove();
  auto trusted = inner(hook("s-auto2", ReuseMode::automatic));
  EXPECT_EQ(trusted.at("permissionDecisionReason"), stop("L2, proven", offer()));
  auto still_offered = inner(hook("s-offer2", ReuseMode::offer));
  EXPECT_EQ(still_offered.at("additionalContext"), context("L2, proven"));

  // Every use is recorded under the learning, not the record's own id.
  auto served = bodies<learnlog::Served>();
  std::vector<std::string> modes;
  for (const auto& s : served) {
    EXPECT_EQ(s.learning, record.learning);
    EXPECT_EQ(s.query, "pnpm frozen lockfile ci");
    modes.push_back(s.mode);
  }
  EXPECT_THAT(modes, ElementsAre("offer", "skip", "offer", "skip", "offer"));
  // Makes the comparison above meaningful: if both ids were the same, it couldn't show which one
  // was recorded.
  EXPECT_NE(record.learning, record.id);
  EXPECT_EQ(learnlog::states(ledger).at(record.learning).served, 5u);
  // One record with three offers and two stops, matching the five modes listed above. No use of
  // mode "answer" and no repeated search.
  EXPECT_EQ(research::stats(ledger), (research::ResearchStats{1, 0, 3, 2, 0}));
}

// The generated test model embeds any two texts alike, so telling lookups apart
// by meaning runs in a child process that has only the built-in lexical embedder.
TEST_F(DISABLED_ResearchReuseLexical, DifferentLookupGetsNoReply) {
  // Everything below depends on the lexical embedder. With another one loaded the test must stop
  // here and not give misleading results.
  ASSERT_EQ(tr_core::embed::embedder().id(), tr_core::embed::kLexicalId);
  for (research::ReuseMode mode :
       {research::ReuseMode::offer, research::ReuseMode::skip, research::ReuseMode::automatic}) {
    EXPECT_FALSE(hook("s", mode, "tokio runtime flavor for async tests")) << mode.name();
    EXPECT_FALSE(hook("s", mode, "rust serde rename_all attribute")) << mode.name();
  }
  // No use has been logged for session "s" so far, so the later call with the stored query counts
  // as its first lookup and not as a repeat.
  EXPECT_THAT(bodies<learnlog::Served>(), IsEmpty());
  // The user's prompt is searched too: it finds what the lookup alone does not.
  EXPECT_TRUE(hook("s2", research::ReuseMode::offer, "tokio runtime flavor for async tests",
                   std::string("Why does pnpm frozen lockfile ci fail?")));
  // The repeated lookup is still answered from the store.
  EXPECT_EQ(inner(hook("s", research::ReuseMode::offer)),
            (json{{"hookEventName", "PreToolUse"}, {"additionalContext", context("L1, unproven")}}));
}

TEST(ResearchReuseByMeaning, DifferentLookupGetsNoReply) {
  tr_test::TempDir empty;
  // Finds the running test program through Linux's /proc, so the child is the same binary whatever
  // directory the test was started from.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  tr_test::RunOptions opts;
  // An empty model directory leaves the child only the built-in embedder, which the child checks
  // itself before going on.
  opts.env["TR_MODELS_DIR"] = empty.path().string();
  // The child runs its one test whatever sharding or report file the parent was given.
  for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                           "GTEST_FILTER", "XML_OUTPUT_FILE"})
    opts.env[name] = std::nullopt;
  auto r = tr_test::run(
      {self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ResearchReuseLexical.*"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The exit status alone is not enough, because a filter that matches no test also ends with 0. A
  // second test in the lexical suite would change this number.
  EXPECT_THAT(r.out, testing::HasSubstr("[  PASSED  ] 1 test"));
}

// Calls that aren't web lookups get no reply even in skip mode, and no use is recorded for them.
TEST_F(ResearchReuse, NoLookupNoReply) {
  json bash = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls -la"}}}, {"session_id", "s"}};
  EXPECT_FALSE(research::pre_research_hook(ledger, bash, research::ReuseMode::skip, std::nullopt));
  json read = {{"tool_name", "Read"}, {"tool_input", {{"file_path", "/etc/hosts"}}}, {"session_id", "s"}};
  EXPECT_FALSE(research::pre_research_hook(ledger, read, research::ReuseMode::automatic, std::nullopt));
  EXPECT_THAT(bodies<learnlog::Served>(), IsEmpty());
}

TEST_F(ResearchReuse, RepeatInTheSessionGoesThrough) {
  using research::ReuseMode;
  // Needed so that automatic mode stops the first lookup. After a mere offer, a repeat would leave
  // no grade.
  prove();
  ASSERT_TRUE(hook("s1", ReuseMode::automatic));
  // The pair holds the learning and a flag that is true here, where the lookup was stopped. It is
  // looked up by session and lookup text together, so s2 has none.
  EXPECT_EQ(research::last_use(ledger, "s1", "pnpm frozen lockfile ci"), std::make_pair(record.learning, true));
  EXPECT_FALSE(research::last_use(ledger, "s2", "pnpm frozen lockfile ci"));
  // The same lookup again in s1 means the stored answer didn't do. The lookup runs, and the record
  // gets a partial grade with that session.
  EXPECT_FALSE(hook("s1", ReuseMode::automatic));
  auto grades = bodies<learnlog::Graded>();
  // Three correct grades from prove() and the partial one from the repeat.
  ASSERT_EQ(grades.size(), 4u);
  EXPECT_EQ(grades.back().learning, record.learning);
  EXPECT_EQ(grades.back().grade, learnlog::Grade::partial);
  EXPECT_EQ(grades.back().signal, "looked up again after it was stopped");
  EXPECT_EQ(grades.back().session, "s1");
  EXPECT_EQ(research::stats(ledger).searched_again, 1u);
  // The partial grade ends the run of correct ones: the next session is offered, not stopped.
  EXPECT_TRUE(inner(hook("s3", ReuseMode::automatic)).contains("additionalContext"));

  // After an offer a repeat leaves no grade.
  ASSERT_TRUE(hook("s4", ReuseMode::offer));
  EXPECT_FALSE(hook("s4", ReuseMode::offer));
  // Still four: the repeat after an offer added none.
  EXPECT_EQ(bodies<learnlog::Graded>().size(), 4u);

  // Without a session every repeat is answered again.
  EXPECT_TRUE(hook("", ReuseMode::skip));
  EXPECT_TRUE(hook("", ReuseMode::skip));
  std::size_t without = 0;
  for (const auto& s : bodies<learnlog::Served>()) {
    // A call without session_id is logged with an empty session, not an absent one, so only the
    // last two uses pass this check.
    if (s.session != "") continue;
    EXPECT_EQ(s.mode, "skip");
    ++without;
  }
  EXPECT_EQ(without, 2u);
}

TEST_F(ResearchReuse, ShortPointerAfterTheDigestShowedIt) {
  // Plays the part of a digest that has already shown the answer in s1. The query differs from the
  // lookup below, so the hook doesn't take that one for a repeat.
  research::record_use(ledger, record.learning, std::string("s1"), "pnpm", "answer");
  // The answer is already in the session, so the reply points to it with date and source instead
  // of printing it again.
  auto reply = inner(hook("s1", research::ReuseMode::skip));
  EXPECT_EQ(reply.at("permissionDecisionReason"),
            stop("L1, unproven", "The answer is in the recalled research above (fetched " + record.date() +
                                     ", https://pnpm.io/cli/install)."));
  EXPECT_TRUE(research::answered_in_session(ledger, "s1", record.learning));
  EXPECT_FALSE(research::answered_in_session(ledger, "s2", record.learning));
  // Session s2 hasn't seen the answer and gets it in full.
  EXPECT_EQ(inner(hook("s2", research::ReuseMode::skip)).at("permissionDecisionReason"), stop("L1, unproven", offer()));
}

TEST_F(ResearchReuse, FreshLookupRequestedByTheUser) {
  // Phrases count anywhere in the prompt, in any letter case and with a curly apostrophe. An empty
  // prompt asks for nothing special.
  const std::pair<const char*, bool> prompts[] = {
      {"Please CHECK AGAIN what the flag is", true},
      {"don\xE2\x80\x99t use saved notes", true},
      {"I want live data", true},
      {"Ignore earlier research and look", true},
      {"is this up-to-date?", true},
      {"what is the pnpm flag", false},
      {"", false},
  };
  for (const auto& [prompt, fresh] : prompts) EXPECT_EQ(research::asks_fresh(prompt), fresh) << prompt;
  // Skip mode would stop this lookup, but the prompt's wish wins: no reply and no use recorded.
  EXPECT_FALSE(hook("s1", research::ReuseMode::skip, "pnpm frozen lockfile ci",
                    std::string("Do a fresh check of the pnpm docs")));
  EXPECT_THAT(bodies<learnlog::Served>(), IsEmpty());
}

TEST_F(ResearchReuse, ErrorsBecomeANoteAndTheLookupRuns) {
  using research::ReuseMode;
  const std::string long_message(200, 'e');
  // Makes a new error for each call, so no call depends on what an earlier one did with it.
  auto failed = [&] { return tr_core::Error(long_message, {"cause"}); };
  // When reuse is off, a failure to open the store isn't reported either.
  EXPECT_FALSE(research::research_hook_reply(failed(), call("s", "pnpm"), ReuseMode::off, std::nullopt));
  // Nor is it for a command that isn't a web lookup, since nothing would have been checked anyway.
  json bash = {{"tool_name", "Bash"}, {"tool_input", {{"command", "make test"}}}};
  EXPECT_FALSE(research::research_hook_reply(failed(), bash, ReuseMode::automatic, std::nullopt));
  // Even in skip mode a failure only adds a note without a permission decision. A broken store
  // must not block the lookup. The 200-character message is cut to 160, which also drops its
  // cause.
  auto note = inner(research::research_hook_reply(failed(), call("s", "pnpm"), ReuseMode::skip, std::nullopt));
  EXPECT_EQ(note,
            (json{{"hookEventName", "PreToolUse"},
                  {"additionalContext", "Tallowreach's research memory could not be read (" + std::string(160, 'e') +
                                            "), so earlier research on this was not checked. The lookup "
                                            "runs as usual."}}));
  // A short error is shown whole, with message and cause joined by a colon.
  auto short_note = inner(research::research_hook_reply(tr_core::Error("locked", {"database is busy"}),
                                                        call("s", "pnpm"), ReuseMode::skip, std::nullopt));
  EXPECT_THAT(short_note.at("additionalContext").get<std::string>(), testing::HasSubstr("(locked: database is busy)"));

  // An open ledger is used and closed; a broken one gives the note.
  auto opened = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  auto reply = research::research_hook_reply(std::move(opened), call("s9", "pnpm frozen lockfile ci"), ReuseMode::offer,
                                             std::nullopt);
  EXPECT_EQ(inner(reply).at("additionalContext"), context("L1, unproven"));
  // Opened before the table is dropped, so the failure comes from using the ledger and not from
  // opening it.
  auto second = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  ledger.db().exec("DROP TABLE events");
  auto broken = research::research_hook_reply(std::move(second), call("s10", "pnpm frozen lockfile ci"),
                                              ReuseMode::offer, std::nullopt);
  // Only the start is compared, because the rest is the database's own error text.
  EXPECT_THAT(inner(broken).at("additionalContext").get<std::string>(),
              testing::StartsWith("Tallowreach's research memory could not be read ("));
}
