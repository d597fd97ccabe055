// The action dispatcher: names, argument readers, views, the reading actions,
// the goal and task actions, planning and plan feedback.
#include <gmock/gmock.h>

#include "learn_fixture.hpp"
#include "tr_core/api.hpp"
#include "tr_core/api/operations.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/episode.hpp"
#include "tr_core/learn/rules.hpp"

using namespace learn_test;
using namespace tr_core;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Every object of a written reply, at every depth, has its keys in ascending byte order.
void expect_sorted_keys(const std::string& text) {
  // A std::function rather than a plain lambda, because the walk calls itself through the captured
  // name. It reads ordered_json, which keeps keys in the order they were written; a type that
  // sorts its keys on parsing would hide a badly ordered reply.
  std::function<void(const nlohmann::ordered_json&)> walk = [&](const nlohmann::ordered_json& v) {
    if (v.is_object()) {
      std::string previous;
      // A flag marks the first key instead of an empty previous, since the empty string is itself
      // a legal key and would fail the strict comparison against that start value.
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          EXPECT_LT(previous, it.key()) << text;
        }
        previous = it.key();
        first = false;
        walk(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e);
    }
  };
  // Text that is not JSON throws here, so this also fails a test whose reply cannot be parsed.
  walk(nlohmann::ordered_json::parse(text));
}

// The keys come in iteration order, so comparing the result with a list fixes the exact set of
// keys: an extra one fails as surely as a missing one.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// One task as the fake model's planning answer holds it. Parent and depends_on stay empty, so the
// tasks of one answer do not refer to each other and can be listed freely.
Value planned(std::string key, std::string title) {
  Value t = Value::object();
  t["key"] = key;
  t["title"] = title;
  t["description"] = "";
  t["parent"] = "";
  t["depends_on"] = Value::array();
  t["acceptance_criteria"] = Value::array({"done when done"});
  t["estimate_minutes"] = 5;
  return t;
}

}  // namespace

// Runs actions by name through the dispatcher, the way a caller sends them, and then checks the
// reply against the store. The same store is open to the test, so set-up can bypass the
// dispatcher.
class ApiTest : public LearnTest {
 protected:
  // Tests start with no model to ask. One that needs answers assigns router_ before its call.
  ApiTest() : router_(no_model()) {}

  // Every successful reply obtained through here is also written out and checked for key order, so
  // new tests should prefer it to calling api::dispatch themselves.
  Value call(std::string_view name, const Value& args = Value::object()) {
    Value out = api::dispatch(store(), router_, where_, name, args);
    expect_sorted_keys(json::write(out));
    return out;
  }
  // The message of the error that the action raises. There is no reply in this case, so no key
  // order is checked.
  std::string fails(std::string_view name, const Value& args = Value::object()) {
    return error_of([&] { api::dispatch(store(), router_, where_, name, args); });
  }

  // Handed to the dispatcher anew on each call, so assigning it in the middle of a test changes
  // what the next call can reach.
  llm::Router router_;
};

// ---- Names and arguments -----------------------------------------------------------------

TEST_F(ApiTest, UnknownNamesFailBeforeAnythingIsRead) {
  // The arguments are an array, which no action could read names from, yet the error speaks only
  // of the command: the name is settled first. Case and trailing spaces count, so "Today" and
  // "today " are both unknown.
  for (const char* name : {"Today", "today ", "tasks", "", "teams_list"})
    EXPECT_EQ(fails(name, Value::array({1, 2})), "unknown command " + tr_core::text::debug_quote(name)) << name;
  // The expected text is a raw string: the quote, the backslash and the line feed of the name each
  // appear as a two-character escape, which keeps the message on one line.
  EXPECT_EQ(fails("a\"b\\c\n"), R"(unknown command "a\"b\\c\n")");
}

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(tr_core::text::debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(tr_core::text::debug_quote("a\"b\\c\td\r\n\x01"), R"("a\"b\\c\td\r\n\u{1}")");
  // Printable letters outside ASCII pass through unescaped.
  EXPECT_EQ(tr_core::text::debug_quote("grüße"), "\"grüße\"");
}

