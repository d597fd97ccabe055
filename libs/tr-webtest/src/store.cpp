// Stored web test runs.
#include "store.hpp"

#include "tr_core/base/db.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/json_members.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/store.hpp"

namespace tr_webtest {

namespace runner {

// Keeps web test runs in the database and turns them into JSON. Recording writes the outcome and
// the visual verdict as compact JSON text into one row; reading takes the columns by position and
// decodes that text again. A separate set of functions builds JSON values of a run, with its steps
// and verdict nested inside. The writers and decoders must agree on the key names, and the insert,
// the select and the row reader on the column order of TEST_RUN_COLUMNS.
void decode(const tr_core::json::Node& n, StepResult& r) {
  tr_core::json::Fields f(n, "StepResult", {"index", "command", "target", "value", "ok", "error", "ms"});
  r.index = f.required<std::uint64_t>("index");
  r.command = f.required<std::string>("command");
  r.target = f.required<std::string>("target");
  r.value = f.required<std::string>("value");
  r.ok = f.required<bool>("ok");
  r.error = f.optional<std::string>("error");
  r.ms = f.required<std::uint64_t>("ms");
}

// Each step is decoded by the StepResult overload above. All keys are required, so a key added
// here as required would make the rows already stored unreadable.
void decode(const tr_core::json::Node& n, RunOutcome& o) {
  tr_core::json::Fields f(
      n, "RunOutcome",
      {"steps", "passed", "console_errors", "network_failures", "screenshots", "final_url", "title", "log"});
  o.steps = f.required<std::vector<StepResult>>("steps");
  o.passed = f.required<bool>("passed");
  o.console_errors = f.required<std::vector<std::string>>("console_errors");
  o.network_failures = f.required<std::vector<std::string>>("network_failures");
  o.screenshots = f.required<std::vector<std::filesystem::path>>("screenshots");
  o.final_url = f.required<std::string>("final_url");
  o.title = f.required<std::string>("title");
  o.log = f.required<std::vector<std::string>>("log");
}

// Writes the text that record_run stores. The member names are also the keys that decode asks for,
// so renaming one means changing both and leaves stored rows with the old key.
std::string to_compact(const RunOutcome& o) {
  tr_core::json::Writer w;
  w.begin_object().key("steps").begin_array();
  for (const auto& s : o.steps) {
    TR_JSON_FIELDS(w.begin_object(), s, index, command, target, value, ok, error, ms).end_object();
  }
  TR_JSON_FIELDS(w.end_array(), o, passed, console_errors, network_failures, screenshots, final_url, title, log)
      .end_object();
  return w.take();
}

RunOutcome run_outcome_from_text(std::string_view text) { return tr_core::json::read_text<RunOutcome>(text); }

}  // namespace runner

void decode(const tr_core::json::Node& n, VisualVerdict& v) {
  tr_core::json::Fields f(n, "VisualVerdict", {"verdict", "issues"});
  v.verdict = f.required<std::string>("verdict");
  v.issues = f.required<std::vector<std::string>>("issues");
}

// Must keep writing both keys, even for an empty list of issues, because decode requires them.
std::string to_compact(const VisualVerdict& v) {
  tr_core::json::Writer w;
  w.begin_object().field("verdict", v.verdict).field("issues", v.issues).end_object();
  return w.take();
}

VisualVerdict visual_verdict_from_text(std::string_view text) { return tr_core::json::read_text<VisualVerdict>(text); }

tr_core::json::Value step_value(const runner::StepResult& s) {
  return TR_JSON_MEMBERS(tr_core::json::Value, s, index, command, target, value, ok, error, ms);
}

tr_core::json::Value outcome_value(const runner::RunOutcome& o) {
  // Steps and screenshots are built by hand because their items need conversions of their own; the
  // plain members go through the macro.
  tr_core::json::Value steps = tr_core::json::Value::array();
  for (const auto& s : o.steps) steps.push_back(step_value(s));
  tr_core::json::Value shots = tr_core::json::Value::array();
  for (const auto& p : o.screenshots) shots.push_back(tr_core::json::path_value(p));
  tr_core::json::Value v =
      TR_JSON_MEMBERS(tr_core::json::Value, o, passed, console_errors, network_failures, final_url, title, log);
  v["steps"] = std::move(steps);
  v["screenshots"] = std::move(shots);
  return v;
}

tr_core::json::Value verdict_value(const VisualVerdict& verdict) {
  return TR_JSON_MEMBERS(tr_core::json::Value, verdict, verdict, issues);
}

// A run without a .side file or a visual verdict gets null under that key, so a reader finds the
// same keys for every run.
tr_core::json::Value run_value(const TestRun& run) {
  tr_core::json::Value v =
      TR_JSON_MEMBERS(tr_core::json::Value, run, id, url, verify, name, status, task_id, episode_id);
  v["side_path"] = run.side_path ? tr_core::json::path_value(*run.side_path) : tr_core::json::Value(nullptr);
  v["outcome"] = outcome_value(run.outcome);
  v["visual"] = run.visual ? verdict_value(*run.visual) : tr_core::json::Value(nullptr);
  v["created_at"] = tr_core::json::time_value(run.created_at);
  return v;
}

namespace store {

using tr_core::db::Row;

// Reads by position, so the numbers must follow TEST_RUN_COLUMNS: moving a column there shifts
// what each number means here.
TestRun test_run_from_row(const SQLite::Statement& st) {
  Row row(st);
  TestRun r;
  r.id = row.text(0);
  r.url = row.text(1);
  r.verify = row.text(2);
  r.name = row.text(3);
  r.status = row.text(4);
  if (auto p = row.opt_text(5)) r.side_path = std::filesystem::path(*p);
  r.task_id = row.opt_text(6);
  auto outcome = row.text(7);
  try {
    r.outcome = runner::run_outcome_from_text(outcome);
  } catch (const tr_core::Error& e) {
    // Text that doesn't decode is reported as a conversion error of column 7 with the decoder's
    // message, which points to the stored cell at fault.
    Row::conversion_error(7, e.message());
  }
  // A null column means that the run had no visual verdict and leaves the member empty; text that
  // is present must decode in full.
  if (auto visual = row.opt_text(8)) {
    try {
      r.visual = visual_verdict_from_text(*visual);
    } catch (const tr_core::Error& e) {
      Row::conversion_error(8, e.message());
    }
  }
  r.episode_id = row.integer(9);
  r.created_at = tr_core::store::time_at(row, 10);
  return r;
}

}  // namespace store
}  // namespace tr_webtest

