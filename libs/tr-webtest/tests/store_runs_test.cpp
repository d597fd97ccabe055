// The test runs kept in the store's file.
#include "store_fixture.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_webtest/test_run.hpp"

using namespace store_test;
using namespace tr_core;
using tr_webtest::TestRun;

namespace {

// Builds runs with fixed contents and looks at them both through the store's functions and through
// plain SQL, so that the stored text is tested as well as the round trip.
class RunsTest : public StoreTest {
 protected:
  TestRun run(std::string id, const char* created) {
    TestRun r;
    r.id = std::move(id);
    r.url = "http://127.0.0.1:8080/";
    r.verify = "the page loads";
    r.name = "Loads";
    r.status = "pass";
    r.outcome.passed = true;
    r.outcome.final_url = "http://127.0.0.1:8080/home";
    r.outcome.title = "Home";
    r.episode_id = episode_id();
    // The result is used without a check, so the text passed in must be a time that parse_store
    // can read.
    r.created_at = *tr_core::time::parse_store(created);
    return r;
  }
  // Inserts the episode on first use and returns the same id afterwards, so all runs of one test
  // share it. The placeholder 'x' as its time does no harm as long as no test reads that episode
  // back.
  std::int64_t episode_id() {
    if (!episode_) {
      sql(db(), "INSERT INTO episodes (kind, outcome, summary, created_at) VALUES ('web_test', 'pass', 's', 'x')");
      episode_ = std::stoll(value(db(), "SELECT MAX(id) FROM episodes"));
    }
    return *episode_;
  }
  std::optional<std::int64_t> episode_;
};

}  // namespace

// Covers a run with its optional parts filled, one without them, and then writes that are refused
// or carry an unknown task.
TEST_F(RunsTest, RecordAndReadBack) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  auto full = run("run222", "2025-03-04 05:06:07.250+00:00");
  full.side_path = home_.path() / "tests" / "loads.side";
  full.task_id = t.id;
  tr_webtest::runner::StepResult step;
  step.index = 1;
  step.command = "open";
  step.target = "/";
  step.ok = false;
  step.error = "timed out";
  step.ms = 25;
  full.outcome.steps = {step};
  full.outcome.console_errors = {"TypeError"};
  full.outcome.screenshots = {home_.path() / "shot.png"};
  full.outcome.log = {"line"};
  full.visual = tr_webtest::VisualVerdict{"pass", {}};
  tr_webtest::record_run(store(), full);
  EXPECT_EQ(tr_webtest::stored_run(store(), "run222"), full);
  auto stored = rows(db(), "SELECT outcome, visual, created_at FROM test_runs");
  ASSERT_EQ(stored.size(), 1u);
  // The stored outcome keeps its keys in a fixed order with "steps" first, unlike the alphabetical
  // output of the actions. Searching at position 0 and expecting 0 makes this a test of how the
  // row starts.
  EXPECT_EQ(
      stored[0].rfind(
          R"({"steps":[{"index":1,"command":"open","target":"/","value":"","ok":false,"error":"timed out","ms":25}],"passed":true,)",
          0),
      0u);
  // The helper joins columns with "|", so this text spans the end of the outcome, the verdict and
  // the time. The empty issue list is written as [] and the milliseconds are kept.
  EXPECT_NE(stored[0].find(R"(|{"verdict":"pass","issues":[]}|2025-03-04 05:06:07.250+00:00)"), std::string::npos);

  auto bare = run("run333", "2025-03-04 05:06:08+00:00");
  tr_webtest::record_run(store(), bare);
  auto back = tr_webtest::stored_run(store(), "run333");
  EXPECT_EQ(back.side_path, std::nullopt);
  EXPECT_EQ(back.task_id, std::nullopt);
  EXPECT_EQ(back.visual, std::nullopt);
  // Reading back can't tell which form was stored, so the SQL shows that absent values are NULL
  // and not empty text.
  EXPECT_EQ(value(db(),
                  "SELECT COALESCE(side_path, 'NULL') || COALESCE(task_id, 'NULL') || COALESCE(visual, 'NULL') "
                  "FROM test_runs WHERE id = 'run333'"),
            "NULLNULLNULL");

  EXPECT_EQ(store_test::error_of([&] { tr_webtest::record_run(store(), bare); }),
            "UNIQUE constraint failed: test_runs.id");
  // The refused duplicate must leave the first row as it was.
  EXPECT_EQ(tr_webtest::stored_run(store(), "run333"), back);
  EXPECT_EQ(store_test::error_of([&] { tr_webtest::stored_run(store(), "nosuch"); }), "no test run with id nosuch");
  auto bad_status = run("run444", "2025-03-04 05:06:08+00:00");
  bad_status.status = "maybe";
  EXPECT_FALSE(store_test::error_of([&] { tr_webtest::record_run(store(), bad_status); }).empty());
  // A run linked to a task id that names no task keeps that id.
  auto unknown_task = run("run555", "2025-03-04 05:06:08+00:00");
  unknown_task.task_id = "nosuch";
  tr_webtest::record_run(store(), unknown_task);
  EXPECT_EQ(tr_webtest::stored_run(store(), "run555").task_id, "nosuch");
  // The three rows are run222, run333 and run555; the duplicate and the run with status "maybe"
  // added none.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM test_runs"), "3");
}

