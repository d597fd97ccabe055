#pragma once
// The goal, task and pattern store: one SQLite connection to "tallowreach.db".
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/context.hpp"
#include "tr_core/model.hpp"
#include "tr_core/pattern.hpp"

struct sqlite3;

namespace tr_core {
struct Home;
}

namespace SQLite {
class Database;
}

namespace tr_core::db {
class Row;
class Schema;
}  // namespace tr_core::db

namespace tr_core::learn {
struct NewEpisode;
struct WorkEpisode;
}  // namespace tr_core::learn

namespace tr_core::store {

using model::Time;

// The schema version this build writes.
inline constexpr int kSchemaVersion = 8;

// Registers the vector extension (vec0) as an automatic extension of SQLite,
// once per process; every connection opened afterwards has it. Looks for
// vec0.so beside the running executable, then at the bundle's `vec0`, then in
// its `bin` (`Bundle::current()`), then in ../bin from the executable's folder. Throws
// tr_core::Error naming every place looked in when none holds it.
void register_vector_extension();

// One task of a batch before it is stored.
struct NewTask {
  std::string key;  // names the task within its batch only
  std::optional<std::string> parent_key;
  std::string title;
  std::string description;
  std::vector<std::string> depends_on;  // keys of the same batch
  std::vector<std::string> criteria;
  std::optional<std::int64_t> estimate_minutes;

  bool operator==(const NewTask&) const = default;
};

// Compact JSON text of a batch: an array of objects with the seven keys in order.
std::string new_tasks_to_json(const std::vector<NewTask>& tasks);
// Reads a batch; throws tr_core::Error when the text is not such an array.
std::vector<NewTask> new_tasks_from_json(std::string_view text);

// What complete_task did.
struct Completion {
  model::Task task;                        // as stored afterwards
  std::optional<std::string> parent_done;  // the parent this completion finished
  std::int64_t attempts = 0;               // attempts of the task, this one included
  bool goal_done = false;
};

// A stored plan offered for reuse.
struct PlanTemplate {
  std::string id;
  std::string goal_text;
  std::string source_goal;
  std::vector<NewTask> tasks;
  std::int64_t uses = 0;
  std::int64_t successes = 0;
  std::int64_t failures = 0;

  bool operator==(const PlanTemplate&) const = default;
};

// One model call to be logged.
struct LlmCall {
  std::string_view purpose;
  std::string_view backend;
  std::string_view model;
  bool ok = false;
  std::optional<std::string_view> error;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::int64_t duration_ms = 0;
};

// Call totals of one purpose and backend.
struct LlmUsage {
  std::string purpose;
  std::string backend;
  std::int64_t calls = 0;
  std::int64_t ok = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;

  bool operator==(const LlmUsage&) const = default;
};

// A device this one syncs with.
struct SyncPeer {
  std::string id;    // the peer's endpoint id
  std::string addr;  // its transport address as JSON text, not looked into here
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;

  bool operator==(const SyncPeer&) const = default;
};

// How much of each task a listing reads: everything, or the task rows alone
// (no acceptance criteria, no dependencies), which is what an outline needs.
enum class TaskDetail { full, rows };

// A goal with its tasks in the store's order.
struct GoalTasks {
  model::Goal goal;
  std::vector<model::Task> tasks;
};

// The text standing for a goal in embeddings and plan templates.
std::string goal_text(std::string_view title, std::string_view description);

// A time column of a row in the store's form; "invalid time: {}" when the text
// is not one.
Time time_at(const db::Row& row, int i);
std::optional<Time> opt_time_at(const db::Row& row, int i);

// The steps of "tallowreach.db": those of every module of this library owning its tables, then those handed over
// with add_schema_steps.
const db::Schema& schema();
// Hands over the steps of a library above this one that keeps tables in the store's file. The entry hands over
// every such library's steps once, before it opens a store; handing over steps after the first open fails, since
// the files opened are at the version already. The same steps handed over again are kept once.
void add_schema_steps(void (*add)(db::Schema&));
// The steps of the store's own tables: goals, tasks, attempts, model calls, plan templates.
void add_schema(db::Schema& schema);

// Tasks in progress first, otherwise keeping their order.
void in_progress_first(std::vector<model::Task>& tasks);

// The tasks whose id is one of `ids`, in their incoming order.
std::vector<model::Task> only_new_tasks(std::vector<model::Task> tasks, const std::vector<std::string>& ids);

// The store. One caller at a time per Store; many processes may share the file.
class Store {
 public:
  // Opens (creating folders and file as needed) and migrates to kSchemaVersion.
  static Store open(const std::filesystem::path& path);
  // Opens the store at home.store_path().
  static Store open_default(const Home& home);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The connection, for callers that run their own statements (device sync).
  sqlite3* handle() const;
  // The same, for the modules that keep their tables in the store.
  SQLite::Database& connection() const;

  // ---- Record ids ----
  // `table` comes from the program itself ("goals", "tasks"), never from outside.
  bool id_taken(std::string_view table, std::string_view id);

  // ---- Goals ----
  model::Goal create_goal(std::string_view title, std::string_view description, const context::ProjectContext& context);
  model::Goal goal(std::string_view id);
  std::vector<model::Goal> goals_with(bool include_done, bool include_archived);
  std::vector<model::Goal> goals(bool include_done);
  void set_goal_status(std::string_view id, model::GoalStatus status);
  void set_goal_planned_by(std::string_view id, std::string_view planned_by);

