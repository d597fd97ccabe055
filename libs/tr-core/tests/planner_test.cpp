// The goal planner: the model's answer form, the plan check, prompts and the
// template word swap; and planning goals end to end in a real store against
// fake Ollama and Claude services on 127.0.0.1.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_model.hpp"
#include "test_model.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/graph.hpp"
#include "tr_core/learn/rules.hpp"
#include "tr_core/llm/router.hpp"
#include "tr_core/planner.hpp"
#include "tr_core/store.hpp"
#include "tr_test.hpp"

namespace {

using namespace std::chrono_literals;
using tr_core::config::LlmMode;
using tr_core::json::Value;
using tr_core::llm::Backend;
using tr_core::llm::BackendKind;
using tr_core::llm::Router;
using tr_core::model::Task;
using tr_core::model::TaskStatus;
using tr_core::planner::PlanOutput;
using Canned = tr_test::FakeModelService::Canned;
using tr_test::FakeModelService;
namespace planner = tr_core::planner;

// Builds one task with all seven keys that the schema requires, so that a test can spoil one value
// and leave the rest well formed.
Value task_value(const std::string& key, const std::string& title, const std::string& parent,
                 std::vector<std::string> deps, std::vector<std::string> criteria, std::int64_t estimate,
                 const std::string& description = "") {
  return Value{{"key", key},
               {"title", title},
               {"description", description},
               {"parent", parent},
               {"depends_on", deps},
               {"acceptance_criteria", criteria},
               {"estimate_minutes", estimate}};
}

// The plan as JSON text, the form in which a model's answer carries it.
std::string plan_text(const std::vector<Value>& tasks) { return tr_core::json::write(Value{{"tasks", tasks}}); }

// Reads the plan through the same reader as a model's answer, without going through text, so a
// value of the wrong type would throw here and not in the check under test.
PlanOutput plan_of(const std::vector<Value>& tasks) {
  return tr_core::json::read_value<PlanOutput>(Value{{"tasks", tasks}});
}

// Gives the whole chain of messages of the tr_core::Error that f throws. An exception of another
// type passes through and fails the test.
std::string plan_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tr_core::Error& e) {
    return e.chain();
  }
  // ADD_FAILURE does not stop the test; the empty string returned after it lets the caller go on
  // to its own comparison.
  ADD_FAILURE() << "no error";
  return {};
}

// ---- System prompt and schema ------------------------------------------------------------

TEST(PlannerPrompt, SystemPromptShape) {
  // The exact size and line count pin the prompt's text: rewording it means changing these numbers
  // too. Eleven newlines and no final one make twelve lines.
  const std::string_view p = planner::kSystemPrompt;
  EXPECT_EQ(p.size(), 1103u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 11);
  EXPECT_NE(p.back(), '\n');
  // The first newline of all is the one that starts the blank line before the rules, so the
  // introduction is a single line.
  EXPECT_EQ(p.find("\n\nRules:\n"), p.find('\n'));
}

