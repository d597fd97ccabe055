// Test runs, sync peers and the model-call log.
#include "store_fixture.hpp"
#include "tr_core/learn/episode.hpp"

using namespace store_test;
using namespace tr_core;
using webtest::TestRun;

namespace {

class RunsTest : public StoreTest {
 protected:
  // Builds a passing run with the optional fields unset, so a test adds only what it checks. The
  // time text must be one that parse_store accepts, because the result is dereferenced unchecked.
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
    r.created_at = *tr_core::time::parse_store(created);
    return r;
  }
  // Inserts one web_test episode on first use and returns its id from then on, so the runs of a
  // test share it. The created_at 'x' is no time; only the id of this row is used here.
  std::int64_t episode_id() {
    if (!episode_) {
      sql(db(), "INSERT INTO episodes (kind, outcome, summary, created_at) VALUES ('web_test', 'pass', 's', 'x')");
      episode_ = std::stoll(value(db(), "SELECT MAX(id) FROM episodes"));
    }
    return *episode_;
  }
  // Empty at the start of each test, since GoogleTest builds a new fixture object for every one.
  std::optional<std::int64_t> episode_;
};

}  // namespace

TEST_F(RunsTest, RecordAndReadBack) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  // Fills in every optional field, so the equality below covers the JSON columns, the paths and
  // the fraction of the time.
  auto full = run("run222", "2025-03-04 05:06:07.250+00:00");
  full.side_path = home_.path() / "tests" / "loads.side";
  full.task_id = t.id;
  webtest::runner::StepResult step;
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
  full.visual = webtest::VisualVerdict{"pass", {}};
  store().record_test_run(full);
  EXPECT_EQ(store().test_run("run222"), full);
  auto stored = rows(db(), "SELECT outcome, visual, created_at FROM test_runs");
  ASSERT_EQ(stored.size(), 1u);
  // rfind with position 0 finds a match only at the start, so a result of 0 means "begins with".
  // The check pins the order and names of the JSON fields, which a plain round trip would not
  // notice.
  EXPECT_EQ(
      stored[0].rfind(
          R"({"steps":[{"index":1,"command":"open","target":"/","value":"","ok":false,"error":"timed out","ms":25}],"passed":true,)",
          0),
      0u);
  // The columns of a row are joined with '|', so this text spans the end of outcome, all of visual
  // and the start of created_at.
  EXPECT_NE(stored[0].find(R"(|{"verdict":"pass","issues":[]}|2025-03-04 05:06:07.250+00:00)"), std::string::npos);

  auto bare = run("run333", "2025-03-04 05:06:08+00:00");
  store().record_test_run(bare);
  auto back = store().test_run("run333");
  EXPECT_EQ(back.side_path, std::nullopt);
  EXPECT_EQ(back.task_id, std::nullopt);
  EXPECT_EQ(back.visual, std::nullopt);
  // Looks at the columns directly: unset fields must be stored as NULL, not as empty text.
  // COALESCE is needed because joining NULL with || gives NULL.
  EXPECT_EQ(value(db(),
                  "SELECT COALESCE(side_path, 'NULL') || COALESCE(task_id, 'NULL') || COALESCE(visual, 'NULL') "
                  "FROM test_runs WHERE id = 'run333'"),
            "NULLNULLNULL");

  // Recording is a plain insert. A second run with the same id is refused, and the first stays as
  // it was.
  EXPECT_EQ(error_of([&] { store().record_test_run(bare); }), "UNIQUE constraint failed: test_runs.id");
  EXPECT_EQ(store().test_run("run333"), back);
  EXPECT_EQ(error_of([&] { store().test_run("nosuch"); }), "no test run with id nosuch");
  auto bad_status = run("run444", "2025-03-04 05:06:08+00:00");
  bad_status.status = "maybe";
  // The wording of this error is left open; it is enough that an unknown status is refused.
  EXPECT_FALSE(error_of([&] { store().record_test_run(bad_status); }).empty());
  // A run linked to a task id that names no task keeps that id.
  auto unknown_task = run("run555", "2025-03-04 05:06:08+00:00");
  unknown_task.task_id = "nosuch";
  store().record_test_run(unknown_task);
  EXPECT_EQ(store().test_run("run555").task_id, "nosuch");
  // The three are run222, run333 and run555; the two refused inserts added nothing.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM test_runs"), "3");
}

TEST_F(RunsTest, LatestFirst) {
  // The runs are inserted out of time order, and two share a time, so neither insertion order nor
  // time alone gives the expected listing.
  for (auto [id, at] : std::vector<std::pair<const char*, const char*>>{{"old222", "2025-01-01 00:00:00+00:00"},
                                                                        {"same22", "2025-02-01 00:00:00+00:00"},
                                                                        {"same33", "2025-02-01 00:00:00+00:00"},
                                                                        {"mid222", "2025-01-15 00:00:00+00:00"}})
    store().record_test_run(run(id, at));
  auto ids = [](const std::vector<TestRun>& runs) {
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.id);
    return out;
  };
  // Newest first, and on equal times the higher id first, so same33 comes before same22. The limit
  // of 3 cuts off old222.
  EXPECT_EQ(ids(store().test_runs(3)), (std::vector<std::string>{"same33", "same22", "mid222"}));
  // SQLite reads a negative LIMIT as no limit, while 0 returns no rows.
  EXPECT_EQ(store().test_runs(-1).size(), 4u);
  EXPECT_TRUE(store().test_runs(0).empty());
}