TEST_F(RunsTest, LatestFirst) {
  // The runs are recorded out of time order, mid222 last, so that the listing can't pass by
  // following insertion alone.
  for (auto [id, at] : std::vector<std::pair<const char*, const char*>>{{"old222", "2025-01-01 00:00:00+00:00"},
                                                                        {"same22", "2025-02-01 00:00:00+00:00"},
                                                                        {"same33", "2025-02-01 00:00:00+00:00"},
                                                                        {"mid222", "2025-01-15 00:00:00+00:00"}})
    tr_webtest::record_run(store(), run(id, at));
  auto ids = [](const std::vector<TestRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  // The two runs of the same time come with same33 first, the one recorded later. The limit of 3
  // then cuts off old222, the oldest.
  EXPECT_EQ(ids(tr_webtest::stored_runs(store(), 3)), (std::vector<std::string>{"same33", "same22", "mid222"}));
  // A negative limit means no limit, and 0 means no rows.
  EXPECT_EQ(tr_webtest::stored_runs(store(), -1).size(), 4u);
  EXPECT_TRUE(tr_webtest::stored_runs(store(), 0).empty());
}

TEST_F(RunsTest, UnreadableRowsFailTheRead) {
  tr_webtest::record_run(store(), run("run222", "2025-01-01 00:00:00+00:00"));
  tr_webtest::record_run(store(), run("run333", "2025-01-02 00:00:00+00:00"));
  auto* h = db();
  // Empty text is not NULL, so it is parsed as a verdict and fails. The 8 in the error is the
  // column's place in TEST_RUN_COLUMNS counted from 0, so reordering those columns changes these
  // messages.
  sql(h, "UPDATE test_runs SET visual = '' WHERE id = 'run222'");
  EXPECT_EQ(store_test::error_of([&] {
              tr_webtest::stored_run(store(), "run222");
            }).rfind("Conversion error from type Text at index: 8, ", 0),
            0u);
  // One unreadable row fails the whole listing instead of being left out.
  EXPECT_EQ(store_test::error_of([&] {
              tr_webtest::stored_runs(store(), 10);
            }).rfind("Conversion error from type Text at index: 8, ", 0),
            0u);
  // The limit of 1 stops at the newer run333, so the damaged row is never read.
  EXPECT_EQ(tr_webtest::stored_runs(store(), 1).size(), 1u);
  // The verdict is repaired in the same statement, so that the error can only come from the
  // outcome, column 7.
  sql(h, "UPDATE test_runs SET visual = NULL, outcome = '{\"passed\":true}' WHERE id = 'run222'");
  EXPECT_EQ(store_test::error_of([&] {
              tr_webtest::stored_run(store(), "run222");
            }).rfind("Conversion error from type Text at index: 7, missing field `steps`", 0),
            0u);
  // A copy of the good outcome makes the row readable again before the next damage.
  sql(h, "UPDATE test_runs SET outcome = (SELECT outcome FROM test_runs WHERE id = 'run333') WHERE id = 'run222'");
  // Deleting the episodes leaves the runs in place with a NULL episode id, which the reader
  // doesn't accept.
  sql(h, "DELETE FROM episodes");
  EXPECT_EQ(store_test::error_of([&] { tr_webtest::stored_run(store(), "run222"); }),
            "Invalid column type Null at index: 9, name: episode_id");
}

// A file of versions 3 to 7 has the runs' table with a key on tasks: it is made again without it, its rows and row
// ids kept.
TEST_F(RunsTest, AnOlderFileKeepsItsRunsWithoutTheKeyOnTasks) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  const auto episode = episode_id();
  auto* h = db();
  // The table is put back in its older form, where task_id is a foreign key, together with its
  // index.
  sql(h, R"sql(
DROP TABLE test_runs;
CREATE TABLE test_runs (id TEXT PRIMARY KEY, url TEXT NOT NULL, verify TEXT NOT NULL, name TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pass','fail')), side_path TEXT,
  task_id TEXT REFERENCES tasks(id) ON DELETE SET NULL, outcome TEXT NOT NULL, visual TEXT,
  episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL, created_at TEXT NOT NULL);
CREATE INDEX test_runs_created ON test_runs(created_at);
)sql");
  sql(h, "INSERT INTO test_runs VALUES ('r2222a', 'http://127.0.0.1/', 'loads', 'Loads', 'pass', NULL, '" + t.id +
             "', '{\"steps\":[],\"passed\":true,\"console_errors\":[],\"network_failures\":[],\"screenshots\":[],"
             "\"final_url\":\"u\",\"title\":\"t\",\"log\":[]}', NULL, " +
             std::to_string(episode) + ", '2024-01-02 03:04:08+00:00')");
  // The version number is what makes the next open treat the file as an old one. The store is then
  // closed, since the change is made on opening.
  sql(h, "PRAGMA user_version = 7");
  store_.reset();

  // The earlier handle belonged to the closed store, so it has to be fetched again.
  h = db();
  EXPECT_EQ(value(h, "PRAGMA user_version"), "8");
  auto back = tr_webtest::stored_run(store(), "r2222a");
  EXPECT_EQ(back.task_id, t.id);
  EXPECT_EQ(back.episode_id, episode);
  EXPECT_TRUE(back.outcome.passed);
  EXPECT_EQ(rows(h, "SELECT rowid || ' ' || id FROM test_runs"), std::vector<std::string>{"1 r2222a"});
  // Only the key on episodes may be left; the one on tasks is gone although the run kept its task
  // id.
  EXPECT_EQ(rows(h, "SELECT \"table\" || ' ' || \"from\" FROM pragma_foreign_key_list('test_runs')"),
            std::vector<std::string>{"episodes episode_id"});
  // SQLite also makes an index for the text primary key, whose sql is NULL, so the condition
  // leaves just the one created by name.
  EXPECT_EQ(
      rows(h, "SELECT name FROM sqlite_master WHERE tbl_name = 'test_runs' AND type = 'index' AND sql IS NOT NULL"),
      std::vector<std::string>{"test_runs_created"});
}

// Steps handed over once a store is open are refused rather than leave the open file without their tables.
TEST(RunsSchema, StepsHandedOverAfterTheFirstOpenAreRefused) {
  tr_test::TempDir home;
  // The store stays open in this variable, but the refusal depends on a first open having
  // happened, as the message says.
  auto s = tr_core::store::Store::open(home.path() / "tallowreach.db");
  EXPECT_EQ(store_test::error_of([] { tr_core::store::add_schema_steps(+[](tr_core::db::Schema&) {}); }),
            "the store's schema was fixed when the first store was opened");
}