TEST(ArgumentReaders, TextsFlagsAndCounts) {
  const Value args = json::parse(R"({"s":" x ","blank":" \t","nbsp":"\u00a0","n":5,"t":true,"f":false,
    "one":1,"ts":"true","zero":0,"big":250,"neg":-3,"frac":2.5,"exp":1e2,"text":"5","empty":""})");
  // The text comes back untrimmed. White space only decides whether the argument counts as
  // present; trimming is left to the action that uses it.
  EXPECT_EQ(api::str_arg(args, "s"), " x ");
  // A blank text, a no-break space, a number and an absent key all give the same message, so a
  // caller cannot tell a wrong type from a missing value.
  for (const char* key : {"blank", "nbsp", "n", "missing", "empty"})
    EXPECT_EQ(error_of([&] { api::str_arg(args, key); }), std::string("missing argument \"") + key + "\"");
  // The optional reader differs from str_arg: blank and empty texts count as given, and only an
  // absent key or a value that is no string yields nullopt.
  EXPECT_EQ(api::opt_str(args, "blank"), std::optional<std::string>(" \t"));
  EXPECT_EQ(api::opt_str(args, "empty"), std::optional<std::string>(""));
  EXPECT_EQ(api::opt_str(args, "n"), std::nullopt);
  EXPECT_EQ(api::opt_str(args, "missing"), std::nullopt);
  EXPECT_TRUE(api::flag_arg(args, "t"));
  // Only the JSON value true sets a flag. The number 1 and the text "true" read as false without
  // an error.
  for (const char* key : {"f", "one", "ts", "missing"}) EXPECT_FALSE(api::flag_arg(args, key)) << key;
  // Whole numbers are kept up to a ceiling of 100, so 250 becomes 100 and 0 stays 0. Anything else
  // falls back to 20, including 1e2: it equals 100 but is parsed as a floating-point number.
  const std::vector<std::pair<const char*, std::uint64_t>> counts = {
      {"n", 5}, {"zero", 0}, {"big", 100}, {"neg", 20}, {"frac", 20}, {"exp", 20}, {"text", 20}, {"missing", 20}};
  for (const auto& [key, expected] : counts) EXPECT_EQ(api::count_arg(args, key), expected) << key;
  // Arguments that are not an object hold nothing.
  EXPECT_EQ(api::count_arg(Value::array({5}), "count"), 20u);
  // The arguments are themselves a string equal to the wanted key, which must not be mistaken for
  // a value under that key.
  EXPECT_EQ(error_of([] { api::str_arg(Value("text"), "text"); }), "missing argument \"text\"");
}

// ---- Reading actions ---------------------------------------------------------------------

TEST_F(ApiTest, TodayListsTaskViewsWithinItsCount) {
  auto goal = make_goal("Big goal");
  std::vector<store::NewTask> batch;
  // Twenty-five tasks lie between the default count of 20 and the ceiling of 100, so the default
  // visibly cuts the list while the ceiling does not.
  for (int i = 0; i < 25; ++i) batch.push_back(new_task("k" + std::to_string(i), "Task " + std::to_string(i)));
  add_tasks(goal.id, batch);

  // Arguments of the wrong kind and counts that are negative, fractional or textual do not fail;
  // each leads to the default of 20.
  for (const Value& args : {Value(nullptr), Value::array(), Value::object(), json::parse(R"({"count":-3})"),
                            json::parse(R"({"count":2.5})"), json::parse(R"({"count":"5"})")})
    EXPECT_EQ(call("today", args)["tasks"].size(), 20u) << args;
  // Zero is a real count and not a request for the default: the reply keeps its key with an empty
  // list.
  EXPECT_EQ(json::write(call("today", json::parse(R"({"count":0})"))), R"({"tasks":[]})");
  // 250 is lowered to 100, which is still more than the 25 tasks stored, so all of them come back.
  EXPECT_EQ(call("today", json::parse(R"({"count":250})"))["tasks"].size(), 25u);
  EXPECT_EQ(call("today", json::parse(R"({"count":3})"))["tasks"].size(), 3u);
}