TEST(PlannerPrompt, Schema) {
  // Not const, since the end of the test changes this copy to show that the next call is
  // unaffected.
  Value s = planner::plan_schema();
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], Value::array({"tasks"}));
  const Value& task = s["properties"]["tasks"]["items"];
  EXPECT_EQ(s["properties"]["tasks"]["type"], "array");
  EXPECT_EQ(task["additionalProperties"], false);
  EXPECT_EQ(task["required"], Value::array({"key", "title", "description", "parent", "depends_on",
                                            "acceptance_criteria", "estimate_minutes"}));
  EXPECT_EQ(task["properties"]["key"], (Value{{"type", "string"}, {"description", "Short unique snake_case id"}}));
  EXPECT_EQ(task["properties"]["depends_on"], (Value{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(task["properties"]["estimate_minutes"], (Value{{"type", "integer"}}));
  // Seven properties match the seven required keys above, so there is no optional key.
  EXPECT_EQ(task["properties"].size(), 7u);
  // Written with every object's keys in alphabetical order.
  EXPECT_EQ(tr_core::json::write(s).rfind("{\"additionalProperties\":false,\"properties\":{\"tasks\":", 0), 0u);
  // A fresh value each call.
  s["type"] = "changed";
  // If the schema were shared between calls, this would read "changed".
  EXPECT_EQ(planner::plan_schema()["type"], "object");
}

TEST(PlannerPrompt, UserPrompt) {
  // With no description, finished tasks or patterns, their sections are left out entirely,
  // headings included.
  EXPECT_EQ(planner::build_user_prompt("Ship it", "", {}, {}), "Goal: Ship it\n");
  Task a, b;
  a.title = "Set up CI";
  b.title = " Write docs ";
  tr_core::learn::Pattern p1, p2;
  p1.trigger = "adding an endpoint";
  p1.guidance = "write the test first";
  p2.trigger = "touching the schema";
  p2.guidance = "add a migration";
  // Texts go in untrimmed: the title " Write docs " keeps both its spaces, which gives two after
  // the dash, and the goal's leading space gives two after "Goal:".
  EXPECT_EQ(planner::build_user_prompt(" Ship it", "Details here ", {a, b}, {p1, p2}),
            "Goal:  Ship it\n"
            "Details: Details here \n"
            "\nAlready completed:\n- Set up CI\n-  Write docs \n"
            "\nLearned patterns:\n- When adding an endpoint: write the test first\n"
            "- When touching the schema: add a migration\n");
}

// ---- The model's answer --------------------------------------------------------------------

TEST(PlanOutputForm, Reads) {
  // An empty list is a readable answer; it is check_plan that refuses it, as "plan has no tasks".
  EXPECT_TRUE(tr_core::json::read_value<PlanOutput>(tr_core::json::parse(R"({"tasks": []})")).tasks.empty());
  // A task may come as an object or as an array of its seven values in field order. Unknown keys
  // such as "priority" and "extra" are skipped, and a negative estimate is read as it stands.
  auto plan = tr_core::json::read_value<PlanOutput>(tr_core::json::parse(R"({"tasks": [
      {"key": "a", "title": "A", "description": "d", "parent": "", "depends_on": [], "acceptance_criteria": ["c"],
       "estimate_minutes": -5, "priority": {"x": null}},
      ["b", "B", "", "a", ["a"], [], 30]], "extra": 1})"));
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(plan.tasks[0].estimate_minutes, -5);
  EXPECT_EQ(plan.tasks[0].acceptance_criteria, std::vector<std::string>{"c"});
  EXPECT_EQ(plan.tasks[1].key, "b");
  EXPECT_EQ(plan.tasks[1].parent, "a");
  EXPECT_EQ(plan.tasks[1].depends_on, std::vector<std::string>{"a"});
  EXPECT_EQ(plan.tasks[1].estimate_minutes, 30);
}

TEST(PlanOutputForm, Refusals) {
  // The inside of a task object without its braces and without estimate_minutes, so that each of
  // the first cases can append its own ending.
  const std::string good =
      R"("key":"a","title":"A","description":"","parent":"","depends_on":[],"acceptance_criteria":["c"])";
  struct Case {
    std::string text;
    std::string error;
  };
  // The integer 9223372036854775808 is 2^63, one more than an i64 holds. An array of values must
  // have the exact length: eight values for a task are refused just as three are. Where both key
  // and title are wrong, the error speaks of key.
  const Case cases[] = {
      {R"({"tasks":[{)" + good + R"(}]})", "missing field `estimate_minutes`"},
      {R"({"tasks":[{)" + good + R"(,"estimate_minutes":30.0}]})", "invalid type: floating point `30.0`, expected i64"},
      {R"({"tasks":[{)" + good + R"(,"estimate_minutes":"30"}]})", "invalid type: string \"30\", expected i64"},
      {R"({"tasks":[{)" + good + R"(,"estimate_minutes":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tasks":[{"key":"a","title":"A","description":"","parent":null,"depends_on":[],"acceptance_criteria":[],"estimate_minutes":1}]})",
       "invalid type: unit value, expected a string"},
      {R"({"tasks":[{"key":"a","title":"A","description":"","parent":"","depends_on":"b","acceptance_criteria":[],"estimate_minutes":1}]})",
       "invalid type: string \"b\", expected a sequence"},
      {R"({"tasks":[{"key":8,"title":7,"description":"","parent":"","depends_on":[],"acceptance_criteria":[],"estimate_minutes":1}]})",
       "invalid type: integer `8`, expected a string"},
      // A wrong value is reported before a missing key.
      {R"({"tasks":[{"title":7,"description":"","parent":"","depends_on":[],"acceptance_criteria":[],"estimate_minutes":1}]})",
       "invalid type: integer `7`, expected a string"},
      {R"([{"key":"a"}])", "invalid type: map, expected a sequence"},
      {R"([])", "invalid length 0, expected struct PlanOutput with 1 element"},
      {R"({"tasks":[["a","A","","",[],["c"],1,"more"]]})", "invalid length 8, expected fewer elements in array"},
      {R"({"tasks":[["a","A",""]]})", "invalid length 3, expected struct PlannedTask with 7 elements"},
      {R"({"tasks":["a"]})", "invalid type: string \"a\", expected struct PlannedTask"},
      {R"(null)", "invalid type: unit value, expected struct PlanOutput"},
      {R"({"plan":[]})", "missing field `tasks`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      tr_core::json::read_value<PlanOutput>(tr_core::json::parse(c.text));
      ADD_FAILURE() << "accepted";
    } catch (const tr_core::json::ReadError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

// ---- The plan check ----------------------------------------------------------------------

TEST(CheckPlan, Rules) {
  // The title is never blank, whatever the key, so leaf(" ") below is refused for its key alone.
  // Criteria default to one that counts.
  auto leaf = [](const std::string& key, std::vector<std::string> criteria = {"done"}, const std::string& parent = "") {
    return task_value(key, "Title " + key, parent, {}, std::move(criteria), 30);
  };
  std::vector<Value> forty;
  // Forty tasks are the most a plan may have. The keys t0 to t39 all differ, so the count is the
  // only thing that the forty-first task can break.
  for (int i = 0; i < 40; ++i) forty.push_back(leaf("t" + std::to_string(i)));
  EXPECT_NO_THROW(planner::check_plan(plan_of(forty)));
  auto forty_one = forty;
  forty_one.push_back(leaf("t40"));
  EXPECT_EQ(plan_error_of([&] { planner::check_plan(plan_of(forty_one)); }), "plan has 41 tasks (max 40)");
  EXPECT_EQ(plan_error_of([&] { planner::check_plan(plan_of({})); }), "plan has no tasks");

  // A parent needs no criteria of its own; a leaf with blank criteria fails.
  EXPECT_NO_THROW(planner::check_plan(plan_of({leaf("p", {}), leaf("c", {"x"}, "p")})));
  // Criteria of only blanks count as none. The message quotes the key with escapes, so the quote
  // inside q"k comes out with a backslash before it.
  EXPECT_EQ(plan_error_of([&] {
              planner::check_plan(plan_of({leaf("p", {}), leaf("q\"k", {" ", ""}, "p")}));
            }),
            "task \"q\\\"k\" has no acceptance criteria");
  // The parent key must match exactly as written.
  EXPECT_EQ(plan_error_of([&] {
              // The task "p " is not the "p" that c names as its parent, so it counts as a leaf
              // and needs criteria, which it lacks.
              planner::check_plan(plan_of({leaf("p ", {}), leaf("c", {"x"}, "p")}));
            }),
            "task \"p \" has no acceptance criteria");
  EXPECT_EQ(plan_error_of([&] { planner::check_plan(plan_of({leaf(" ")})); }), "task with empty key or title");
  // A title of only a tab counts as empty, like the blank key above.
  EXPECT_EQ(plan_error_of([&] { planner::check_plan(plan_of({task_value("a", "\t", "", {}, {"c"}, 1)})); }),
            "task with empty key or title");

  // Graph faults are those of the dependency check.
  const std::vector<std::vector<Value>> bad_graphs = {
      {leaf("a"), leaf("b", {"x"}, "zz")},
      {task_value("a", "A", "", {"b"}, {"c"}, 1), task_value("b", "B", "", {"a"}, {"c"}, 1)},
      {leaf("a"), leaf("a")},
  };
  // In turn: a parent that is no task, two tasks that depend on each other, and a key used twice.
  // All of them have titles and criteria, so they get past the earlier rules.
  for (const auto& tasks : bad_graphs) {
    const PlanOutput plan = plan_of(tasks);
    // The wording is taken from the graph check itself, so this test holds check_plan to passing
    // that message on unchanged and not to a particular text.
    const std::string expected = plan_error_of([&] { tr_core::graph::validate(planner::nodes(plan)); });
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(plan_error_of([&] { planner::check_plan(plan); }), expected);
  }
}

TEST(CheckPlan, Nodes) {
  // The nodes hold string views, so the plan is kept in a variable that outlives them.
  const PlanOutput plan = plan_of({task_value("a", "A", "", {"b"}, {"c"}, 1), task_value("b", "B", "a", {}, {}, 1)});
  auto n = planner::nodes(plan);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].key, "a");
  // An empty parent in the answer means a top-level task and becomes no value at all.
  EXPECT_FALSE(n[0].parent);
  EXPECT_EQ(n[0].depends_on, std::vector<std::string_view>{"b"});
  EXPECT_EQ(n[1].parent, std::optional<std::string_view>("a"));
}

