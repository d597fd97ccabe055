// Plan templates: recorded when a goal is finished cleanly, matched by goal text,
// credited and charged through the goals that reuse them.
#include "store_fixture.hpp"

using namespace store_test;
using namespace tr_core;
using model::Outcome;

namespace {

// Runs goals through the store to their end and then reads the plan_templates table, either
// through match_template or directly with SQL.
class TemplatesTest : public StoreTest {
 protected:
  // Templates store an embedding and are matched by similarity, so the model must be in place
  // before a goal is finished.
  void SetUp() override { use_test_model(); }

  // A goal with a two-level plan, every task passed in order.
  model::Goal finished_goal(const std::string& title, std::optional<std::string> repo = std::nullopt) {
    auto g = make_goal(title, std::move(repo));
    auto p = new_task("p", std::nullopt, {}, {"parent works"});
    p.estimate_minutes = 30;
    // The tasks come back in batch order: 0 is p, 1 is its subtask s, and 2 is t, which depends on
    // p.
    auto tasks =
        store().insert_tasks(g.id, {p, new_task("s", "p", {}, {"sub works"}), new_task("t", std::nullopt, {"p"})});
    // p is not completed by hand: it closes when s, its only subtask, passes. Then t is the last
    // open task, and passing it finishes the goal and records the template.
    for (auto i : {1, 2}) store().complete_task(tasks[i].id, Outcome::pass, "");
    // This copy was taken before the plan was inserted, so its status is out of date; only its id
    // is of use for reading the goal again.
    return g;
  }

  std::string templates(const std::string& columns) {
    // Gives one text for the whole table, each row ended by a semicolon and in the order stored,
    // so a single comparison also checks the number of rows.
    std::string out;
    for (const auto& r : rows(db(), "SELECT " + columns + " FROM plan_templates ORDER BY rowid")) out += r + ";";
    return out;
  }
};

}  // namespace

TEST_F(TemplatesTest, AFinishedGoalBecomesATemplate) {
  auto g = finished_goal("Add login");
  EXPECT_EQ(store().goal(g.id).status, model::GoalStatus::done);
  // A new template starts with one success, that of its source goal, and no uses.
  EXPECT_EQ(templates("goal_text, repo IS NULL, source_goal, uses, successes, failures, length(embedding)"),
            "Add login|1|" + g.id + "|0|1|0|1536;");
  auto tasks = store().tasks_for_goal(g.id);
  auto plan = store::new_tasks_from_json(value(db(), "SELECT tasks FROM plan_templates"));
  ASSERT_EQ(plan.size(), 3u);
  // The stored plan uses the ids of the source tasks as keys, and parents and dependencies refer
  // to those same ids.
  EXPECT_EQ(plan[0].key, tasks[0].id);
  EXPECT_EQ(plan[0].estimate_minutes, 30);
  EXPECT_EQ(plan[0].criteria, (std::vector<std::string>{"parent works"}));
  EXPECT_EQ(plan[1].parent_key, tasks[0].id);
  EXPECT_EQ(plan[2].depends_on, (std::vector<std::string>{tasks[0].id}));

  auto match = store().match_template("Add login", std::nullopt, 0.85f);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->first.id.size(), 6u);
  EXPECT_EQ(match->first.source_goal, g.id);
  EXPECT_EQ(match->first.tasks, plan);
  EXPECT_EQ(match->first.successes, 1);
  EXPECT_NEAR(match->second, 1.0f, 1e-5);

  // The stored plan goes in again as it is.
  auto again = make_goal("Add login again");
  // The keys are ids that already exist in the store, yet this works because keys only link tasks
  // within a batch and each task gets a new id.
  EXPECT_EQ(store().insert_tasks(again.id, match->first.tasks).size(), 3u);
}

TEST_F(TemplatesTest, AnyFailedAttemptKeepsAGoalFromBecomingATemplate) {
  auto g = make_goal("Flaky");
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  store().complete_task(t.id, Outcome::fail, "");
  // The goal does finish, but the earlier fail stays on record and rules the plan out.
  EXPECT_TRUE(store().complete_task(t.id, Outcome::pass, "").goal_done);
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM plan_templates"), "0");
  // Called directly, because a goal without tasks has no last completion that would trigger it. An
  // empty plan is not stored.
  store().record_plan_template(make_goal("No tasks").id);
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM plan_templates"), "0");
}

TEST_F(TemplatesTest, CancelledTasksAndReferencesToThemAreLeftOut) {
  auto g = make_goal("Partly cancelled");
  auto tasks = store().insert_tasks(g.id, {new_task("p"), new_task("s1", "p"), new_task("s2", "p"), new_task("x"),
                                           new_task("y", std::nullopt, {"x", "p"})});
  store().complete_task(tasks[1].id, Outcome::pass, "");
  // Cancels s2, p and x. With s1 already passed, y is the only open task left, so passing it
  // finishes the goal.
  for (auto i : {2, 0, 3}) store().set_task_status(tasks[i].id, model::TaskStatus::cancelled);
  EXPECT_TRUE(store().complete_task(tasks[4].id, Outcome::pass, "").goal_done);
  auto plan = store::new_tasks_from_json(value(db(), "SELECT tasks FROM plan_templates"));
  // Only s1 and y were done. s1 loses its cancelled parent, and y loses both of its dependencies.
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].key, tasks[1].id);
  EXPECT_EQ(plan[0].parent_key, std::nullopt);
  EXPECT_TRUE(plan[1].depends_on.empty());
  // A leftover reference to a cancelled task would be refused here as an unknown task key.
  EXPECT_EQ(store().insert_tasks(make_goal("Replay").id, plan).size(), 2u);
}