TEST_F(ApiTest, TaskViewsNameTheirGoalAndParent) {
  auto goal = make_goal("Website");
  // The third argument of the second task names the key of the first, which makes it a subtask.
  auto tasks = add_tasks(goal.id, {new_task("p", "Parent"), new_task("c", "Child", "p")});
  store().set_task_status(tasks[1].id, model::TaskStatus::in_progress);

  // Each task is read from the store again, because the copies in tasks were taken before the
  // status change.
  const Value child = api::task_view(store(), store().task(tasks[1].id));
  const Value parent = api::task_view(store(), store().task(tasks[0].id));
  EXPECT_EQ(child["goal_title"], "Website");
  EXPECT_EQ(child["parent_title"], "Parent");
  EXPECT_TRUE(parent["parent_title"].is_null());
  // The stored task plus exactly two titles must equal the view, so a further field added to
  // task_view fails here.
  Value plain = store().task(tasks[1].id);
  plain["goal_title"] = "Website";
  plain["parent_title"] = "Parent";
  EXPECT_EQ(child, plain);
  const auto written = json::write(child);
  // The added titles have to land in sorted place among the task's own keys, not at the end.
  EXPECT_LT(written.find("\"goal_id\""), written.find("\"goal_title\""));
  EXPECT_LT(written.find("\"parent_id\""), written.find("\"parent_title\""));

  // today shows the task in progress first, as a view.
  const Value today = call("today");
  // Stops the test on an empty list, since the next lines index its first element.
  ASSERT_FALSE(today["tasks"].empty());
  EXPECT_EQ(today["tasks"][0]["id"], tasks[1].id);
  EXPECT_EQ(today["tasks"][0]["parent_title"], "Parent");
}