// ---- Template word swap --------------------------------------------------------------------

TEST(Templates, Words) {
  // Each of these punctuation marks separates words, as do whitespace, the newline and the
  // ideographic space U+3000. Neighbouring separators yield no empty words.
  EXPECT_EQ(planner::words("Add login page, to the (admin) app!\n\u3000x\"y'z`w;v:u?t.s"),
            (std::vector<std::string>{"Add", "login", "page", "to", "the", "admin", "app", "x", "y", "z", "w", "v", "u",
                                      "t", "s"}));
  // A no-break space separates too, but a hyphen does not: "b-c" is one word. Repeated words are
  // kept, which the count of differing words in instantiate relies on.
  EXPECT_EQ(planner::words("a a\u00a0b-c"), (std::vector<std::string>{"a", "a", "b-c"}));
  EXPECT_TRUE(planner::words(" ,. ").empty());
}

TEST(Templates, ReplaceWord) {
  const std::vector<std::string> removed = {"login"}, added = {"signup"};
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"Build login form", "Build signup form"},
      {"login-form and relogin and login_x", "login-form and relogin and login_x"},
      {"Test login.", "Test signup."},
      {"login", "signup"},
      {"(login) login login2 \u00e9login login\u00e9", "(signup) signup login2 \u00e9login login\u00e9"},
      {"loginlogin login", "loginlogin signup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(planner::replace_word(removed, added, c.text), c.expected);
  }
  // A swap needs exactly one removed and one added word. With two of each it is not clear which
  // replaces which, so the text comes back as it was.
  EXPECT_EQ(planner::replace_word({"login", "page"}, {"signup", "view"}, "login page"), "login page");
  // With nothing removed there is no word to look for, even though one was added.
  EXPECT_EQ(planner::replace_word({}, {"signup"}, "login"), "login");
}