TEST_F(RunsTest, UnreadableRowsFailTheRead) {
  store().record_test_run(run("run222", "2025-01-01 00:00:00+00:00"));
  store().record_test_run(run("run333", "2025-01-02 00:00:00+00:00"));
  auto* h = db();
  // Empty text is neither NULL, which would mean no verdict, nor valid JSON, so the read has to
  // fail.
  sql(h, "UPDATE test_runs SET visual = '' WHERE id = 'run222'");
  EXPECT_EQ(error_of([&] { store().test_run("run222"); }).rfind("Conversion error from type Text at index: 8, ", 0),
            0u);
  EXPECT_EQ(error_of([&] { store().test_runs(10); }).rfind("Conversion error from type Text at index: 8, ", 0), 0u);
  // With a limit of 1 only the newer run333 is read, so the damaged older row does no harm.
  EXPECT_EQ(store().test_runs(1).size(), 1u);
  // Clearing visual moves the failure to outcome at index 7, where the JSON is well formed but
  // lacks a required field.
  sql(h, "UPDATE test_runs SET visual = NULL, outcome = '{\"passed\":true}' WHERE id = 'run222'");
  EXPECT_EQ(error_of([&] {
              store().test_run("run222");
            }).rfind("Conversion error from type Text at index: 7, missing field `steps`", 0),
            0u);
  // Copies a good outcome from the other run, which leaves the episode link as the only thing that
  // can fail next.
  sql(h, "UPDATE test_runs SET outcome = (SELECT outcome FROM test_runs WHERE id = 'run333') WHERE id = 'run222'");
  // Deleting the episodes keeps the runs but sets their episode_id to NULL, and a run without an
  // episode cannot be read.
  sql(h, "DELETE FROM episodes");
  EXPECT_EQ(error_of([&] { store().test_run("run222"); }), "Invalid column type Null at index: 9, name: episode_id");
}

TEST_F(RunsTest, SyncPeers) {
  EXPECT_TRUE(store().sync_peers().empty());
  store().save_sync_peer("peer-b", R"({"id":"b"})");
  store().save_sync_peer("peer-a", R"({"id":"a"})");
  // With no error given, the result counts as a success and sets the sync time.
  store().record_sync_result("peer-b", std::nullopt);
  auto peers = store().sync_peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, "peer-a");
  // Guards the dereference on the next line.
  ASSERT_TRUE(peers[1].last_sync_at);
  auto synced = *peers[1].last_sync_at;
  EXPECT_EQ(synced[10], 'T');
  EXPECT_EQ(synced.substr(synced.size() - 6), "+00:00");
  EXPECT_TRUE(tr_core::time::parse_store(synced));

  // The next two calls must each keep what they do not own: the failure keeps the earlier success
  // time, and the save changes only the JSON.
  store().record_sync_result("peer-b", std::string("connection refused"));
  store().save_sync_peer("peer-b", R"({"id":"b2"})");
  auto b = store().sync_peers()[1];
  EXPECT_EQ(b, (store::SyncPeer{"peer-b", R"({"id":"b2"})", synced, "connection refused"}));
  // A later success clears the stored error.
  store().record_sync_result("peer-b", std::nullopt);
  EXPECT_EQ(store().sync_peers()[1].last_error, std::nullopt);

  // Neither call may throw or add a peer for an id that was not saved.
  store().record_sync_result("never", std::nullopt);
  store().remove_sync_peer("never");
  store().remove_sync_peer("peer-b");
  EXPECT_EQ(store().sync_peers().size(), 1u);
  // The new row must not inherit the time or error of the removed one.
  store().save_sync_peer("peer-b", "{}");
  EXPECT_EQ(store().sync_peers()[1], (store::SyncPeer{"peer-b", "{}", std::nullopt, std::nullopt}));
}

TEST_F(RunsTest, ModelCallLog) {
  EXPECT_EQ(store().llm_success("plan", "local", 20), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_TRUE(store().llm_usage().empty());
  // Records one call; leaving out the input count leaves both token counts unset, and a failed
  // call carries the error "boom".
  auto call = [&](std::string_view purpose, std::string_view backend, bool ok, std::optional<std::int64_t> in = {}) {
    store::LlmCall c;
    c.purpose = purpose;
    c.backend = backend;
    c.model = "m";
    c.ok = ok;
    if (!ok) c.error = "boom";
    c.input_tokens = in;
    c.output_tokens = in ? std::optional<std::int64_t>(*in * 2) : std::nullopt;
    c.duration_ms = 10;
    store().record_llm_call(c);
  };
  call("plan", "local", true, 100);
  call("plan", "local", false);
  call("plan", "local", true, 5);
  call("plan", "claude", false);
  call("reflect", "local", true);
  EXPECT_EQ(store().llm_success("plan", "local", 20), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(store().llm_success("plan", "local", 2), (std::pair<std::int64_t, std::int64_t>{1, 2}));
  // Zero counts no calls, and INT64_MAX must pass through without overflowing, giving the same
  // pair as a limit of 20.
  EXPECT_EQ(store().llm_success("plan", "local", 0), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(store().llm_success("plan", "local", INT64_MAX), (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(store().llm_success("plan", "claude", 20), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  // Row 2 is the second call above, the failed one. Its error is stored, and its missing token
  // count is NULL rather than 0.
  EXPECT_EQ(value(db(),
                  "SELECT COALESCE(error, 'NULL') || ' ' || COALESCE(input_tokens, 'NULL') FROM llm_calls "
                  "WHERE id = 2"),
            "boom NULL");
  // Failed calls count as calls but not as successes, so plan on claude shows 1 and 0. Unset token
  // counts sum to 0, as in the reflect row.
  EXPECT_EQ(store().llm_usage(),
            (std::vector<store::LlmUsage>{
                {"plan", "claude", 1, 0, 0, 0}, {"plan", "local", 3, 2, 105, 210}, {"reflect", "local", 1, 1, 0, 0}}));
}
