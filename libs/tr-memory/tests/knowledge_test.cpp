// The knowledge overview on a real ledger in a temporary memory home: its
// totals, reuse, growth, graph and top lists, the trust, grade, correction,
// guidance and procedure sections, and that building it writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace knowledge = tr_memory::knowledge;
namespace learnlog = tr_memory::learnlog;
namespace research = tr_memory::research;
using Json = nlohmann::json;
using learnlog::Grade;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using namespace std::chrono_literals;

// A Wednesday: this week's Monday is 2025-06-02, the first of the twelve weeks 2025-03-17.
const knowledge::Time kNow = std::chrono::sys_days{std::chrono::year{2025} / 6 / 4} + 12h;

// Test input for add(). The tests fill it with designated initializers, which C++ accepts only in
// declaration order, so moving a field breaks the calls. The defaults describe a private note of
// 2025-05-01 with no project, no agent and not pulled.
struct Opts {
  Kind kind = Kind::note;
  std::optional<std::string> project = std::nullopt;
  std::string created_at = "2025-05-01T00:00:00Z";
  Space space = Space::private_;
  bool pulled = false;
  std::optional<std::string> agent = std::nullopt;
  std::optional<std::string> why = std::nullopt;
  std::optional<std::string> instead = std::nullopt;
};

// Members are built in declaration order and destroyed in reverse. dir has to come first because
// home and ledger take their paths from it, and the ledger closes before the folder goes away.
class Knowledge : public testing::Test {
 protected:
  tr_test::TempDir dir;
  // Grades and research uses count usage in the home folder: this test's own.
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
  // One counter for add() and add_research(), so the uuids skip numbers when a test mixes both:
  // after three research records the first episode is "u4".
  int made = 0;

  // Stores an episode through learnlog::insert, which also gives it a learning that id_of() can
  // look up. Uuids follow call order ("u1", "u2" and so on), and the tests spell them out in the
  // node ids they expect, so adding a call in the middle shifts the later ones.
  Episode add(const std::string& text, const Opts& o = {}) {
    Episode e = Episode::make("dana", o.space, o.kind, o.project, text);
    e.uuid = "u" + std::to_string(++made);
    e.text = text;  // as given, trailing blanks included
    e.created_at = o.created_at;
    e.agent = o.agent;
    e.why = o.why;
    e.instead = o.instead;
    // An EXPECT and not an ASSERT: the fatal macros return without a value, which a function
    // returning an Episode can't do.
    EXPECT_TRUE(tr_memory::learnlog::insert(ledger, e, o.pulled));
    return e;
  }

  // Writes the column directly, because insert() only takes a yes or no for pulled. This lets a
  // test store any spelling of the origin.
  void set_origin(const Episode& e, const std::string& origin) {
    tr_core::db::exec(ledger.db(), "UPDATE episodes SET origin = ?1 WHERE uuid = ?2", origin, e.uuid);
  }

  // Sets by hand the marks that the summary reads, without running the upkeep. REPLACE swaps the
  // whole row, so every call states all three values, and nullopt clears what an earlier call had
  // set.
  void mark(const std::string& uuid, const std::optional<std::string>& dup_of, const std::optional<std::string>& stale,
            const std::optional<std::string>& topic) {
    tr_core::db::exec(ledger.db(),
                      "INSERT OR REPLACE INTO episode_meta (uuid, dup_of, stale, topic) VALUES (?1, ?2, ?3, ?4)", uuid,
                      dup_of, stale, topic);
  }

  // Repeats the uuid in one call, and each entry counts as a use: use("u1", 3) adds three. The
  // uuid needn't belong to a stored episode.
  void use(const std::string& uuid, int times) {
    std::vector<std::string> uuids(static_cast<std::size_t>(times), uuid);
    knowledge::record_uses(ledger, uuids, "recall");
  }

  // Maps an episode's uuid to its learning id, which is what grades and retirements refer to. It
  // needs the learned event that insert() writes, so it doesn't work for a row put in with plain
  // SQL.
  std::string id_of(const Episode& e) { return learnlog::learning_of_episode(ledger, e.uuid).value(); }

  // Takes a learning id, not an episode uuid. The time is passed in, so a test can append grades
  // in an order other than their dates.
  void grade(const std::string& learning, Grade g, const std::string& at, const std::string& signal = "checks") {
    learnlog::append_at(ledger, at, learnlog::Scope::private_, learnlog::Graded{learning, g, signal, std::nullopt});
  }

  // A research record put straight into the log; gives its learning id.
  std::string add_research(const std::string& question, const std::string& created_at,
                           std::optional<std::string> fetched_at = std::nullopt,
                           std::optional<std::string> project = std::nullopt) {
    research::Research r;
    // Shares the counter with add(), which keeps the ids distinct within a test.
    r.id = "s1:" + std::to_string(++made);
    r.session = "s1";
    r.project = std::move(project);
    r.question = question;
    r.queries = {question};
    r.sources = {"https://example.org/a", "https://example.org/b"};
    r.conclusion = "The answer to " + question;
    r.created_at = created_at;
    r.fetched_at = std::move(fetched_at);
    // The id of the appended event is the learning's id. Grades, retirements and the "research:"
    // node ids are all built on it.
    return learnlog::append_at(ledger, created_at, learnlog::Scope::project, learnlog::Learned{learnlog::Learning{r}})
        .id;
  }

  // Uses the fixed kNow, so the twelve growth weeks don't move with the real date.
  Json summary() { return knowledge::summary(ledger, kNow); }
};

