// Record ids, status words, stored times and goals.
#include <map>
#include <set>

#include "store_fixture.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/learn/episode.hpp"

using namespace store_test;
using namespace tr_core;
using model::GoalStatus;

namespace {

class RecordsTest : public StoreTest {};

}  // namespace

TEST(RecordIds, SixCharactersOfTheAlphabetDrawnUniformly) {
  constexpr int kDraws = 31000;
  std::map<char, int> counts;
  for (int i = 0; i < kDraws; ++i) {
    auto id = model::new_id();
    ASSERT_EQ(id.size(), 6u);
    for (char c : id) {
      // Streaming the id makes a failure show which draw held the foreign character.
      ASSERT_NE(model::kIdAlphabet.find(c), std::string_view::npos) << id;
      counts[c]++;
    }
  }
  // Every character appears, each close to 1/31 of the draws (6000 expected).
  EXPECT_EQ(counts.size(), 31u);
  // The size check above is needed because a character that was not drawn has no entry here and
  // would escape the loop.
  for (auto [c, n] : counts) {
    // The bounds are 10% either side of 6000. The standard deviation is about 76, so a uniform
    // source practically stays inside, while a skewed one, such as a plain modulo over a range
    // that 31 does not divide well, can fall outside.
    EXPECT_GT(n, 5400) << c;
    EXPECT_LT(n, 6600) << c;
  }
  EXPECT_EQ(model::random_chars(0), "");
  EXPECT_EQ(model::random_chars(40).size(), 40u);
}

TEST(StatusWords, ParseExactlyAndPrintBack) {
  for (auto s : {GoalStatus::open, GoalStatus::planned, GoalStatus::done, GoalStatus::archived})
    EXPECT_EQ(model::parse_goal_status(model::to_string(s)), s);
  using model::TaskStatus;
  for (auto s :
       {TaskStatus::todo, TaskStatus::in_progress, TaskStatus::blocked, TaskStatus::done, TaskStatus::cancelled})
    EXPECT_EQ(model::parse_task_status(model::to_string(s)), s);
  EXPECT_EQ(model::to_string(TaskStatus::in_progress), "in_progress");
  for (auto o : {model::Outcome::pass, model::Outcome::fail}) EXPECT_EQ(model::parse_outcome(model::to_string(o)), o);
  for (auto k : {learn::EpisodeKind::task, learn::EpisodeKind::replan, learn::EpisodeKind::feedback,
                 learn::EpisodeKind::web_test})
    EXPECT_EQ(learn::parse_episode_kind(learn::to_string(k)), k);
  for (auto s : {learn::Scope::global, learn::Scope::repo, learn::Scope::language, learn::Scope::site})
    EXPECT_EQ(learn::parse_scope(learn::to_string(s)), s);

  // Pairs a parse call with the exact message it must fail with; the call is wrapped so that it
  // runs only inside the loop below.
  struct Case {
    std::function<void()> parse;
    std::string message;
  };
  // Parsing neither trims nor folds case, and the message repeats the input untouched, which is
  // why " open" leaves two spaces after the colon. Several words here are valid for a different
  // enum: "archived" is a goal status but not a pattern status.
  std::vector<Case> cases = {
      {[] { model::parse_goal_status("Open"); }, "invalid GoalStatus: Open"},
      {[] { model::parse_goal_status(" open"); }, "invalid GoalStatus:  open"},
      {[] { model::parse_goal_status("OPEN"); }, "invalid GoalStatus: OPEN"},
      {[] { model::parse_task_status("in-progress"); }, "invalid TaskStatus: in-progress"},
      {[] { model::parse_outcome("ok"); }, "invalid Outcome: ok"},
      {[] { learn::parse_episode_kind("Task"); }, "invalid EpisodeKind: Task"},
      {[] { learn::parse_episode_outcome("passed"); }, "invalid EpisodeOutcome: passed"},
      {[] { learn::parse_scope("team"); }, "invalid Scope: team"},
      {[] { learn::parse_pattern_status("archived"); }, "invalid PatternStatus: archived"},
      {[] { learn::parse_origin("taught"); }, "invalid Origin: taught"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.parse), c.message);
}