TEST_F(ApiTest, GoalsLeaveOutDoneAndArchivedUnlessAsked) {
  auto open = make_goal("Open one");
  auto done = make_goal("Done one");
  auto archived = make_goal("Archived one");
  store().set_goal_status(done.id, model::GoalStatus::done);
  store().set_goal_status(archived.id, model::GoalStatus::archived);
  add_tasks(open.id, {new_task("a", "First")});

  auto ids = [&](const Value& args) {
    std::vector<std::string> out;
    // The reply needs a name of its own: looping directly over a member of the temporary that call
    // returns would read it after its destruction.
    const Value reply = call("goals", args);
    for (const auto& g : reply["goals"]) out.push_back(g["goal"]["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(Value::object()), std::vector<std::string>{open.id});
  EXPECT_EQ(ids(json::parse(R"({"include_done":true})")), (std::vector<std::string>{open.id, done.id}));
  // The text "true" is no flag, so the done goal stays out while the archived one is let in. The
  // two switches work independently.
  EXPECT_EQ(ids(json::parse(R"({"include_done":"true","include_archived":true})")),
            (std::vector<std::string>{open.id, archived.id}));

  const Value all = call("goals", json::parse(R"({"include_done":true,"include_archived":true})"));
  const Value& first = all["goals"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"goal", "tasks"}));
  EXPECT_EQ(first["goal"], Value(store().goal(open.id)));
  ASSERT_EQ(first["tasks"].size(), 1u);
  // Tasks nested under their goal are plain stored tasks; the goal's title would only repeat what
  // stands beside them.
  EXPECT_FALSE(first["tasks"][0].contains("goal_title"));
  // The done goal has no tasks and still carries an empty array, so readers need no check for
  // null.
  EXPECT_EQ(all["goals"][1]["tasks"], Value::array());
}

TEST_F(ApiTest, StatusCountsPendingPatternsAndTellsWhetherClaudeIsThere) {
  EXPECT_EQ(json::write(call("status")), R"({"claude":false,"pending_patterns":0})");
  add_pattern("one", "do one", learn::Scope::repo, "a", 0.5, learn::PatternStatus::pending);
  add_pattern("two", "do two", learn::Scope::repo, "b", 0.5, learn::PatternStatus::approved);
  // Stored as pending and then rejected, so of the three patterns only the first is still counted:
  // the expected number is 1.
  auto r = add_pattern("three", "do three", learn::Scope::repo, "c", 0.5, learn::PatternStatus::pending);
  store().set_pattern_status(r.id, learn::PatternStatus::rejected);
  // The action takes no arguments, and a bare number in their place does no harm.
  EXPECT_EQ(json::write(call("status", Value(7))), R"({"claude":false,"pending_patterns":1})");
  // Dispatched directly in order to pass another router for this one call; router_ keeps having no
  // model.
  EXPECT_EQ(api::dispatch(store(), both_models(), where_, "status", Value::object())["claude"], true);
  // Telling whether the model is there sends it no request, so asking for the status stays cheap.
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(ApiTest, TaskHistoryListsAttemptsOfTheIdAsSent) {
  auto goal = make_goal("G");
  auto task = add_tasks(goal.id, {new_task("a", "A")})[0];
  store().complete_task(task.id, model::Outcome::fail, " first ");
  // An unknown id is not an error here, unlike in the actions that change a task: it simply has no
  // attempts.
  EXPECT_EQ(json::write(call("task_history", Value{{"task_id", "nope"}})), R"({"attempts":[]})");
  // A leading space makes it a different id. Nothing trims it, so the task's attempt is not found.
  EXPECT_EQ(call("task_history", Value{{"task_id", " " + task.id}})["attempts"], Value::array());
  const Value history = call("task_history", Value{{"task_id", task.id}});
  ASSERT_EQ(history["attempts"].size(), 1u);
  // The notes were given as " first " and are trimmed when the attempt is stored.
  EXPECT_EQ(history["attempts"][0]["notes"], "first");
  EXPECT_EQ(history["attempts"][0]["outcome"], "fail");
  EXPECT_EQ(fails("task_history", Value{{"task_id", "  "}}), "missing argument \"task_id\"");
}

// ---- Goals and tasks ---------------------------------------------------------------------

TEST_F(ApiTest, AddGoalSplitsTitleAndDetailsAtTheFirstLineFeed) {
  // The split comes before the trimming: the first line is "  Ship it \r", and the rest loses its
  // outer line feeds but keeps the one between its two lines.
  const Value g = call("add_goal", Value{{"text", "  Ship it \r\n\nline one\nline two\n"}})["goal"];
  EXPECT_EQ(g["title"], "Ship it");
  EXPECT_EQ(g["description"], "line one\nline two");
  EXPECT_EQ(g["status"], "open");
  EXPECT_TRUE(g["repo"].is_null());
  EXPECT_EQ(g["languages"], Value::array());
  // The reply is the goal as stored, including what the store fills in, and not an echo of the
  // arguments.
  EXPECT_EQ(Value(store().goal(g["id"].get<std::string>())), g);

  EXPECT_EQ(call("add_goal", Value{{"text", "Just a title"}})["goal"]["description"], "");
  // This text is not blank, so it passes the argument reader and fails only once its first line
  // turns out empty; hence the different message from the next case.
  EXPECT_EQ(fails("add_goal", Value{{"text", "\nonly details"}}), "goal title is empty");
  EXPECT_EQ(fails("add_goal", Value{{"text", "   "}}), "missing argument \"text\"");
  // Two calls succeeded and two failed, so a count of 2 shows that the failed ones left no goal
  // behind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM goals"), std::vector<std::string>{"2"});
}

TEST_F(ApiTest, AddTaskReadsItsArgumentsInOrder) {
  auto goal = make_goal("G");
  // The goal is closed first so that adding a task can be seen to reopen it, as planned, further
  // down.
  store().set_goal_status(goal.id, model::GoalStatus::done);
  // Of the four criteria the blank one and the number are dropped without an error; " b " is
  // trimmed, and each kept text starts with met as null, not yet judged.
  const Value t = call("add_task", json::parse(R"({"goal_id":")" + goal.id +
                                               R"(","title":"  Write docs ","criteria":["a","  ",3," b "],)"
                                               R"("description":"  why \n"})"))["task"];
  EXPECT_EQ(t["title"], "Write docs");
  EXPECT_EQ(t["description"], "why");
  EXPECT_EQ(t["status"], "todo");
  EXPECT_EQ(t["criteria"], json::parse(R"([{"met":null,"text":"a"},{"met":null,"text":"b"}])"));
  EXPECT_EQ(store().goal(goal.id).status, model::GoalStatus::planned);

  // Criteria that are not an array count as none instead of failing the call.
  const Value second = call("add_task", Value{{"goal_id", goal.id}, {"title", "Next"}, {"criteria", "x"}})["task"];
  EXPECT_EQ(second["criteria"], Value::array());
  EXPECT_EQ(second["position"], t["position"].get<std::int64_t>() + 1);

  // Both arguments are unusable, and the message names goal_id because it is read first.
  EXPECT_EQ(fails("add_task", Value{{"title", "  "}}), "missing argument \"goal_id\"");
  EXPECT_EQ(fails("add_task", Value{{"goal_id", "nope"}, {"title", "x"}}).rfind("no goal with id", 0), 0u);
  // A title of white space passes the reader only when it holds a visible character.
  EXPECT_EQ(fails("add_task", Value{{"goal_id", "nope"}, {"title", " "}}), "missing argument \"title\"");
}