// Keeps the array's order, because the order of the nodes is part of what the tests check.
std::vector<std::string> ids_of(const Json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.at("id").get<std::string>());
  return out;
}

// Gives each edge as (source, target) in output order. A learning or a topic is the source, a
// topic or a project the target.
std::vector<std::pair<std::string, std::string>> pairs_of(const Json& edges) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : edges) out.emplace_back(e.at("source").get<std::string>(), e.at("target").get<std::string>());
  return out;
}

// Returns a pointer into s, so s must be a variable that outlives it, not a temporary. nullptr
// means the graph has no node with that id.
const Json* node(const Json& s, const std::string& id) {
  for (const auto& n : s.at("graph").at("nodes"))
    if (n.at("id") == id) return &n;
  return nullptr;
}

TEST_F(Knowledge, AnEmptyLedgerGivesZerosAndEmptyLists) {
  // SQLite counts the rows inserted, updated or deleted over this connection. An unchanged count
  // after summary() shows that it wrote nothing through it.
  const int before = ledger.db().getTotalChanges();
  const Json s = summary();
  EXPECT_EQ(ledger.db().getTotalChanges(), before);
  EXPECT_EQ(ledger.get_meta("device"), std::nullopt);

  // An empty ledger still gets all twelve weekly rows, ending with the week of kNow, so a reader
  // of the summary never meets an empty growth list.
  Json growth = Json::array();
  const char* weeks[] = {"2025-03-17", "2025-03-24", "2025-03-31", "2025-04-07", "2025-04-14", "2025-04-21",
                         "2025-04-28", "2025-05-05", "2025-05-12", "2025-05-19", "2025-05-26", "2025-06-02"};
  for (const char* w : weeks) growth.push_back({{"added", 0}, {"total", 0}, {"week", w}});
  const Json want = {
      {"corrections", Json::array()},
      {"grades", {{"correct", 0}, {"partial", 0}, {"wrong", 0}}},
      {"graph", {{"edges", Json::array()}, {"nodes", Json::array()}}},
      {"growth", growth},
      {"guidance", {{"confirmed", 0}, {"items", Json::array()}, {"total", 0}}},
      {"procedures", Json::array()},
      {"reuse",
       {{"learning_uses", 0},
        {"learnings_used", 0},
        {"research", 0},
        {"research_offers", 0},
        {"searched_again", 0},
        {"searches_skipped", 0}}},
      {"shares_refused", 0},
      {"since", nullptr},
      {"top", Json::array()},
      {"totals",
       {{"agents", Json::object()},
        {"duplicates", 0},
        {"from_team", 0},
        {"kinds", Json::object()},
        {"learnings", 0},
        {"projects", 0},
        {"stale", 0},
        {"team", 0},
        {"topics", 0}}},
      {"trust", {{"learnings", {0, 0, 0, 0}}, {"research", {0, 0, 0, 0}}}},
  };
  // Compares the whole document, so a key added to, renamed in or dropped from the summary shows
  // up here first.
  EXPECT_EQ(s, want);
  // Written with the keys in byte order and empty objects as objects.
  EXPECT_TRUE(s.dump().starts_with(R"({"corrections":[],"grades":{"correct":0,"partial":0,"wrong":0},"graph":)"));
  EXPECT_NE(s.dump().find(R"("totals":{"agents":{},"duplicates":0,)"), std::string::npos);
}