TEST(Templates, Instantiate) {
  tr_core::store::PlanTemplate t;
  // Compared with the goal below, only one word differs, login against signup, and that pair is
  // then swapped through the tasks' texts.
  t.goal_text = "Add login page to the admin app";
  tr_core::store::NewTask a{
      "k1", std::nullopt, "Build login form", "The login form.", {}, {"login works", "relogin stays"}, 30};
  // The parent and dependency name k1, so they hold only if the swap leaves keys alone. The
  // hyphenated "login-form" is another word than "login" and must stay.
  tr_core::store::NewTask b{"k2", "k1", "Style it", "login-form css", {"k1"}, {"looks right"}, std::nullopt};
  t.tasks = {a, b};

  auto swapped = planner::instantiate(t, "Add signup page to the admin app");
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0].title, "Build signup form");
  EXPECT_EQ(swapped[0].description, "The signup form.");
  // Criteria are swapped one by one; "relogin" merely contains the word and is kept.
  EXPECT_EQ(swapped[0].criteria, (std::vector<std::string>{"signup works", "relogin stays"}));
  EXPECT_EQ(swapped[0].key, "k1");
  EXPECT_EQ(swapped[0].estimate_minutes, 30);
  EXPECT_EQ(swapped[1].parent_key, "k1");
  EXPECT_EQ(swapped[1].depends_on, std::vector<std::string>{"k1"});
  EXPECT_EQ(swapped[1].description, "login-form css");

  // Two words differ: unchanged; a removed word that occurs twice counts twice.
  EXPECT_EQ(planner::instantiate(t, "Add signup view to the admin app"), t.tasks);
  // The old goal now loses "login" twice and the new one gains "signup" once. Two words against
  // one is no simple swap, so the tasks come back untouched.
  t.goal_text = "Add login page to the login app";
  EXPECT_EQ(planner::instantiate(t, "Add signup page to the app"), t.tasks);
}

// ---- Planning goals end to end -----------------------------------------------------------

class PlanGoalTest : public ::testing::Test {
 protected:
  // The embedder needs a model before the first embedding in this process.
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  // Every test gets a store of its own in a fresh directory, so the counts over whole tables below
  // see only that test's rows.
  PlanGoalTest() : store_(tr_core::store::Store::open(home_ / "tallowreach.db")) {}

  // Both backends talk to the one fake service, which tells them apart by path: /api/chat for
  // Ollama and /v1/messages for Claude.
  Router router(LlmMode mode = LlmMode::hybrid) { return router_at(fake_.url(), mode); }

  // Both backends at `url`.
  static Router router_at(const std::string& url, LlmMode mode = LlmMode::hybrid) {
    tr_core::llm::ollama::Options lo;
    lo.timeout = 5s;
    tr_core::llm::claude::Options co;
    co.base_url = url;
    co.timeout = 5s;
    // Waits that the client takes through this hook return at once, so they cost the tests no
    // time.
    co.sleep = [](std::chrono::milliseconds) {};
    return Router(Backend(std::in_place_type<tr_core::llm::ollama::OllamaClient>, url, "qwen3:30b-a3b", lo),
                  Backend(std::in_place_type<tr_core::llm::claude::ClaudeClient>, "sk-plan", "claude-sonnet-5-5",
                          "claude-haiku-5-5", co),
                  mode);
  }

  // The plan travels as a string inside the message and not as nested JSON, so the planner has to
  // parse it a second time.
  void ollama_answers(const std::string& content) {
    fake_.reply_json("/api/chat", tr_core::json::write(Value{{"message", {{"content", content}}}, {"eval_count", 9}}));
  }
  void claude_answers(const std::string& text) {
    // The model named in the reply ends in "-x", unlike the configured one, so a test can tell
    // that the result reports the model that answered.
    fake_.reply_json("/v1/messages",
                     tr_core::json::write(Value{{"model", "claude-sonnet-5-5-x"},
                                                {"content", Value::array({Value{{"type", "text"}, {"text", text}}})},
                                                {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}}));
  }

  tr_core::model::Goal goal(const std::string& title, const std::string& description = "") {
    return store_.create_goal(title, description, tr_core::context::ProjectContext{});
  }

  // The chat request that the fake Ollama server received, by index.
  Value chat_request(std::size_t i = 0) {
    // Only chat requests are counted, so calls to Claude do not shift the index. Asking for one
    // that never came throws from at() and fails the test.
    std::vector<Value> chats;
    for (const auto& s : fake_.seen())
      if (s.path == "/api/chat") chats.push_back(tr_core::json::parse(s.body));
    return chats.at(i);
  }