TEST_F(ApiTest, SetStatusParsesTheWordFirst) {
  auto goal = make_goal("G");
  auto task = add_tasks(goal.id, {new_task("a", "A")})[0];
  // No task id is sent, and the complaint is about the word: it is parsed before the id is read,
  // and its case matters.
  EXPECT_EQ(fails("set_status", Value{{"status", "Todo"}}), "invalid TaskStatus: Todo");
  // Done is refused even for a valid task, because completing goes through complete_task, which
  // also records an attempt and learns from it.
  EXPECT_EQ(fails("set_status", Value{{"status", "done"}, {"task_id", task.id}}),
            "use complete_task to mark a task done");
  EXPECT_EQ(fails("set_status", Value{{"status", "blocked"}}), "missing argument \"task_id\"");
  EXPECT_THAT(fails("set_status", Value{{"status", "blocked"}, {"task_id", "nope"}}), StartsWith("no task with id"));

  const Value t = call("set_status", Value{{"status", "in_progress"}, {"task_id", task.id}})["task"];
  EXPECT_EQ(t["status"], "in_progress");
  // Moving a task to in_progress also stamps its start time.
  EXPECT_FALSE(t["started_at"].is_null());
  EXPECT_EQ(t, Value(store().task(task.id)));
}

TEST_F(ApiTest, UpdateTaskChangesTitleAndContextOnly) {
  auto goal = make_goal("G");
  auto task = add_tasks(goal.id, {new_task("a", "A")})[0];
  // The argument for a task's description is called context; one called description is ignored and
  // the stored text stays as it was.
  const Value same = call("update_task", Value{{"task_id", task.id}, {"description", "ignored"}})["task"];
  EXPECT_EQ(same["title"], "A");
  EXPECT_EQ(same["description"], "");

  const Value changed =
      call("update_task", Value{{"task_id", task.id}, {"title", " New "}, {"context", "  the why  "}})["task"];
  EXPECT_EQ(changed["title"], "New");
  EXPECT_EQ(changed["description"], "the why");
  // Leaving the title out keeps the old one, but a blank title is an error rather than a request
  // for no change.
  EXPECT_EQ(fails("update_task", Value{{"task_id", task.id}, {"title", " "}}), "a task needs a title");
  EXPECT_THAT(fails("update_task", Value{{"task_id", "nope"}}), StartsWith("no task with id"));
}