TEST_F(Knowledge, TotalsReuseAndGraphOfAFixture) {
  // The call order fixes the uuids used below: a1 is u1, a2 u2, a3 u3, w1 u4, o1 u5, o2 u6 and d1
  // u7.
  const Episode a1 =
      add("Login needs the CSRF token", {.kind = Kind::worked, .project = "app", .created_at = "2025-05-10T00:00:00Z"});
  const Episode a2 = add("Session cookies\nexpire  early", {.kind = Kind::failed,
                                                            .project = "app",
                                                            .created_at = "2025-05-11T00:00:00Z",
                                                            .agent = "codex",
                                                            .why = "clock skew",
                                                            .instead = "use server time"});
  const Episode a3 = add("OAuth callback path is /cb", {.kind = Kind::decision,
                                                        .project = "app",
                                                        .created_at = "2025-05-12T00:00:00Z",
                                                        .space = Space::team,
                                                        .pulled = true});
  const Episode w1 = add("Web auth uses the same topic", {.project = "web", .created_at = "2025-05-13T00:00:00Z"});
  const Episode o1 = add("Node 20 is required", {.kind = Kind::environment, .created_at = "2025-05-14T00:00:00Z"});
  const Episode o2 = add("Docker needs the socket", {.kind = Kind::environment, .created_at = "2025-05-15T00:00:00Z"});
  const Episode d1 =
      add("Login needs a CSRF token",
          {.kind = Kind::worked, .project = "dupes", .created_at = "2025-05-16T00:00:00Z", .agent = "gemini"});
  // The origin is compared exactly: "LOCAL" is not "local", so this learning counts as coming from
  // the team.
  set_origin(o2, "LOCAL");
  // A row whose JSON can't be parsed. It is left out of every figure below and doesn't make the
  // summary fail.
  tr_core::db::exec(ledger.db(),
                    "INSERT INTO episodes (uuid, space, author, created_at, json, origin) "
                    "VALUES ('broken', 'private', 'x', '2025-05-01T00:00:00Z', '{not json', 'local')");
  // The topic "auth" is used in both app and web. Topics belong to a project, so this gives two
  // topics and two topic nodes.
  mark(a1.uuid, std::nullopt, std::nullopt, "auth");
  mark(a2.uuid, std::nullopt, std::nullopt, "auth");
  mark(a3.uuid, std::nullopt, std::nullopt, "auth");
  mark(w1.uuid, std::nullopt, "names src/gone.rs, which is gone", "auth");
  // A row of marks that are all null acts like no row at all: o1 has one, o2 has none, and both
  // hang directly from the project node.
  mark(o1.uuid, std::nullopt, std::nullopt, std::nullopt);
  // d1 has its own project and agent, "dupes" and "gemini". Neither appears in the totals, which
  // shows that a duplicate is dropped before anything is counted.
  mark(d1.uuid, a1.uuid, std::nullopt, "auth");
  use(a1.uuid, 3);
  use(a2.uuid, 1);
  use(d1.uuid, 5);    // a duplicate's uses are left out
  use("deleted", 2);  // so are those of a learning that is gone

  const Json s = summary();
  const Json& t = s.at("totals");
  // Seven episodes were added, less the duplicate. The broken row isn't counted.
  EXPECT_EQ(t.at("learnings"), 6);
  EXPECT_EQ(t.at("duplicates"), 1);
  // The parentheses around Json{...} are needed: the preprocessor doesn't see braces as grouping
  // and would split the macro's arguments at the commas.
  EXPECT_EQ(t.at("kinds"), (Json{{"decision", 1}, {"environment", 2}, {"failed", 1}, {"note", 1}, {"worked", 1}}));
  // An episode without an agent counts as "claude": all but a2 of the six that are left.
  EXPECT_EQ(t.at("agents"), (Json{{"claude", 5}, {"codex", 1}}));
  EXPECT_EQ(t.at("projects"), 3);  // app, web and the learnings without one
  EXPECT_EQ(t.at("team"), 1);
  EXPECT_EQ(t.at("from_team"), 2);  // "pulled" and "LOCAL"
  EXPECT_EQ(t.at("stale"), 1);
  EXPECT_EQ(t.at("topics"), 2);
  // 3 uses of a1 and 1 of a2. The 5 of the duplicate and the 2 of "deleted" would have made it 11.
  EXPECT_EQ(s.at("reuse").at("learning_uses"), 4);
  EXPECT_EQ(s.at("reuse").at("learnings_used"), 2);

  // Most used first, then newest; the duplicate is nowhere in the graph.
  const Json& g = s.at("graph");
  // u1 has three uses and u2 one; the unused rest follow by date, from u6 (May 15) to u3 (May 12).
  // A project node comes just before its first learning and a topic node just after it, so u3 adds
  // no node but its own.
  EXPECT_THAT(ids_of(g.at("nodes")),
              ElementsAre("project:app", "learning:u1", "topic:app:auth", "learning:u2", "project:other", "learning:u6",
                          "learning:u5", "project:web", "learning:u4", "topic:web:auth", "learning:u3"));
  using P = std::pair<std::string, std::string>;
  // A learning with a topic points to the topic, one without points to its project. The edge from
  // topic to project is written once, after the first learning that brings the topic in.
  EXPECT_THAT(pairs_of(g.at("edges")),
              ElementsAre(P{"learning:u1", "topic:app:auth"}, P{"topic:app:auth", "project:app"},
                          P{"learning:u2", "topic:app:auth"}, P{"learning:u6", "project:other"},
                          P{"learning:u5", "project:other"}, P{"learning:u4", "topic:web:auth"},
                          P{"topic:web:auth", "project:web"}, P{"learning:u3", "topic:app:auth"}));

  // The label has its white space folded into single blanks, while the text keeps the line break
  // and the double blank.
  EXPECT_EQ(*node(s, "learning:u2"), (Json{{"agent", "codex"},
                                           {"author", "dana"},
                                           {"created_at", "2025-05-11T00:00:00Z"},
                                           {"from_team", false},
                                           {"id", "learning:u2"},
                                           {"instead", "use server time"},
                                           {"kind", "failed"},
                                           {"label", "Session cookies expire early"},
                                           {"project", "app"},
                                           {"stale", nullptr},
                                           {"team", false},
                                           {"text", "Session cookies\nexpire  early"},
                                           {"topic", "auth"},
                                           {"type", "learning"},
                                           {"uses", 1},
                                           {"why", "clock skew"}}));
  const Json& n3 = *node(s, "learning:u3");
  EXPECT_EQ(n3.at("from_team"), true);
  EXPECT_EQ(n3.at("team"), true);
  EXPECT_EQ(n3.at("agent"), "claude");
  EXPECT_EQ(n3.at("why"), nullptr);
  EXPECT_EQ(node(s, "learning:u4")->at("stale"), "names src/gone.rs, which is gone");
  EXPECT_EQ(node(s, "learning:u5")->at("topic"), nullptr);
  EXPECT_EQ(node(s, "learning:u6")->at("from_team"), true);
  EXPECT_EQ(*node(s, "topic:web:auth"),
            (Json{{"id", "topic:web:auth"}, {"label", "auth"}, {"project", "web"}, {"type", "topic"}}));
  // Learnings without a project are gathered under a node named "other".
  EXPECT_EQ(*node(s, "project:other"), (Json{{"id", "project:other"}, {"label", "other"}, {"type", "project"}}));

  // Only learnings with at least one use are listed, so two entries come out of six learnings. The
  // text is the stored one, not the folded label.
  EXPECT_EQ(s.at("top"),
            (Json::array({{{"kind", "worked"}, {"text", "Login needs the CSRF token"}, {"uses", 3}},
                          {{"kind", "failed"}, {"text", "Session cookies\nexpire  early"}, {"uses", 1}}})));
}