namespace tr_webtest {

using namespace tr_core::db;
using store::TEST_RUN_COLUMNS;

void record_run(::tr_core::store::Store& store, const TestRun& run) {
  std::optional<std::string> side_path;
  // The column holds text, so bytes of a path that aren't valid UTF-8 are replaced, and such a
  // path doesn't read back the same.
  if (run.side_path) side_path = tr_core::text::lossy_utf8(run.side_path->native());
  auto outcome = runner::to_compact(run.outcome);
  std::optional<std::string> visual;
  if (run.visual) visual = to_compact(*run.visual);
  guard([&] {
    // The eleven values are bound in the order of TEST_RUN_COLUMNS. It is a plain insert: an id
    // that already exists fails on the primary key and leaves the old run untouched, and a status
    // other than pass or fail breaks the table's check.
    exec(store.connection(),
         join<"INSERT INTO test_runs (", TEST_RUN_COLUMNS, ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)">(),
         run.id, run.url, run.verify, run.name, run.status, side_path, run.task_id, outcome, visual, run.episode_id,
         tr_core::time::format_store(run.created_at));
  });
}

TestRun stored_run(::tr_core::store::Store& store, std::string_view id) {
  return guard([&] {
    auto st = prepare(store.connection(), join<"SELECT ", TEST_RUN_COLUMNS, " FROM test_runs WHERE id = ?1">());
    bind_all(st, id);
    // An unknown id is an error, not an empty run; as id is the primary key, one step reads all
    // there can be.
    if (!st.executeStep()) tr_core::fail("no test run with id {}", id);
    return store::test_run_from_row(st);
  });
}

// Returns the newest runs first. The row id settles the order of runs with the same time, the
// later insert coming first. Since created_at is text, the order holds as long as the stored
// format sorts like the times themselves. SQLite takes a negative limit as no limit.
std::vector<TestRun> stored_runs(::tr_core::store::Store& store, std::int64_t limit) {
  return guard([&] {
    auto st =
        prepare(store.connection(),
                join<"SELECT ", TEST_RUN_COLUMNS, " FROM test_runs ORDER BY created_at DESC, rowid DESC LIMIT ?1">());
    bind_all(st, limit);
    std::vector<TestRun> out;
    while (st.executeStep()) out.push_back(store::test_run_from_row(st));
    return out;
  });
}

}  // namespace tr_webtest

namespace tr_webtest {

void add_schema(tr_core::db::Schema& schema) {
  // Deleting an episode clears the reference and keeps the run. The index on created_at serves the
  // newest-first listing.
  schema.add(3, R"sql(
CREATE TABLE test_runs (
  id         TEXT PRIMARY KEY,
  url        TEXT NOT NULL,
  verify     TEXT NOT NULL,
  name       TEXT NOT NULL,
  status     TEXT NOT NULL CHECK (status IN ('pass','fail')),
  side_path  TEXT,
  task_id    TEXT REFERENCES tasks(id) ON DELETE SET NULL,
  outcome    TEXT NOT NULL,
  visual     TEXT,
  episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX test_runs_created ON test_runs(created_at);
)sql");
  // A run keeps the task id it was given, also one that names no task: the table is
  // made again without the key on tasks, its rows and row ids kept.
  schema.add(8, R"sql(
CREATE TABLE test_runs_next (
  id         TEXT PRIMARY KEY,
  url        TEXT NOT NULL,
  verify     TEXT NOT NULL,
  name       TEXT NOT NULL,
  status     TEXT NOT NULL CHECK (status IN ('pass','fail')),
  side_path  TEXT,
  task_id    TEXT,
  outcome    TEXT NOT NULL,
  visual     TEXT,
  episode_id INTEGER REFERENCES episodes(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL
);
INSERT INTO test_runs_next (rowid, id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id,
                            created_at)
  SELECT rowid, id, url, verify, name, status, side_path, task_id, outcome, visual, episode_id, created_at
  FROM test_runs ORDER BY rowid;
DROP TABLE test_runs;
ALTER TABLE test_runs_next RENAME TO test_runs;
CREATE INDEX test_runs_created ON test_runs(created_at);
)sql");
}

}  // namespace tr_webtest