TEST(StoreTime, WritesTheStoreFormAndReadsItsVariants) {
  using namespace std::chrono;
  auto base = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9};
  // The fraction is printed in groups of three digits, as few as hold the value exactly: none for
  // whole seconds, .120 for 120 ms, six digits for microseconds and nine for a single nanosecond.
  EXPECT_EQ(tr_core::time::format_store(base), "2025-03-07 14:05:09+00:00");
  EXPECT_EQ(tr_core::time::format_store(base + milliseconds{120}), "2025-03-07 14:05:09.120+00:00");
  EXPECT_EQ(tr_core::time::format_store(base + microseconds{123456}), "2025-03-07 14:05:09.123456+00:00");
  EXPECT_EQ(tr_core::time::format_store(base + nanoseconds{1}), "2025-03-07 14:05:09.000000001+00:00");
  EXPECT_EQ(tr_core::time::format_store_t(base + microseconds{5}), "2025-03-07T14:05:09.000005+00:00");
  // A time before 1970 has a negative count, here -3599.5 seconds. The seconds must be rounded
  // down to -3600 to give 23:00:00 plus .500; rounding toward zero would give 23:00:01 and a
  // negative fraction.
  EXPECT_EQ(tr_core::time::format_store(sys_days{year{1969} / 12 / 31} + hours{23} + milliseconds{500}),
            "1969-12-31 23:00:00.500+00:00");

  auto precise = base + microseconds{123456};
  // Each text must parse to the time beside it. Offsets are subtracted, so 16:05 at +02:00 and
  // 12:35 at -01:30 are both 14:05 UTC, and a text with no offset is taken as UTC. The offset may
  // be Z, hh:mm, hhmm or hh.
  std::vector<std::pair<std::string, model::Time>> same = {
      {"2025-03-07 14:05:09.123456+00:00", precise},
      {"2025-03-07T14:05:09.123456Z", precise},
      {"2025-03-07 14:05:09.123456", precise},
      {"2025-03-07T16:05:09.123456+02:00", precise},
      {"2025-03-07T16:05:09.123456+0200", precise},
      {"2025-03-07T16:05:09.123456+02", precise},
      {"2025-03-07T12:35:09.123456-01:30", precise},
      {"2025-03-07T14:05:09Z", base},
      {"2025-03-07 14:05:09", base},
      {"2025-03-07 14:05:09.1+00:00", base + milliseconds{100}},
  };
  for (const auto& [text, t] : same) {
    auto parsed = tr_core::time::parse_store(text);
    // The assert stops the test before an empty result is dereferenced.
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, t) << text;
  }
  // These cover a missing time, a wrong separator, dates that do not exist (month 13, 30
  // February), a dot without digits, a one-digit offset, a space before the offset and a tenth
  // fraction digit.
  for (const char* bad :
       {"", "2025-03-07", "2025-03-07x14:05:09", "2025-13-07 14:05:09", "2025-02-30 14:05:09", "2025-03-07 14:05:09.",
        "2025-03-07 14:05:09+2", "2025-03-07 14:05:09 +00:00", "2025-03-07 14:05:09.1234567890", "yesterday"})
    EXPECT_FALSE(tr_core::time::parse_store(bad)) << bad;
  // The store keeps microseconds.
  auto now = tr_core::time::now();
  EXPECT_EQ(now.time_since_epoch().count() % 1000, 0);
}