TEST_F(Knowledge, BuildingItChangesNothingStored) {
  // The data touches marks, uses, grades, research and the counter in meta, so that the sections
  // have something to read while the test watches for writes.
  const Episode a = add("User guidance: keep commits small", {.project = "app"});
  const Episode p = add("Run the tests with make check", {.kind = Kind::procedure, .project = "app"});
  mark(a.uuid, std::nullopt, "old", "commits");
  use(a.uuid, 2);
  grade(id_of(a), Grade::wrong, "2025-06-01T00:00:00Z");
  add_research("How do I pin pnpm?", "2025-05-01T00:00:00Z");
  ledger.set_meta("shares_refused", "3");

  // Reads every row of the tables listed, so a change that leaves the number of rows the same is
  // noticed too.
  auto dump = [&] {
    std::vector<std::string> rows;
    using tr_core::db::Sql;
    for (const Sql sql : {Sql("SELECT * FROM episodes"), Sql("SELECT * FROM episode_meta"),
                          Sql("SELECT * FROM episode_uses"), Sql("SELECT * FROM events"), Sql("SELECT * FROM meta"),
                          Sql("SELECT * FROM learning_vecs"), Sql("SELECT * FROM vectors")}) {
      auto st = tr_core::db::prepare(ledger.db(), sql);
      while (st.executeStep()) {
        // Each row starts with its query text, so equal values from two tables can't be taken for
        // each other.
        std::string row = sql.text();
        for (int i = 0; i < st.getColumnCount(); ++i) row += "|" + st.getColumn(i).getString();
        rows.push_back(row);
      }
    }
    return rows;
  };
  const auto before = dump();
  // Taken after the first dump and compared before the second, so that only summary() lies between
  // the two readings.
  const int changes = ledger.db().getTotalChanges();
  const Json s = summary();
  // The research record isn't among the learnings; it is counted on its own under reuse.
  EXPECT_EQ(s.at("totals").at("learnings"), 2);
  EXPECT_EQ(s.at("reuse").at("research"), 1);
  EXPECT_EQ(ledger.db().getTotalChanges(), changes);
  EXPECT_EQ(dump(), before);
}

TEST_F(Knowledge, GrowthCountsWeeksInUtc) {
  // The earliest, twelve weeks before this week's Monday: in every total, in no "added".
  add("twelve weeks back", {.created_at = "2025-03-10T08:00:00.5Z"});
  // Monday 01:00 at +02:00 is Sunday in UTC: the week before the first row.
  add("sunday in utc", {.created_at = "2025-03-17T01:00:00+02:00"});
  // A week starts on Monday at 00:00 inclusive, so this one is the single "added" of the first
  // row.
  add("first week", {.created_at = "2025-03-17T00:00:00Z"});
  // One second before this week begins, so it falls in the row of 2025-05-26.
  add("last sunday", {.created_at = "2025-06-01T23:59:59Z"});
  add("this monday", {.created_at = "2025-06-02T00:00:00Z"});
  // A lower-case "z" is read as UTC, just like "Z".
  add("this monday too", {.created_at = "2025-06-02T10:00:00z"});
  // Later than the last row's week: counted in the learnings but in no growth row.
  add("next week", {.created_at = "2025-06-09T00:00:00Z"});
  // A time that can't be parsed doesn't cost the learning its place in the totals. It is left out
  // of the growth and of "since".
  add("no time", {.created_at = "yesterday"});

  const Json s = summary();
  EXPECT_EQ(s.at("totals").at("learnings"), 8);
  // The earliest time that could be read, written again in UTC with milliseconds and a numeric
  // offset, not copied as stored.
  EXPECT_EQ(s.at("since"), "2025-03-10T08:00:00.500+00:00");
  const Json& rows = s.at("growth");
  ASSERT_EQ(rows.size(), 12u);
  std::vector<int> added, total;
  for (const auto& r : rows) {
    added.push_back(r.at("added").get<int>());
    total.push_back(r.at("total").get<int>());
  }
  EXPECT_THAT(added, ElementsAre(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2));
  // The first row starts from the two learnings before it and adds one: 2 + 1 = 3. The last two
  // rows add 1 and 2, which gives 6. The two missing from the 8 are the one of next week and the
  // one without a readable time.
  EXPECT_THAT(total, ElementsAre(3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 6));
  EXPECT_EQ(rows.front().at("week"), "2025-03-17");
  EXPECT_EQ(rows.back().at("week"), "2025-06-02");
  EXPECT_EQ(rows.back().dump(), R"({"added":2,"total":6,"week":"2025-06-02"})");
}

TEST(KnowledgeGrowth, WeeklyRows) {
  using std::chrono::sys_days;
  const sys_days monday = sys_days{std::chrono::year{2024} / 12 / 30};
  const std::vector<knowledge::Time> times = {
      sys_days{std::chrono::year{2025} / 1 / 5} + 23h + 59min,  // Sunday: the week of 2024-12-30
      sys_days{std::chrono::year{2025} / 1 / 6},                // the next Monday at 00:00
      sys_days{std::chrono::year{2024} / 12 / 29} + 1h,         // the Sunday before: no row
  };
  // The running total is passed by reference: it brings in what came before the first row and is
  // left at the last row's total, so a later call can carry on from it.
  std::uint64_t total = 10;
  // An empty range of weeks gives no rows and must leave the total alone, even though there are
  // times to count.
  EXPECT_THAT(knowledge::weekly_growth(monday, 2, 2, times, total), IsEmpty());
  EXPECT_EQ(total, 10u);
  // The numbers are week offsets from monday, the end not included: 0, 1 and 2. The total goes 10,
  // 11, 12, 12. The time before monday isn't added, since the caller's starting total stands for
  // everything earlier.
  const auto rows = knowledge::weekly_growth(monday, 0, 3, times, total);
  EXPECT_THAT(rows, ElementsAre(Json{{"added", 1}, {"total", 11}, {"week", "2024-12-30"}},
                                Json{{"added", 1}, {"total", 12}, {"week", "2025-01-06"}},
                                Json{{"added", 0}, {"total", 12}, {"week", "2025-01-13"}}));
  EXPECT_EQ(total, 12u);
  // The first of January 2025 is a Wednesday, so its week begins in the year before.
  EXPECT_EQ(knowledge::monday_of(sys_days{std::chrono::year{2025} / 1 / 1}), monday);
}