TEST_F(ApiTest, SetGoalStatusReadsBothThenParses) {
  auto goal = make_goal("G");
  add_tasks(goal.id, {new_task("a", "A")});
  // The other way round from set_status: here the id must be present before the word is parsed.
  // The next two cases go on to the word and then to the lookup of the goal.
  EXPECT_EQ(fails("set_goal_status", Value{{"status", "bogus"}}), "missing argument \"goal_id\"");
  EXPECT_EQ(fails("set_goal_status", Value{{"goal_id", goal.id}, {"status", "Done"}}), "invalid GoalStatus: Done");
  EXPECT_THAT(fails("set_goal_status", Value{{"goal_id", "nope"}, {"status", "done"}}), StartsWith("no goal with id"));
  const Value g = call("set_goal_status", Value{{"goal_id", goal.id}, {"status", "archived"}})["goal"];
  EXPECT_EQ(g["status"], "archived");
  EXPECT_EQ(g, Value(store().goal(goal.id)));
}

TEST_F(ApiTest, CompleteTaskRecordsLearnsAndReportsNewPatterns) {
  auto goal = make_goal("Release");
  auto linked = add_pattern("tagging", "sign it", learn::Scope::repo, "x", 0.5);
  // Linking the pattern to the goal is what lets the outcome of the goal's tasks change its
  // confidence.
  store().set_goal_patterns(goal.id, {linked.id});
  auto tasks = add_tasks(goal.id, {new_task("a", "Tag"), new_task("b", "Publish")});

  EXPECT_EQ(fails("complete_task", Value{{"result", "passed"}, {"task_id", tasks[0].id}}), "invalid Outcome: passed");
  // The bad outcome word is caught before anything is written, so the failed call leaves no
  // attempt.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM attempts"), std::vector<std::string>{"0"});

  // A failure: back to todo, patterns lowered, the model unreachable: nothing learned.
  const Value failed = call("complete_task", Value{{"result", "fail"}, {"notes", 42}, {"task_id", tasks[0].id}});
  EXPECT_EQ(keys(failed), (std::vector<std::string>{"goal_closed", "learned", "task"}));
  EXPECT_EQ(failed["task"]["status"], "todo");
  EXPECT_EQ(failed["goal_closed"], false);
  EXPECT_EQ(failed["learned"], Value::array());
  // One failure takes the linked pattern from 0.5 to 0.3. This happens without a model; only the
  // reflection depends on one.
  EXPECT_NEAR(store().pattern(linked.id).confidence, 0.3, 1e-9);
  EXPECT_EQ(store().attempts(tasks[0].id)[0].notes, "");

  // With a model the reflection's new pattern comes back.
  router_ = local_model();
  // The prepared answer proposes a single pattern, which has to come back under learned once the
  // next completion triggers a reflection.
  fake_.reply_json(
      "/api/chat",
      ollama_reply(answer_with({proposal("tagging on CI", "use the release key", "site", "ci.example.com", 0.5)})));
  const Value passed =
      call("complete_task", Value{{"result", "pass"}, {"notes", "slow signer"}, {"task_id", tasks[0].id}});
  EXPECT_EQ(passed["task"]["status"], "done");
  EXPECT_EQ(passed["goal_closed"], false);
  ASSERT_EQ(passed["learned"].size(), 1u);
  EXPECT_EQ(passed["learned"][0]["trigger"], "tagging on CI");
  EXPECT_EQ(passed["learned"][0]["status"], "pending");
  // What is reported is the pattern as stored, with the id needed to approve or reject it later.
  EXPECT_EQ(passed["learned"][0], Value(store().pattern(passed["learned"][0]["id"].get<std::string>())));

  // The goal's last unfinished task is now done, so this completion closes the goal as well.
  const Value last = call("complete_task", Value{{"result", "pass"}, {"task_id", tasks[1].id}});
  EXPECT_EQ(last["goal_closed"], true);
  EXPECT_EQ(store().goal(goal.id).status, model::GoalStatus::done);
}