  void exec(const std::string& sql) {
    // ASSERT_EQ returns from this helper only; the calling test goes on with the failure recorded.
    ASSERT_EQ(sqlite3_exec(store_.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Gives the first column of the first row, or -1 if there is no row or the statement did not
  // compile, so that a broken query is not taken for a count of 0.
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(store_.handle(), sql.c_str(), -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  }
  // Makes the stored templates carry the embedding of `text` (or its opposite).
  void set_template_embedding(const std::string& text, float sign = 1.0f) {
    // Tests store the new goal's own embedding on the template, so the match does not depend on
    // how near the test model puts two different texts. A sign of -1 turns the vector round, which
    // makes it as unlike as it can be.
    auto v = tr_core::embed::embed(text);
    for (auto& x : v) x *= sign;
    sqlite3_stmt* st = nullptr;
    // There is no WHERE: every template gets the vector. The tests that use this have a single
    // template.
    sqlite3_prepare_v2(store_.handle(), "UPDATE plan_templates SET embedding = ?1", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, v.data(), static_cast<int>(v.size() * sizeof(float)), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // A finished goal whose plan becomes a template.
  tr_core::model::Goal finished_source() {
    // This title differs by one word from "Add signup page to the admin app", the goal that later
    // tests plan from the template.
    auto source = goal("Add login page to the admin app");
    std::vector<tr_core::store::NewTask> batch = {
        {"a", std::nullopt, "Build login form", "Fields for the login.", {}, {"login form renders"}, 60},
        {"b", std::nullopt, "Wire login-form submit", "", {"a"}, {"relogin works"}, std::nullopt},
    };
    // Finishing the last task finishes the goal, which keeps its plan as a template.
    for (const auto& t : store_.insert_tasks(source.id, batch))
      store_.complete_task(t.id, tr_core::model::Outcome::pass, "");
    // Checked here so that a test of reuse cannot go on unnoticed without a template to reuse.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM plan_templates"), 1);
    return source;
  }

  // The order matters: home_ must exist before store_ opens its database in it, and it is
  // destroyed only after the store has been closed.
  FakeModelService fake_;
  tr_test::TempDir home_;
  tr_core::store::Store store_;
};

TEST_F(PlanGoalTest, ModelPlanIsOrderedAndStored) {
  auto g = goal("Ship the signup flow");
  // The answer is deliberately untidy: ui_form comes before its parent, ui depends on a task
  // listed last, texts have stray blanks, one criterion is blank and two estimates are not
  // positive.
  ollama_answers(plan_text({
      task_value("ui_form", "  Build the form ", "ui", {}, {"  form renders ", "   "}, 30, " fields "),
      task_value("ui", "Build UI", "", {"api"}, {}, 0),
      task_value("api", "Write API", "", {}, {"returns 200"}, -5),
      task_value("ui_tests", "Test UI", "ui", {"ui_form"}, {"tests pass"}, 45),
  }));
  auto result = planner::plan_goal(store_, router(), g.id, false);

  EXPECT_EQ(result.backend, BackendKind::local);
  EXPECT_EQ(result.model, "qwen3:30b-a3b");
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(result.pattern_ids.empty());  // no patterns stored
  EXPECT_FALSE(result.reused_from);

  // Parents first, each followed by its subtasks in the model's order.
  const auto& t = result.tasks;
  // The top-level tasks are ui and api in the model's order, and ui is followed by ui_form and
  // ui_tests. Dependencies do not move a task: Build UI stays ahead of Write API although it
  // depends on it.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].title, "Build UI");
  EXPECT_EQ(t[1].title, "Build the form");
  EXPECT_EQ(t[2].title, "Test UI");
  EXPECT_EQ(t[3].title, "Write API");
  // Positions run from 0 through the whole plan and do not start again under each parent.
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(t[i].position, static_cast<std::int64_t>(i));
  EXPECT_EQ(t[1].parent_id, t[0].id);
  EXPECT_EQ(t[2].parent_id, t[0].id);
  EXPECT_FALSE(t[3].parent_id);
  // The model's keys have been turned into the ids of the stored tasks, even where the key belongs
  // to a task placed later.
  EXPECT_EQ(t[0].depends_on, std::vector<std::string>{t[3].id});
  EXPECT_EQ(t[2].depends_on, std::vector<std::string>{t[1].id});
  EXPECT_EQ(t[1].description, "fields");
  // Of "  form renders " and the blank criterion, only the first is kept, trimmed.
  ASSERT_EQ(t[1].criteria.size(), 1u);
  EXPECT_EQ(t[1].criteria[0].text, "form renders");
  EXPECT_TRUE(t[0].criteria.empty());
  // An estimate of zero or less is stored as no estimate and does not make the plan fail.
  EXPECT_FALSE(t[0].estimate_minutes);  // 0
  EXPECT_EQ(t[1].estimate_minutes, 30);
  EXPECT_FALSE(t[3].estimate_minutes);  // -5
  // The result holds the tasks just as the store gives them back, ids and positions included.
  EXPECT_EQ(store_.tasks_for_goal(g.id), t);

  auto stored = store_.goal(g.id);
  EXPECT_EQ(stored.status, tr_core::model::GoalStatus::planned);
  EXPECT_EQ(stored.planned_by, "local");
  EXPECT_EQ(store_.goal_patterns(g.id), result.pattern_ids);

  Value req = chat_request();
  EXPECT_EQ(req["messages"][0]["content"], std::string(planner::kSystemPrompt));
  const std::string prompt = req["messages"][1]["content"];
  EXPECT_EQ(prompt.rfind("Goal: Ship the signup flow\n", 0), 0u);
  // The goal has no description, so the prompt has no such line.
  EXPECT_EQ(prompt.find("Details:"), std::string::npos);
  // The schema goes along with the request, so the server can hold the model to the form that the
  // reader expects.
  EXPECT_EQ(req["format"], planner::plan_schema());
  EXPECT_EQ(req["options"]["num_predict"], 16000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM llm_calls WHERE purpose = 'plan' AND backend = 'local' AND ok = 1"), 1);
}

TEST_F(PlanGoalTest, ShownPatternsAreLinked) {
  auto g = goal("Harden the payment webhook", "Retry and verify signatures");
  tr_core::learn::NewPattern p;
  // The trigger repeats the goal's title and description, so that the search has a close match to
  // find.
  p.trigger = "Harden the payment webhook\nRetry and verify signatures";
  p.guidance = "Verify the signature before parsing the body";
  p.status = tr_core::learn::PatternStatus::approved;
  p.confidence = 0.9;
  store_.add_pattern(p);
  const auto context = tr_core::learn::for_goal(g);
  // The same search with the same limit as the planner's gives the expected ids in their order. It
  // must find something, or the comparisons below would hold for two empty lists.
  auto found = store_.search_patterns(context.text, context, planner::kPlanPatterns);
  ASSERT_FALSE(found.empty());

  ollama_answers(plan_text({task_value("a", "Verify signatures", "", {}, {"bad signature is refused"}, 60)}));
  auto result = planner::plan_goal(store_, router(), g.id, false);
  std::vector<std::string> ids;
  for (const auto& [pattern, score] : found) ids.push_back(pattern.id);
  EXPECT_EQ(result.pattern_ids, ids);
  // The link is stored with the goal as well as returned, in the order in which the patterns were
  // shown.
  EXPECT_EQ(store_.goal_patterns(g.id), ids);
  const std::string prompt = chat_request()["messages"][1]["content"];
  EXPECT_NE(prompt.find("Details: Retry and verify signatures\n"), std::string::npos);
  EXPECT_NE(
      prompt.find("\nLearned patterns:\n- When " + found[0].first.trigger + ": " + found[0].first.guidance + "\n"),
      std::string::npos);
}

TEST_F(PlanGoalTest, FailedAnswerMovesToTheNextBackend) {
  auto g = goal("Add dark mode");
  // This answer reads well but its only criterion is blank, so it is the plan check that refuses
  // it. Such a refusal counts as a failure of the backend, and the next one is asked.
  ollama_answers(plan_text({task_value("theme", "Add theme switch", "", {}, {" "}, 60)}));
  claude_answers(plan_text({task_value("theme", "Add theme switch", "", {}, {"switch toggles"}, 60)}));
  auto result = planner::plan_goal(store_, router(), g.id, false);
  EXPECT_EQ(result.backend, BackendKind::claude);
  // The name comes from Claude's reply and not from the configured model.
  EXPECT_EQ(result.model, "claude-sonnet-5-5-x");
  // A plan that succeeds in the end still reports the backends that failed before it, with their
  // reasons.
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].first, BackendKind::local);
  EXPECT_EQ(result.failures[0].second, "task \"theme\" has no acceptance criteria");
  EXPECT_EQ(store_.goal(g.id).planned_by, "claude");
  EXPECT_EQ(result.tasks.size(), 1u);
}

TEST_F(PlanGoalTest, AnswerThatFailsEverywhereStoresNothing) {
  auto g = goal("Add dark mode");
  // The two backends fail at different stages: the local plan can be read but its task depends on
  // itself, while Claude's task lacks a title and cannot be read at all.
  ollama_answers(plan_text({task_value("a", "A", "", {"a"}, {"c"}, 10)}));
  claude_answers(R"({"tasks": [{"key": "a"}]})");
  const std::string e = plan_error_of([&] { planner::plan_goal(store_, router(), g.id, false); });
  const std::string self_dep =
      plan_error_of([&] { planner::check_plan(plan_of({task_value("a", "A", "", {"a"}, {"c"}, 10)})); });
  // The error lists the backends in the order they were asked. A failed plan check appears as it
  // is, and an answer of the wrong form gets a prefix saying so.
  EXPECT_EQ(e, "all LLM backends failed for plan:\n  local: " + self_dep +
                   "\n  claude: output did not match schema: missing field `title`");
  EXPECT_TRUE(store_.tasks_for_goal(g.id).empty());
  auto stored = store_.goal(g.id);
  // The goal stays open and unplanned, so it can be planned again without replacing anything.
  EXPECT_EQ(stored.status, tr_core::model::GoalStatus::open);
  EXPECT_FALSE(stored.planned_by);
  // An answer that arrived but was refused is logged as a failed call, one for each backend.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM llm_calls WHERE ok = 0"), 2);
}

TEST_F(PlanGoalTest, RefusesAGoalWithTasksUnlessReplacing) {
  auto g = goal("Add dark mode");
  store_.insert_tasks(g.id, {{"a", std::nullopt, "Existing", "", {}, {"c"}, std::nullopt}});
  EXPECT_EQ(plan_error_of([&] { planner::plan_goal(store_, router(), g.id, false); }),
            "goal " + g.id + " already has tasks; use --replace to replan the unfinished ones");
  EXPECT_EQ(store_.tasks_for_goal(g.id).size(), 1u);
  // The refusal comes before any request, so no model is asked for a plan that could not be
  // stored.
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_FALSE(plan_error_of([&] { planner::plan_goal(store_, router(), "nosuch", false); }).empty());
}

TEST_F(PlanGoalTest, ReplanKeepsFinishedWork) {
  auto g = goal("Add dark mode");
  // One task for each fate in a replan: finished, cancelled and still open. Only the open one is
  // to be replaced.
  auto first = store_.insert_tasks(g.id, {{"done", std::nullopt, "Pick colours", "", {}, {"c"}, std::nullopt},
                                          {"gone", std::nullopt, "Dropped idea", "", {}, {"c"}, std::nullopt},
                                          {"open", std::nullopt, "Old open task", "", {}, {"c"}, std::nullopt}});
  store_.complete_task(first[0].id, tr_core::model::Outcome::pass, "");
  store_.set_task_status(first[1].id, TaskStatus::cancelled);

  ollama_answers(plan_text({task_value("css", "Write the CSS", "", {}, {"dark page"}, 90)}));
  auto result = planner::plan_goal(store_, router(), g.id, true);

  auto tasks = store_.tasks_for_goal(g.id);
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].title, "Pick colours");
  EXPECT_EQ(tasks[1].title, "Dropped idea");
  EXPECT_EQ(tasks[2].title, "Write the CSS");
  EXPECT_EQ(tasks[2].id, result.tasks.at(0).id);
  // New tasks are placed after the kept ones, so the finished work keeps its place in the list.
  EXPECT_GT(tasks[2].position, tasks[1].position);
  const std::string prompt = chat_request()["messages"][1]["content"];
  EXPECT_NE(prompt.find("\nAlready completed:\n- Pick colours\n"), std::string::npos);
  // The cancelled task stays in the store, but the model is not told that it was completed.
  EXPECT_EQ(prompt.find("Dropped idea"), std::string::npos);
}

TEST_F(PlanGoalTest, ReplanThatFailsChangesNothing) {
  finished_source();
  auto g = goal("Add signup page to the admin app");
  set_template_embedding(tr_core::store::goal_text(g.title, g.description));
  // This first plan comes from the template, since no fake answer has been set up yet. Replanning
  // such a goal is what can count a failure against the template.
  auto planned = planner::plan_goal(store_, router(), g.id, false).tasks;
  ASSERT_EQ(planned.size(), 2u);
  // With one task finished and one open, a replan that removed the open one too early would show
  // in the comparison below.
  store_.complete_task(planned[0].id, tr_core::model::Outcome::pass, "");
  const auto tasks_before = store_.tasks_for_goal(g.id);
  const auto goal_before = store_.goal(g.id);

  std::string down_url;
  {
    // The service lives only within this block, so its address is left with nothing behind it.
    FakeModelService gone;
    down_url = gone.url();
  }
  // The local answer depends on itself; Claude's misses the titles.
  ollama_answers(plan_text({task_value("a", "A", "", {"a"}, {"c"}, 10)}));
  claude_answers(R"({"tasks": [{"key": "a"}]})");
  const std::vector<std::pair<std::string, std::string>> cases = {{"service down", down_url},
                                                                  {"invalid plan", fake_.url()}};
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    const std::string e = plan_error_of([&] { planner::plan_goal(store_, router_at(url), g.id, true); });
    // Only the start is compared, since the reasons that follow differ between the two cases.
    EXPECT_EQ(e.rfind("all LLM backends failed for plan:", 0), 0u) << e;
    EXPECT_EQ(store_.tasks_for_goal(g.id), tasks_before);
    EXPECT_EQ(store_.goal(g.id), goal_before);
    // The template is not blamed for a replan that came to nothing; the count rises only when a
    // new plan replaces the reused one.
    EXPECT_EQ(scalar("SELECT failures FROM plan_templates"), 0);
  }
}

TEST_F(PlanGoalTest, ReusesASimilarFinishedPlanWithoutTheModel) {
  auto source = finished_source();
  auto g = goal("Add signup page to the admin app");
  set_template_embedding(tr_core::store::goal_text(g.title, g.description));

  auto result = planner::plan_goal(store_, router(), g.id, false);
  // Neither backend was contacted. No answers are set up at this point either, so the plan can
  // only come from the template.
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(result.backend, BackendKind::cache);
  EXPECT_EQ(result.reused_from, source.title);
  EXPECT_GE(result.similarity, planner::kTemplateSimilarity);
  EXPECT_TRUE(result.model.empty());
  EXPECT_TRUE(result.failures.empty());
  EXPECT_TRUE(result.pattern_ids.empty());
  ASSERT_EQ(result.tasks.size(), 2u);
  // The goals differ in login against signup, so the word is swapped in titles, descriptions and
  // criteria. The second task keeps "login-form" and "relogin", which are other words.
  EXPECT_EQ(result.tasks[0].title, "Build signup form");
  EXPECT_EQ(result.tasks[0].description, "Fields for the signup.");
  EXPECT_EQ(result.tasks[0].criteria.at(0).text, "signup form renders");
  EXPECT_EQ(result.tasks[0].estimate_minutes, 60);
  EXPECT_EQ(result.tasks[1].title, "Wire login-form submit");
  EXPECT_EQ(result.tasks[1].criteria.at(0).text, "relogin works");
  // The dependency points at the new goal's own task and not at the source's.
  EXPECT_EQ(result.tasks[1].depends_on, std::vector<std::string>{result.tasks[0].id});
  // The source's tasks were completed, but their copies start afresh.
  EXPECT_EQ(result.tasks[0].status, TaskStatus::todo);

  EXPECT_EQ(store_.goal(g.id).planned_by, "cache");
  EXPECT_EQ(store_.goal(g.id).status, tr_core::model::GoalStatus::planned);
  EXPECT_EQ(scalar("SELECT uses FROM plan_templates"), 1);
  // The goal remembers which template it came from, which lets a later replan count against it.
  EXPECT_TRUE(store_.goal_template(g.id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM llm_calls"), 0);

  // Replanning it counts a failure against the template and never reuses it.
  ollama_answers(plan_text({task_value("x", "Do it by hand", "", {}, {"done"}, 30)}));
  // The template still carries this goal's own embedding, so by similarity alone it would be
  // chosen again; replacing goes to the model instead.
  auto again = planner::plan_goal(store_, router(), g.id, true);
  EXPECT_EQ(again.backend, BackendKind::local);
  EXPECT_EQ(scalar("SELECT failures FROM plan_templates"), 1);
}

TEST_F(PlanGoalTest, ReusedPlanOfAGoalThatIsGone) {
  auto source = finished_source();
  // Only the source goal is removed. Its template stays behind and can still be matched.
  exec("DELETE FROM goals WHERE id = '" + source.id + "'");
  auto g = goal("Add login page to the admin app");
  set_template_embedding(tr_core::store::goal_text(g.title, g.description));
  auto result = planner::plan_goal(store_, router(), g.id, false);
  // The plan is still reused and named, although the deleted goal can no longer supply its title.
  EXPECT_EQ(result.reused_from, "Add login page to the admin app");
  // Both goals have the same text, so there is no word to swap and the title stays as it was.
  EXPECT_EQ(result.tasks.at(0).title, "Build login form");
}

TEST_F(PlanGoalTest, DissimilarOrUnreadableTemplatesLeaveItToTheModel) {
  finished_source();
  auto g = goal("Add signup page to the admin app");
  // The reversed vector puts the template as far as possible from the goal, well below the
  // similarity that reuse needs.
  set_template_embedding(tr_core::store::goal_text(g.title, g.description), -1.0f);
  ollama_answers(plan_text({task_value("x", "Model task", "", {}, {"done"}, 30)}));
  EXPECT_EQ(planner::plan_goal(store_, router(), g.id, false).backend, BackendKind::local);

  // A template lookup that fails only means the model is asked.
  auto h = goal("Add signup page to the admin app");
  // Text in place of the vector makes the stored embedding unreadable, and planning must still
  // succeed.
  exec("UPDATE plan_templates SET embedding = 'not a vector'");
  EXPECT_EQ(planner::plan_goal(store_, router(), h.id, false).backend, BackendKind::local);
  // Neither plan counted as a use of the template.
  EXPECT_EQ(scalar("SELECT uses FROM plan_templates"), 0);
}

TEST_F(PlanGoalTest, NoBackendForPlan) {
  auto g = goal("Add dark mode");
  // With no backend at all the error says how to set one up, unlike the list of reasons given when
  // backends were asked and failed.
  Router none(std::nullopt, std::nullopt, LlmMode::hybrid);
  EXPECT_EQ(plan_error_of([&] { planner::plan_goal(store_, none, g.id, false); }),
            "no LLM backend available for plan: set ANTHROPIC_API_KEY or run `tr auth set-key`");
  // Nothing was asked, so no call is logged, not even a failed one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM llm_calls"), 0);
}

}  // namespace