TEST(KnowledgeLabel, WhiteSpaceAndLength) {
  // Two bytes in UTF-8 but one character. The string of 81 is 162 bytes long and must be cut after
  // 80 characters, never in the middle of one.
  const std::string e_acute = "\xC3\xA9";
  std::string eighty_one_e;
  for (int i = 0; i < 81; ++i) eighty_one_e += e_acute;
  std::string eighty_e;
  for (int i = 0; i < 80; ++i) eighty_e += e_acute;
  // 80 characters pass unchanged; from 81 on, 80 are kept and an ellipsis is added. Folding comes
  // before counting: 40 a's, three blanks and 40 b's become 81 characters, so 39 b's are left. The
  // no-break and the ideographic space count as white space as well.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(81, 'x'), std::string(80, 'x') + "\u2026"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {"two\n\n  words", "two words"},
      {"  \tpadded\u3000and\u00A0spaced \n", "padded and spaced"},
      {eighty_one_e, eighty_e + "\u2026"},
      {std::string(40, 'a') + "   " + std::string(40, 'b'),
       std::string(40, 'a') + " " + std::string(39, 'b') + "\u2026"},
      {" \n ", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(knowledge::label(text), want) << text;
}

TEST_F(Knowledge, GraphKeepsTheThreeHundredMostUsed) {
  // 301 learnings, none used; the oldest sorts last and drops out of the graph.
  for (int i = 0; i < 301; ++i) {
    // A distinct second for each learning, so that the order by age has no ties: the last one, i =
    // 300, gets 00:05:00.
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02dZ", i / 60, i % 60);
    add("learning " + std::to_string(i), {.project = "p", .created_at = at});
  }
  const Json s = summary();
  // The limit applies to the graph only; the totals still count all 301.
  EXPECT_EQ(s.at("totals").at("learnings"), 301);
  const auto ids = ids_of(s.at("graph").at("nodes"));
  EXPECT_EQ(ids.size(), 301u);  // one project node and 300 learnings
  // Index 0 is the project node, so the newest learning comes at index 1.
  EXPECT_EQ(ids.at(1), "learning:u301");
  EXPECT_EQ(ids.back(), "learning:u2");
  EXPECT_EQ(node(s, "learning:u1"), nullptr);
  // The top list needs at least one use, so it is empty however many learnings there are.
  EXPECT_THAT(s.at("top"), IsEmpty());
}

TEST_F(Knowledge, TopTakesFiveUsedNewestFirstOnTies) {
  const Episode old2 = add("old, used twice", {.created_at = "2025-01-01T00:00:00Z"});
  const Episode new2 = add("new, used twice", {.created_at = "2025-02-01T00:00:00Z"});
  const Episode once = add("used once", {.created_at = "2025-03-01T00:00:00Z"});
  add("never used", {.created_at = "2025-04-01T00:00:00Z"});
  use(old2.uuid, 2);
  use(new2.uuid, 2);
  use(once.uuid, 1);
  // Three more with one use each and the same date. With the three above that makes six used
  // learnings for five places, so "more 2" drops out. Equal uses and equal times keep the order in
  // which they were added.
  for (int i = 0; i < 3; ++i) use(add("more " + std::to_string(i), {.created_at = "2024-01-01T00:00:00Z"}).uuid, 1);

  std::vector<std::string> texts;
  const Json s = summary();
  for (const auto& t : s.at("top")) texts.push_back(t.at("text").get<std::string>());
  EXPECT_THAT(texts, ElementsAre("new, used twice", "old, used twice", "used once", "more 0", "more 1"));
}

TEST_F(Knowledge, ResearchNodesAndFigures) {
  const std::string plain = add_research("How do I pin pnpm?", "2025-05-01T00:00:00Z");
  const std::string fetched =
      add_research("Which Node version does Vite 6 need?", "2025-05-03T00:00:00Z", "2025-05-20T00:00:00Z", "web");
  const std::string gone = add_research("Is left-pad still published?", "2025-05-02T00:00:00Z");
  // A retired record disappears from the count of research and from the graph, which leaves two of
  // the three.
  learnlog::append_at(ledger, "2025-05-04T00:00:00Z", learnlog::Scope::project, learnlog::Retired{gone, "old"});
  add("A learning without a project");
  // Each kind of use goes into its own figure where there is one: the offer into research_offers,
  // the skip into searches_skipped. All three count towards the node's uses.
  research::record_use(ledger, fetched, "s2", "vite node", "offer");
  research::record_use(ledger, fetched, "s3", "vite node", "skip");
  research::record_use(ledger, fetched, "s4", "vite node", "answer");
  // Before the correct grades, so three of them end the list.
  grade(fetched, Grade::partial, "2025-05-20T12:00:00Z", "looked up again after it was stopped");
  for (const char* at : {"2025-05-21T00:00:00Z", "2025-05-22T00:00:00Z", "2025-05-23T00:00:00Z"})
    grade(fetched, Grade::correct, at);

  const Json s = summary();
  EXPECT_EQ(s.at("reuse").at("research"), 2);
  EXPECT_EQ(s.at("reuse").at("research_offers"), 1);
  EXPECT_EQ(s.at("reuse").at("searches_skipped"), 1);
  EXPECT_EQ(s.at("reuse").at("searched_again"), 1);
  // Newest record first, after the learnings; the project node is shared.
  EXPECT_THAT(ids_of(s.at("graph").at("nodes")),
              ElementsAre("project:other", "learning:u4", "project:web", "research:" + fetched, "research:" + plain));
  // created_at shows the time of the fetch, May 20, and not that of the record, May 3. The three
  // correct grades at the end of the list lift it to level 2.
  EXPECT_EQ(*node(s, "research:" + fetched), (Json{{"created_at", "2025-05-20T00:00:00Z"},
                                                   {"id", "research:" + fetched},
                                                   {"label", "Which Node version does Vite 6 need?"},
                                                   {"level", 2},
                                                   {"project", "web"},
                                                   {"sources", {"https://example.org/a", "https://example.org/b"}},
                                                   {"text", "Which Node version does Vite 6 need?"},
                                                   {"type", "research"},
                                                   {"uses", 3}}));
  const Json& p = *node(s, "research:" + plain);
  // Never fetched, so the node falls back to the record's own time. Without grades it stands at
  // level 1.
  EXPECT_EQ(p.at("created_at"), "2025-05-01T00:00:00Z");
  EXPECT_EQ(p.at("level"), 1);
  EXPECT_EQ(p.at("uses"), 0);
  EXPECT_EQ(p.at("project"), "other");
  using Pr = std::pair<std::string, std::string>;
  EXPECT_THAT(pairs_of(s.at("graph").at("edges")),
              ElementsAre(Pr{"learning:u4", "project:other"}, Pr{"research:" + fetched, "project:web"},
                          Pr{"research:" + plain, "project:other"}));
  // The position in the array is the level: plain counts at 1, fetched at 2, and the retired
  // record nowhere.
  EXPECT_EQ(s.at("trust").at("research"), (Json{0, 1, 1, 0}));
}

TEST_F(Knowledge, TrustGradesAndCorrections) {
  const Episode fresh = add("no grades yet");
  const Episode proven = add("proven three times");
  const Episode trusted = add("proven six times");
  // The long reason pushes the full text past 160 bytes, so that the cut in the corrections can be
  // seen.
  const Episode wronged = add("graded wrong last", {.kind = Kind::failed, .why = std::string(200, 'w')});
  const Episode retired = add("retired, once wrong");
  // Stored without a learned event: no state at all.
  Episode stateless = Episode::make("dana", Space::private_, Kind::note, std::nullopt, "User guidance: no state");
  stateless.uuid = "stateless";
  tr_core::db::exec(ledger.db(),
                    "INSERT INTO episodes (uuid, space, author, created_at, json, origin) VALUES (?1, 'private', "
                    "'dana', ?2, ?3, 'local')",
                    stateless.uuid, stateless.created_at, stateless.to_json());
  for (int i = 0; i < 3; ++i) grade(id_of(proven), Grade::correct, "2025-04-0" + std::to_string(i + 1) + "T00:00:00Z");
  // Three correct grades in a row give level 2 and six give level 3.
  for (int i = 0; i < 6; ++i) grade(id_of(trusted), Grade::correct, "2025-04-0" + std::to_string(i + 1) + "T00:00:00Z");
  // Appended last but dated before the six correct grades, so by date it comes first and doesn't
  // interrupt them.
  grade(id_of(trusted), Grade::partial, "2025-03-01T00:00:00Z");
  grade(id_of(wronged), Grade::correct, "2025-04-01T00:00:00Z");
  // The wrong grade follows a correct one and takes the learning down to level 0.
  grade(id_of(wronged), Grade::wrong, "2025-05-01T00:00:00Z", "the test it names failed");
  grade(id_of(retired), Grade::wrong, "2025-05-02T00:00:00Z", "user said no");
  // Retiring takes the learning out of the trust counts, but its wrong grade still appears in the
  // grades and in the corrections.
  learnlog::append_at(ledger, "2025-05-03T00:00:00Z", learnlog::Scope::private_,
                      learnlog::Retired{id_of(retired), "old"});
  const std::string r = add_research("What port does the dev server use?", "2025-05-01T00:00:00Z");
  grade(r, Grade::wrong, "2025-05-02T00:00:00Z", "port moved");

  const Json s = summary();
  EXPECT_EQ(s.at("trust").at("learnings"), (Json{1, 1, 1, 1}));  // wronged, fresh, proven, trusted
  EXPECT_EQ(s.at("trust").at("research"), (Json{1, 0, 0, 0}));
  // Correct is 3 for proven, 6 for trusted and 1 for wronged. Wrong is one each for wronged,
  // retired and the research record.
  EXPECT_EQ(s.at("grades"), (Json{{"correct", 10}, {"partial", 1}, {"wrong", 3}}));
  const Json& c = s.at("corrections");
  ASSERT_EQ(c.size(), 3u);
  // Equal times keep the log's learning-id order.
  const bool retired_first = id_of(retired) < r;
  EXPECT_EQ(c[0].at("signal"), retired_first ? "user said no" : "port moved");
  EXPECT_EQ(c[1].at("signal"), retired_first ? "port moved" : "user said no");
  // The text is the first 160 bytes of the full text, which includes the reason, and not of the
  // bare learning.
  EXPECT_EQ(c[2], (Json{{"at", "2025-05-01T00:00:00Z"},
                        {"kind", "failed"},
                        {"level", 0},
                        {"signal", "the test it names failed"},
                        {"text", wronged.full_text().substr(0, 160)}}));
  // Makes sure the check above means something: if the cut text equalled the bare one, it couldn't
  // tell which of the two was used.
  EXPECT_NE(wronged.full_text().substr(0, 160), wronged.text);
  // Finds the research correction by its signal, because its place depends on how the two learning
  // ids compare.
  for (const auto& item : c) {
    if (item.at("signal") != "port moved") continue;
    EXPECT_EQ(item, (Json{{"at", "2025-05-02T00:00:00Z"},
                          {"kind", "research"},
                          {"level", 0},
                          {"signal", "port moved"},
                          {"text", "What port does the dev server use?"}}));
  }
  // The learning without a state shows level 1 in its guidance item.
  EXPECT_EQ(s.at("guidance").at("items").at(0).at("level"), 1);

  // Called on its own, the step folds the log itself and gives the same sections.
  const auto q = knowledge::quality_sections(ledger, ledger.all(), {}, kNow);
  EXPECT_EQ(q.trust, s.at("trust"));
  EXPECT_EQ(q.grades, s.at("grades"));
  // The section is a C++ container here, so it is turned into JSON before the comparison.
  EXPECT_EQ(Json(q.corrections), s.at("corrections"));
}

TEST_F(Knowledge, CorrectionsKeepTheTwelveNewest) {
  const Episode e = add("often wrong");
  for (int i = 0; i < 13; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-05-%02dT00:00:00Z", i + 1);
    // Thirteen wrong grades on a single learning: corrections are listed per grade, not per
    // learning.
    grade(id_of(e), Grade::wrong, at, "wrong " + std::to_string(i + 1));
  }
  const Json s = summary();
  // The count covers all thirteen; only the list stops at twelve, and the oldest, "wrong 1", drops
  // out.
  EXPECT_EQ(s.at("grades").at("wrong"), 13);
  std::vector<std::string> signals;
  for (const auto& c : s.at("corrections")) signals.push_back(c.at("signal").get<std::string>());
  EXPECT_THAT(signals, ElementsAre("wrong 13", "wrong 12", "wrong 11", "wrong 10", "wrong 9", "wrong 8", "wrong 7",
                                   "wrong 6", "wrong 5", "wrong 4", "wrong 3", "wrong 2"));
}

TEST_F(Knowledge, GuidanceItemsAndConfirmation) {
  // Nothing follows the prefix, yet it counts as guidance with an empty text. This needs add() to
  // keep the trailing blank.
  const Episode exact = add("User guidance: ", {.created_at = "2025-05-01T00:00:00Z"});
  const Episode letter = add("User guidance: x");
  // The prefix is matched with its case and only at the start of the text, so neither this one nor
  // the next counts.
  add("user guidance: lower case is not guidance");
  add("Note: User guidance: not at the start");
  const Episode partial = add("User guidance: only partial");
  const Episode confirmed = add("User guidance: confirmed once");
  grade(id_of(partial), Grade::partial, "2025-05-01T00:00:00Z");
  grade(id_of(confirmed), Grade::correct, "2025-05-01T00:00:00Z");
  // One correct grade confirms guidance for good: after this later wrong grade it is at level 0
  // and still confirmed.
  grade(id_of(confirmed), Grade::wrong, "2025-05-02T00:00:00Z");
  use(confirmed.uuid, 4);
  // Four items above and these eight fill the twelve places of the list.
  for (int i = 0; i < 8; ++i) add("User guidance: filler " + std::to_string(i));
  const Episode thirteenth = add("User guidance: the thirteenth");
  grade(id_of(thirteenth), Grade::correct, "2025-05-01T00:00:00Z");

  const Json g = summary().at("guidance");
  // The total and the confirmed count cover all thirteen, including the last one, which is
  // confirmed but has no place among the items.
  EXPECT_EQ(g.at("total"), 13);
  EXPECT_EQ(g.at("confirmed"), 2);
  const Json& items = g.at("items");
  ASSERT_EQ(items.size(), 12u);
  EXPECT_EQ(
      items[0],
      (Json{{"confirmed", false}, {"created_at", "2025-05-01T00:00:00Z"}, {"level", 1}, {"text", ""}, {"uses", 0}}));
  EXPECT_EQ(items[1].at("text"), "x");
  EXPECT_EQ(items[2].at("text"), "only partial");
  // A partial grade doesn't confirm.
  EXPECT_EQ(items[2].at("confirmed"), false);
  EXPECT_EQ(items[3], (Json{{"confirmed", true},
                            {"created_at", "2025-05-01T00:00:00Z"},
                            {"level", 0},
                            {"text", "confirmed once"},
                            {"uses", 4}}));
  EXPECT_EQ(items[11].at("text"), "filler 7");
}

TEST_F(Knowledge, ProceduresInFull) {
  tr_memory::procedure::Procedure p{
      "make the build pass", "npm test", "Cannot find module 'x'", {"npm ci", "npm test"}, "npm test"};
  // Built by hand because add() can't attach a procedure.
  Episode with = Episode::make("dana", Space::private_, Kind::procedure, "app", p.text());
  with.uuid = "with";
  with.created_at = "2025-05-01T00:00:00Z";
  with.procedure = p;
  ASSERT_TRUE(tr_memory::learnlog::insert(ledger, with, false));
  use(with.uuid, 2);
  grade(id_of(with), Grade::wrong, "2025-05-02T00:00:00Z");
  // Of the right kind but without a procedure in it, so it isn't listed. If it were, it would take
  // the place of "step 0" at index 1.
  add("A procedure learning that carries none", {.kind = Kind::procedure});
  // Together with the first that makes thirteen procedures for twelve places, so the list ends
  // with "step 10" and "step 11" is left out.
  for (int i = 0; i < 12; ++i) {
    Episode e = Episode::make("dana", Space::private_, Kind::procedure, std::nullopt, "step " + std::to_string(i));
    e.uuid = "p" + std::to_string(i);
    e.procedure = tr_memory::procedure::Procedure{"req", "fail", "err", {"a"}, std::nullopt};
    ASSERT_TRUE(tr_memory::learnlog::insert(ledger, e, false));
  }

  const Json procs = summary().at("procedures");
  ASSERT_EQ(procs.size(), 12u);
  EXPECT_EQ(procs[0], (Json{{"created_at", "2025-05-01T00:00:00Z"},
                            {"error", "Cannot find module 'x'"},
                            {"failed", "npm test"},
                            {"level", 0},
                            {"project", "app"},
                            {"request", "make the build pass"},
                            {"steps", {"npm ci", "npm test"}},
                            {"text", p.text()},
                            {"uses", 2},
                            {"verify", "npm test"}}));
  EXPECT_EQ(procs[1].at("text"), "step 0");
  // Optional values that aren't set are written as null, so the keys are there in every entry.
  EXPECT_EQ(procs[1].at("verify"), nullptr);
  EXPECT_EQ(procs[1].at("project"), nullptr);
  EXPECT_EQ(procs[1].at("level"), 1);
  EXPECT_EQ(procs[11].at("text"), "step 10");
}

TEST_F(Knowledge, RefusedSharesReadTheStoredCounter) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 0},
      {"7", 7},
      {"+7", 7},
      {"-1", 0},
      {"7a", 0},
      {"", 0},
      {"+", 0},
      {"++7", 0},
      {" 7", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 0},
  };
  // The stored text must be a whole number from end to end, with at most one plus sign before it.
  // Anything else reads as 0, and so does a number one above the largest 64-bit value: it isn't
  // capped or wrapped.
  for (const auto& [stored, want] : cases) {
    // A missing row and an empty string are separate cases, so nullopt deletes the row that an
    // earlier case may have left.
    if (stored)
      ledger.set_meta("shares_refused", *stored);
    else
      tr_core::db::exec(ledger.db(), "DELETE FROM meta WHERE k = 'shares_refused'");
    const Json s = summary();
    EXPECT_EQ(s.at("shares_refused").get<std::uint64_t>(), want) << stored.value_or("(none)");
    // The counter comes from meta alone, so it is the same when no episodes are passed in.
    EXPECT_EQ(knowledge::quality_sections(ledger, {}, {}, kNow).shares_refused, want);
  }
}