  // ---- Tasks ----
  std::vector<model::Task> insert_tasks(std::string_view goal_id, const std::vector<NewTask>& batch);
  std::vector<model::Task> tasks_for_goal(std::string_view goal_id);
  // The goals of goals_with(include_done, include_archived), in its order, each
  // with its tasks as tasks_for_goal gives them; a few statements for any number of goals.
  std::vector<GoalTasks> goals_with_tasks(bool include_done, bool include_archived,
                                          TaskDetail detail = TaskDetail::full);
  // The goals of goals_with(include_done, include_archived), in its order, each
  // visited with its task rows (as TaskDetail::rows reads them) and nothing kept
  // in memory beyond one goal. The goal and tasks passed last only for the call.
  using GoalVisitor = std::function<void(const model::Goal&, std::span<const model::Task>)>;
  void each_goal_with_task_rows(bool include_done, bool include_archived, const GoalVisitor& visit);
  model::Task task(std::string_view id);
  model::Task update_task(std::string_view id, const std::optional<std::string>& title,
                          const std::optional<std::string>& description);
  model::Task set_task_status(std::string_view id, model::TaskStatus status);
  std::uint64_t delete_open_tasks(std::string_view goal_id);
  // Deletes the goal's unfinished tasks and inserts the batch, in one transaction.
  std::vector<model::Task> replace_open_tasks(std::string_view goal_id, const std::vector<NewTask>& batch);
  std::vector<model::Attempt> attempts(std::string_view task_id);

  // ---- Completion and next tasks ----
  Completion complete_task(std::string_view task_id, model::Outcome outcome, std::string_view notes);
  // Up to `limit` tasks that can be worked on now: leaf tasks, todo or in progress, of the
  // open goals (or of the named goal), whose dependencies within their goal are finished
  // and whose parent is neither blocked, cancelled nor waiting on its own dependencies;
  // in progress first, then by goal (oldest first) and position.
  std::vector<model::Task> next_tasks(const std::optional<std::string>& goal_id, std::size_t limit);

  // ---- Plan templates ----
  void record_plan_template(std::string_view goal_id);
  std::optional<std::pair<PlanTemplate, float>> match_template(std::string_view goal_text,
                                                               const std::optional<std::string>& repo,
                                                               float min_similarity);
  void use_template(std::string_view goal_id, std::string_view template_id);
  std::optional<std::string> goal_template(std::string_view goal_id);
  void template_failed(std::string_view goal_id);

  // ---- Model-call log ----
  void record_llm_call(const LlmCall& call);
  // (successes, calls) among the `limit` most recent calls of a purpose and backend.
  std::pair<std::int64_t, std::int64_t> llm_success(std::string_view purpose, std::string_view backend,
                                                    std::int64_t limit);
  std::vector<LlmUsage> llm_usage();

  // ---- Patterns ----
  learn::AddOutcome add_pattern(const learn::NewPattern& proposal);
  // A scope comes with its value.
  learn::Pattern edit_pattern(std::string_view id, const std::optional<std::string>& trigger,
                              const std::optional<std::string>& guidance,
                              const std::optional<std::pair<learn::Scope, std::string>>& scope);
  learn::Pattern set_pattern_status(std::string_view id, learn::PatternStatus status);
  void delete_pattern(std::string_view id);
  void adjust_patterns(const std::vector<std::string>& ids, double change, bool count_use);
  learn::Pattern pattern(std::string_view id);
  std::vector<learn::Pattern> patterns(const std::vector<learn::PatternStatus>& statuses);
  // Up to k patterns nearest to the vector, with their similarity, nearest first.
  std::vector<std::pair<learn::Pattern, float>> nearest_patterns(std::span<const float> vector, std::int64_t k);
  std::vector<std::pair<learn::Pattern, float>> search_patterns(std::string_view text,
                                                                const learn::MatchContext& context, std::size_t limit);
  void set_goal_patterns(std::string_view goal_id, const std::vector<std::string>& pattern_ids);
  std::vector<std::string> goal_patterns(std::string_view goal_id);
  // (patterns decayed, patterns deleted).
  std::pair<std::uint64_t, std::uint64_t> maintain_patterns(Time now);

  // ---- Work episodes ----
  std::int64_t record_episode(const learn::NewEpisode& episode);
  learn::WorkEpisode episode(std::int64_t id);
  std::vector<learn::WorkEpisode> episodes(std::int64_t limit);
  std::vector<learn::WorkEpisode> unreflected_episodes();
  void mark_reflected(std::int64_t id);
  std::vector<std::int64_t> similar_task_durations(std::span<const float> embedding);

  // ---- Sync peers ----
  std::vector<SyncPeer> sync_peers();
  void save_sync_peer(std::string_view id, std::string_view addr);
  void remove_sync_peer(std::string_view id);
  void record_sync_result(std::string_view id, const std::optional<std::string>& error);

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  // Brings a freshly configured connection to kSchemaVersion.
  static void migrate(SQLite::Database& db);
  // Room for the vector tables' pages, so that the nearest-neighbour searches of
  // a long-lived connection read them from memory; allocated only as used. Set
  // before a search rather than on open: a command that reads every row once
  // would only fill the larger cache with pages it never reads again.
  void make_room_for_vectors();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr_core::store