TEST_F(ApiTest, CompleteTaskTellsOfTheStoredAttemptBeforeLearning) {
  auto goal = make_goal("Release");
  auto linked = add_pattern("tagging", "sign it", learn::Scope::repo, "x", 0.5);
  store().set_goal_patterns(goal.id, {linked.id});
  auto tasks = add_tasks(goal.id, {new_task("a", "Tag")});

  // A step after the attempt is stored fails: the attempt stays, and learning has not run.
  std::vector<std::string> seen;
  // Called with the completion once it is stored. It notes the number of attempts at that very
  // moment, so the expected " 1" proves the row was already there, and then it throws.
  const auto stop = [&](const store::Completion& c) {
    seen.push_back(c.task.id + " " + sql("SELECT COUNT(*) FROM attempts")[0]);
    throw Error("stopped");
  };
  EXPECT_EQ(error_of([&] { api::complete_task(store(), router_, tasks[0].id, model::Outcome::fail, "", false, stop); }),
            "stopped");
  EXPECT_EQ(seen, std::vector<std::string>{tasks[0].id + " 1"});
  EXPECT_EQ(store().attempts(tasks[0].id).size(), 1u);
  // Confidence still at 0.5 and no episodes: the error ended the call before the learning steps,
  // while the attempt was not rolled back.
  EXPECT_NEAR(store().pattern(linked.id).confidence, 0.5, 1e-9);
  EXPECT_TRUE(store().episodes(10).empty());
}

TEST_F(ApiTest, CompleteTaskRespectsSubtasks) {
  auto goal = make_goal("G");
  auto linked = add_pattern("p", "q", learn::Scope::repo, "x", 0.5);
  store().set_goal_patterns(goal.id, {linked.id});
  auto tasks = add_tasks(goal.id, {new_task("p", "Parent"), new_task("c", "Child", "p")});
  EXPECT_EQ(fails("complete_task", Value{{"result", "pass"}, {"task_id", tasks[0].id}}),
            "task " + tasks[0].id + " still has 1 open subtask(s)");
  // A refused completion must not count as a pass either, so the linked pattern keeps its
  // confidence.
  EXPECT_NEAR(store().pattern(linked.id).confidence, 0.5, 1e-9);

  // Finishing the last open child also finishes the parent, and with it the goal. The reply names
  // only the task that was asked for, so callers have to read the parent again.
  const Value reply = call("complete_task", Value{{"result", "pass"}, {"task_id", tasks[1].id}});
  EXPECT_EQ(reply["task"]["id"], tasks[1].id);
  EXPECT_EQ(reply["goal_closed"], true);
  const auto parent = store().task(tasks[0].id);
  EXPECT_EQ(parent.status, model::TaskStatus::done);
  EXPECT_TRUE(parent.completed_at);
}

// ---- Planning and plan feedback ------------------------------------------------------------

TEST_F(ApiTest, PlanGoalAsksTheModelOnceForAGoalWithoutTasks) {
  router_ = local_model();
  auto goal = make_goal("Write the user guide");
  EXPECT_THAT(fails("plan_goal", Value{{"goal_id", "nope"}}), StartsWith("no goal with id"));
  // The goal is looked up before the model is asked, so a wrong id costs no request.
  EXPECT_TRUE(fake_.seen().empty());

  fake_.reply_json("/api/chat",
                   ollama_reply(Value{{"tasks", Value::array({planned("a", "Outline"), planned("b", "Draft")})}}));
  // Asking to replace is allowed for a goal that has nothing to replace yet.
  const Value plan = call("plan_goal", Value{{"goal_id", goal.id}, {"replace", true}});
  EXPECT_EQ(keys(plan), (std::vector<std::string>{"backend", "from_goal", "model", "patterns_used", "tasks"}));
  EXPECT_EQ(plan["backend"], "local");
  EXPECT_TRUE(plan["from_goal"].is_null());
  EXPECT_EQ(plan["model"], "qwen-test");
  EXPECT_EQ(plan["patterns_used"], Value::array());
  ASSERT_EQ(plan["tasks"].size(), 2u);
  EXPECT_EQ(plan["tasks"][0]["title"], "Outline");
  EXPECT_FALSE(plan["tasks"][0].contains("goal_title"));
  // The reply lists the tasks in the order and form in which the store now returns them.
  EXPECT_EQ(plan["tasks"], Value(store().tasks_for_goal(goal.id)));

  EXPECT_EQ(fails("plan_goal", Value{{"goal_id", goal.id}}),
            "goal " + goal.id + " already has tasks; use --replace to replan the unfinished ones");
  // The count is still 1 after the refused second plan: existing tasks are checked before the
  // model is called.
  EXPECT_EQ(fake_.count("/api/chat"), 1u);
}