TEST_F(TemplatesTest, GoalsPlannedFromATemplateCreditOrChargeIt) {
  finished_goal("Add login");
  auto tpl = store().match_template("Add login", std::nullopt, 0.85f)->first;

  auto reuse = make_goal("Add login");
  auto tasks = store().insert_tasks(reuse.id, {new_task("a"), new_task("b")});
  store().use_template(reuse.id, tpl.id);
  EXPECT_EQ(store().goal_template(reuse.id), tpl.id);
  // An id that belongs to no goal gives an empty result, not an error.
  EXPECT_EQ(store().goal_template(tasks[0].goal_id + "x"), std::nullopt);
  store().complete_task(tasks[0].id, Outcome::fail, "");  // charged
  store().template_failed(reuse.id);                      // a replaced plan, charged too
  store().complete_task(tasks[0].id, Outcome::pass, "");
  EXPECT_TRUE(store().complete_task(tasks[1].id, Outcome::pass, "").goal_done);  // credited

  // Starting from one success and no failures, the failed attempt and the replaced plan make two
  // failures, and finishing the goal makes the second success.
  EXPECT_EQ(templates("uses, successes, failures"), "1|2|2;");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM plan_templates"), "1") << "a reused plan makes no new template";
  // Failures equal to successes: no longer offered; one more success and it is.
  EXPECT_FALSE(store().match_template("Add login", std::nullopt, 0.5f));
  sql(db(), "UPDATE plan_templates SET successes = 3");
  EXPECT_TRUE(store().match_template("Add login", std::nullopt, 0.5f));
  // A goal without a template changes nothing when charged.
  store().template_failed(make_goal("Other").id);
  EXPECT_EQ(templates("failures"), "2;");
}

TEST_F(TemplatesTest, MatchingRules) {
  auto shop = finished_goal("Add login", "shop");
  finished_goal("Add login", "blog");
  finished_goal("Add login");
  auto ids = rows(db(), "SELECT id FROM plan_templates ORDER BY rowid");
  ASSERT_EQ(ids.size(), 3u);

  // Gives the id of the matched template, or "none", so that each rule fits on one line.
  auto pick = [&](std::optional<std::string> repo, float bound = 0.85f) {
    auto m = store().match_template("Add login", repo, bound);
    return m ? m->first.id : std::string("none");
  };
  // Equal similarity: the first stored wins, among those the repository admits.
  EXPECT_EQ(pick(std::nullopt), ids[0]);
  EXPECT_EQ(pick("shop"), ids[0]);
  EXPECT_EQ(pick("blog"), ids[1]);
  // Repository names are compared with case, so Shop does not find shop and falls back to the
  // template without a repository.
  EXPECT_EQ(pick("Shop"), ids[2]);
  EXPECT_EQ(pick("cafe"), ids[2]);

  // A similarity exactly at the bound qualifies.
  auto v = embed::embed("Add login");
  // Rounding may keep the similarity of a vector with itself from being exactly 1, so the bound is
  // computed. The next larger float must already fail.
  float self = embed::cosine(v, v);
  EXPECT_EQ(pick("blog", self), ids[1]);
  EXPECT_EQ(pick("blog", std::nextafter(self, 2.0f)), "none");

  // A template whose plan is empty or not JSON is never offered.
  sql(db(), "UPDATE plan_templates SET tasks = '[]' WHERE id = '" + ids[0] + "'");
  sql(db(), "UPDATE plan_templates SET tasks = 'not json' WHERE id = '" + ids[2] + "'");
  // ids[0] and ids[2] are now unusable, which leaves the blog template. For shop, those two were
  // the only ones admitted, so nothing is left.
  EXPECT_EQ(pick(std::nullopt), ids[1]);
  EXPECT_EQ(pick("shop"), "none");
  (void)shop;
}

TEST(NewTaskForm, WritesSevenKeysInOrderAndReadsLeniently) {
  store::NewTask t;
  t.key = "k";
  t.title = "T \"quoted\"";
  t.depends_on = {"a"};
  // Empty optionals are written as null and empty lists as [], so all seven keys are present.
  EXPECT_EQ(
      store::new_tasks_to_json({t}),
      R"([{"key":"k","parent_key":null,"title":"T \"quoted\"","description":"","depends_on":["a"],"criteria":[],"estimate_minutes":null}])");
  // The keys stand in another order and one is unknown; reading goes by name and ignores the extra
  // one.
  auto read = store::new_tasks_from_json(
      R"([{"title":"x","key":"k2","description":"d","depends_on":[],"criteria":["c"],"extra":1,"estimate_minutes":5,"parent_key":"k"}])");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].key, "k2");
  EXPECT_EQ(read[0].parent_key, "k");
  EXPECT_EQ(read[0].estimate_minutes, 5);
  EXPECT_EQ(store::new_tasks_from_json(store::new_tasks_to_json({t, read[0]})),
            (std::vector<store::NewTask>{t, read[0]}));
  // Reading is not lenient about a missing criteria list. rfind with position 0 tests only the
  // start of the message, so more text may follow.
  EXPECT_EQ(error_of([] {
              store::new_tasks_from_json(R"([{"key":"k","title":"x","description":"","depends_on":[]}])");
            }).rfind("missing field `criteria`", 0),
            0u);
}