TEST_F(RecordsTest, CreateGoalTrimsAndTakesTheTimeOnce) {
  context::ProjectContext ctx;
  ctx.repo = "shop";
  ctx.languages = {"rust", "typescript"};
  auto g = store().create_goal("  Ship the beta  ", "\n details \t", ctx);
  EXPECT_EQ(g.id.size(), 6u);
  EXPECT_EQ(g.title, "Ship the beta");
  EXPECT_EQ(g.description, "details");
  EXPECT_EQ(g.status, GoalStatus::open);
  // Both fields must come from one reading of the clock; two readings could differ by microseconds
  // and fail this.
  EXPECT_EQ(g.created_at, g.updated_at);
  EXPECT_EQ(g.repo, "shop");
  EXPECT_EQ(g.languages, (std::vector<std::string>{"rust", "typescript"}));
  EXPECT_EQ(g.planned_by, std::nullopt);
  // The list lives in a single text column, joined by commas.
  EXPECT_EQ(value(db(), "SELECT languages FROM goals"), "rust,typescript");
  auto created = value(db(), "SELECT created_at FROM goals");
  EXPECT_EQ(created, tr_core::time::format_store(g.created_at));
  EXPECT_EQ(created.find('T'), std::string::npos);
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00");
  // Compares the whole goal, so the times must survive the trip through text without losing
  // digits.
  EXPECT_EQ(store().goal(g.id), g);

  auto bare = make_goal("Bare");
  EXPECT_EQ(bare.repo, std::nullopt);
  EXPECT_TRUE(bare.languages.empty());

  // U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not only
  // ASCII. The title is checked after trimming, and the count below shows that the refused goal
  // left no row.
  EXPECT_EQ(error_of([&] { store().create_goal(" \n \u3000", "", ctx); }), "goal title is empty");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM goals"), "2");
}

TEST_F(RecordsTest, LanguagesTextDropsEmptyNames) {
  auto g = make_goal();
  // Leading, doubled and trailing commas would each yield an empty name under a plain split.
  sql(db(), "UPDATE goals SET languages = ',rust,,go,'");
  EXPECT_EQ(store().goal(g.id).languages, (std::vector<std::string>{"rust", "go"}));
}

TEST_F(RecordsTest, ListingsFollowStatusSwitchesAndAge) {
  std::map<GoalStatus, std::string> ids;
  for (auto s : {GoalStatus::open, GoalStatus::planned, GoalStatus::done, GoalStatus::archived}) {
    // The title is the status word, so the sets of titles compared below read as sets of statuses.
    auto g = make_goal(std::string(model::to_string(s)));
    if (s != GoalStatus::open) store().set_goal_status(g.id, s);
    ids[s] = g.id;
  }
  // Same created_at: ordered by id.
  auto* h = db();
  // Goals created in a row have different times, which would hide the tie-break; one shared time
  // leaves the id as the only order.
  sql(h, "UPDATE goals SET created_at = '2025-01-01 00:00:00+00:00'");
  auto titles = [](const std::vector<model::Goal>& gs) {
    std::set<std::string> out;
    for (const auto& g : gs) out.insert(g.title);
    return out;
  };
  EXPECT_EQ(titles(store().goals(false)), (std::set<std::string>{"open", "planned"}));
  EXPECT_EQ(titles(store().goals(true)), (std::set<std::string>{"open", "planned", "done"}));
  // The first switch adds done goals and the second archived ones; goals(true) sets only the
  // first. Open and planned goals are listed in either case.
  EXPECT_EQ(titles(store().goals_with(false, true)), (std::set<std::string>{"open", "planned", "archived"}));
  auto all = store().goals_with(true, true);
  ASSERT_EQ(all.size(), 4u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].id, all[i].id);

  // An earlier created_at puts the goal first whatever its id, so age outranks the id.
  sql(h, "UPDATE goals SET created_at = '2024-01-01 00:00:00+00:00' WHERE id = '" + ids[GoalStatus::planned] + "'");
  EXPECT_EQ(store().goals(false).front().id, ids[GoalStatus::planned]);
}

TEST_F(RecordsTest, StatusAndPlannerChanges) {
  auto g = make_goal();
  auto ts = store().insert_tasks(g.id, {new_task("a")});
  // The backdated time makes a change of updated_at visible without waiting for the clock.
  sql(db(), "UPDATE goals SET updated_at = '2020-01-01 00:00:00+00:00'");
  store().set_goal_status(g.id, GoalStatus::archived);
  auto after = store().goal(g.id);
  EXPECT_EQ(after.status, GoalStatus::archived);
  EXPECT_GT(after.updated_at, *tr_core::time::parse_store("2021-01-01 00:00:00"));
  // Archiving a goal leaves the status of its tasks alone.
  EXPECT_EQ(store().task(ts[0].id).status, model::TaskStatus::todo);
  EXPECT_EQ(error_of([&] { store().set_goal_status("nosuch", GoalStatus::archived); }), "no goal with id \"nosuch\"");
  EXPECT_EQ(error_of([&] { store().goal("nosuch"); }), "no goal with id \"nosuch\"");

  sql(db(), "UPDATE goals SET updated_at = '2020-01-01 00:00:00+00:00'");
  store().set_goal_planned_by(g.id, "claude");
  // Unlike a status change, naming the planner ignores an unknown id, and it does not touch
  // updated_at, as the last check shows.
  store().set_goal_planned_by("nosuch", "claude");
  auto planned = store().goal(g.id);
  EXPECT_EQ(planned.planned_by, "claude");
  EXPECT_EQ(tr_core::time::format_store(planned.updated_at), "2020-01-01 00:00:00+00:00");
}