TEST_F(Knowledge, AStatementThatFailsFailsTheWhole) {
  add("one learning");
  // Takes away a table the summary reads. The error must reach the caller and name the table; a
  // summary with zeros for the uses would hide the failure.
  tr_core::db::exec(ledger.db(), "DROP TABLE episode_uses");
  EXPECT_THAT(tr_test::error_of([&] { summary(); }), testing::HasSubstr("episode_uses"));
}

class KnowledgeAfterUpkeep : public Knowledge {
 protected:
  // Runs once before the first test of this suite, so the test model is in place before any upkeep
  // starts.
  static void SetUpTestSuite() { tr_test::use_test_model(); }
  // Points to the same folder as the fixture's ledger. summary_after_upkeep() gets only these
  // settings, and this is how it finds the episodes that add() stored.
  tr_memory::config::Config settings = tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / "env", {});
};

TEST_F(KnowledgeAfterUpkeep, RunsTheUpkeepFirst) {
  add("Pin pnpm with corepack in CI", {.created_at = "2025-05-01T00:00:00Z"});
  // The same text a day later. The test marks nothing itself, so the duplicate counted below can
  // only come from the upkeep.
  add("Pin pnpm with corepack in CI", {.created_at = "2025-05-02T00:00:00Z"});
  const Json s = knowledge::summary_after_upkeep(settings);
  EXPECT_EQ(s.at("totals").at("duplicates"), 1);
  EXPECT_EQ(s.at("totals").at("learnings"), 1);
  // An upkeep that succeeds leaves no message in the log.
  EXPECT_THAT(tr_test::memory_log_messages(dir / "memory"), IsEmpty());
}

TEST_F(KnowledgeAfterUpkeep, AFailedUpkeepIsLoggedAndTheSummaryStillRuns) {
  const Episode a = add("kept");
  // Written before the upkeep runs. It has to survive the failed one and still be counted in the
  // summary.
  mark(a.uuid, std::nullopt, "stale before", std::nullopt);
  // Makes any delete from episode_meta fail with a known text. A trigger is stored in the database
  // file, so it also holds for a connection opened later.
  tr_core::db::exec(ledger.db(),
                    "CREATE TRIGGER marks_frozen BEFORE DELETE ON episode_meta BEGIN SELECT RAISE(ABORT, 'marks are "
                    "frozen'); END");
  const Json s = knowledge::summary_after_upkeep(settings);
  EXPECT_EQ(s.at("totals").at("stale"), 1);
  const auto log = tr_test::memory_log_messages(dir / "memory");
  // Fatal on purpose: the checks below read log[0], which must exist.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], testing::StartsWith("knowledge: upkeep: "));
  EXPECT_THAT(log[0], testing::HasSubstr("marks are frozen"));
}

}  // namespace