TEST_F(ApiTest, PlanGoalCopiesAStoredTemplateWithoutAModel) {
  auto first = make_goal("Set up the release pipeline");
  auto tasks = add_tasks(first.id, {new_task("a", "Add the workflow", std::nullopt, {"it runs"})});
  // Passing the only task closes the first goal, which leaves its tasks for a later goal to copy.
  call("complete_task", Value{{"result", "pass"}, {"task_id", tasks[0].id}});

  auto second = make_goal("Set up the release pipeline");
  const Value plan = call("plan_goal", Value{{"goal_id", second.id}});
  EXPECT_EQ(plan["backend"], "cache");
  EXPECT_EQ(plan["model"], "");
  // The source is given by its title, not its id, and the model is an empty text because none took
  // part.
  EXPECT_EQ(plan["from_goal"], "Set up the release pipeline");
  EXPECT_EQ(plan["patterns_used"], Value::array());
  ASSERT_EQ(plan["tasks"].size(), 1u);
  EXPECT_EQ(plan["tasks"][0]["title"], "Add the workflow");
  EXPECT_TRUE(fake_.seen().empty());
}

TEST_F(ApiTest, FeedbackNeedsABooleanUpBeforeAnythingElse) {
  auto goal = make_goal("G");
  EXPECT_EQ(fails("feedback", Value::object()), "missing argument \"up\"");
  // Unlike flag_arg, which reads the text "true" as false, this action insists on a boolean, so an
  // unclear rating is refused instead of being taken for a bad one.
  EXPECT_EQ(fails("feedback", Value{{"up", "true"}, {"id", goal.id}}), "missing argument \"up\"");
  EXPECT_EQ(fails("feedback", Value{{"up", nullptr}, {"id", goal.id}}), "missing argument \"up\"");
  EXPECT_EQ(fails("feedback", Value{{"up", true}, {"id", " "}}), "missing argument \"id\"");
  // The id may belong to a task or a goal; one that matches neither is reported as a missing goal.
  EXPECT_THAT(fails("feedback", Value{{"up", true}, {"id", "nope"}}), StartsWith("no goal with id"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"0"});
}

TEST_F(ApiTest, FeedbackRecordsAnEpisodePerRatingEvenWhenReflectionFails) {
  auto goal = make_goal("G");
  // Records which backend made the plan, so that a bad rating can be charged to it below.
  store().set_goal_planned_by(goal.id, "local");
  auto task = add_tasks(goal.id, {new_task("a", "A")})[0];

  const Value on_task = call("feedback", Value{{"up", false}, {"notes", 5}, {"id", task.id}});
  EXPECT_EQ(keys(on_task), std::vector<std::string>{"episode_id"});
  const auto e = store().episode(on_task["episode_id"].get<std::int64_t>());
  EXPECT_EQ(e.task_id, task.id);
  // Notes that are no text become empty, and the episode is recorded all the same.
  EXPECT_EQ(e.details, json::parse(R"({"notes":""})"));
  EXPECT_FALSE(e.reflected_at);  // worth a lesson, but no model answered

  const Value on_goal = call("feedback", Value{{"up", false}, {"id", goal.id}});
  EXPECT_NE(on_goal["episode_id"], on_task["episode_id"]);
  // An episode about a whole goal has no task, which sets it apart from the one above.
  EXPECT_FALSE(store().episode(on_goal["episode_id"].get<std::int64_t>()).task_id);
  // Columns are joined with a bar. After two bad ratings there is exactly one such row, so they
  // are not both written as failed plan calls.
  EXPECT_EQ(sql("SELECT backend, error FROM llm_calls WHERE purpose = 'plan'"),
            std::vector<std::string>{"local|plan rated down by the user"});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM episodes"), std::vector<std::string>{"2"});
}