TEST_F(RecordsTest, BadStoredValuesFailTheReadWithTheColumn) {
  auto g = make_goal();
  auto* h = db();
  // The table's CHECK constraint would reject the bad status, so it is switched off on this
  // connection to plant one.
  sql(h, "PRAGMA ignore_check_constraints = 1");
  sql(h, "UPDATE goals SET status = 'paused'");
  EXPECT_EQ(error_of([&] { store().goal(g.id); }),
            "Conversion error from type Text at index: 3, invalid GoalStatus: paused");
  // One unreadable row fails the whole listing instead of being left out.
  EXPECT_EQ(error_of([&] { store().goals(true); }),
            "Conversion error from type Text at index: 3, invalid GoalStatus: paused");
  // The status is repaired in the same step so that the error can only come from created_at, at
  // index 4.
  sql(h, "UPDATE goals SET status = 'open', created_at = 'last week'");
  EXPECT_EQ(error_of([&] { store().goal(g.id); }),
            "Conversion error from type Text at index: 4, invalid time: last week");
  // x'41' is a blob. A wrong storage type gives a different message from a text that fails to
  // convert, and it names the column.
  sql(h, "UPDATE goals SET created_at = '2025-01-01 00:00:00', title = x'41'");
  EXPECT_EQ(error_of([&] { store().goal(g.id); }), "Invalid column type Blob at index: 1, name: title");
}

TEST_F(RecordsTest, GoalText) {
  // Both parts are trimmed, and the newline is added only when both have text left.
  EXPECT_EQ(store::goal_text(" Fix login ", "  "), "Fix login");
  EXPECT_EQ(store::goal_text("A", "B"), "A\nB");
  EXPECT_EQ(store::goal_text("", " only description "), "only description");
}

TEST_F(RecordsTest, IdCheckOnlyNamesTheStoresTables) {
  auto g = make_goal();
  EXPECT_TRUE(store().id_taken("goals", g.id));
  EXPECT_FALSE(store().id_taken("tasks", g.id));
  // A table name cannot be a bound parameter in SQL, so it is checked against the known record
  // tables before it reaches a statement.
  EXPECT_EQ(error_of([&] { store().id_taken("goals; DROP TABLE goals", g.id); }),
            "no record table named goals; DROP TABLE goals");
}

TEST_F(RecordsTest, OutsideTextIsBoundNeverSpliced) {
  // Spliced into a quoted SQL value, this text would close the string and start a second
  // statement. Bound as a parameter it is plain data and must read back unchanged through every
  // call below.
  std::string nasty = "x'); DROP TABLE goals; --";
  context::ProjectContext ctx;
  ctx.repo = nasty;
  ctx.languages = {nasty};
  auto g = store().create_goal(nasty, nasty, ctx);
  EXPECT_EQ(store().goal(g.id).title, nasty);
  EXPECT_EQ(error_of([&] { store().goal(nasty); }), "no goal with id " + tr_core::text::debug_quote(nasty));
  store().set_goal_planned_by(g.id, nasty);
  EXPECT_EQ(store().goal(g.id).planned_by, nasty);
  auto t = store().insert_tasks(g.id, {new_task(nasty, std::nullopt, {}, {nasty})})[0];
  EXPECT_EQ(store().update_task(t.id, nasty, nasty).description, nasty);
  // The count also needs the goals table to exist still.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM goals"), "1");
}
