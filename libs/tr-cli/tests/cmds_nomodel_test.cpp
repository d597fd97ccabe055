// The main job through the real executable on a machine without model files:
// the lexical embedder stands in, and a model that cannot load fails `tr done`
// before anything is written.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "cmds_fixture.hpp"
#include "tr_core/learn/episode.hpp"

namespace {

using namespace cmds_test;

class CmdsNoModel : public CmdsFixture {
 protected:
  // `tr` with a model folder that holds nothing.
  tr_test::RunResult bare(const std::vector<std::string>& args) {
    return tr(args, std::nullopt, {{"TR_MODELS_DIR", no_models_.path().string()}});
  }

  // The other folders looked in hold no model either, or the test means nothing.
  static void expect_no_installed_model() {
    const fs::path bin = fs::canonical(tr_test::bin_dir() / "tallowreach").parent_path();
    for (const fs::path& f : {bin / "../Resources/models", bin / "models", fs::path(TR_MODELS_BUILD_DIR)})
      EXPECT_FALSE(fs::exists(f)) << f << " exists; remove it to run this test";
  }

  // The distinct values of one column, sorted.
  std::vector<std::string> distinct(const std::string& column, const std::string& table) {
    return with_store([&](Store& s) {
      std::vector<std::string> out;
      sqlite3_stmt* st = nullptr;
      const std::string q = "SELECT DISTINCT COALESCE(" + column + ", '-') FROM " + table + " ORDER BY 1";
      EXPECT_EQ(sqlite3_prepare_v2(s.handle(), q.c_str(), -1, &st, nullptr), SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      return out;
    });
  }

  tr_test::TempDir no_models_;
};

TEST_F(CmdsNoModel, TheMainJobWorksWithoutModelFiles) {
  expect_no_installed_model();
  auto llm = bare({"llm"});
  ASSERT_EQ(llm.status, 0) << llm.err;
  EXPECT_NE(llm.out.find("\nembedder: lexical (no model files in " + no_models_.path().string() + ", "),
            std::string::npos)
      << llm.out;

  model_.answer(mcp_test::two_task_plan());
  auto add = bare({"add", "Ship the login page", "--plan"});
  ASSERT_EQ(add.status, 0) << add.err;
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });
  auto tasks = with_store([&](Store& s) { return s.tasks_for_goal(goal.id); });
  ASSERT_EQ(tasks.size(), 2u);

  auto next = bare({"next"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find(tasks[0].id), std::string::npos) << next.out;

  model_.answer(reflect_answer({{"the login form has no tests", "write the form tests first", "global", "", 0.6}}));
  auto done = bare({"done", tasks[0].id});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(with_store([&](Store& s) { return s.attempts(tasks[0].id).size(); }), 1u);

  auto feedback = bare({"feedback", goal.id, "up"});
  ASSERT_EQ(feedback.status, 0) << feedback.err;

  auto learn = bare({"learn", "When deploying, run the tests"});
  ASSERT_EQ(learn.status, 0) << learn.err;
  auto search = bare({"patterns", "search", "deploying the tests"});
  ASSERT_EQ(search.status, 0) << search.err;
  EXPECT_NE(search.out.find("run the tests"), std::string::npos) << search.out;

  EXPECT_EQ(distinct("embedder", "patterns"), std::vector<std::string>{"lexical-v2"});
  EXPECT_EQ(distinct("embedder", "episodes"), std::vector<std::string>{"lexical-v2"});
}

TEST_F(CmdsNoModel, PatternsStoredWithTheModelAreFoundWithoutIt) {
  seed_pattern("the deploy times out", "raise the deploy time limit", 0.6, PatternStatus::approved);
  seed_pattern("tests flake on CI", "rerun the flaky test once", 0.6, PatternStatus::approved, Scope::language, "rust");
  ASSERT_EQ(distinct("embedder LIKE 'minilm:%'", "patterns"), std::vector<std::string>{"1"});

  auto search = bare({"patterns", "search", "the deploy times out"});
  ASSERT_EQ(search.status, 0) << search.err;
  const auto first_line = search.out.substr(0, search.out.find('\n'));
  EXPECT_NE(first_line.find("raise the deploy time limit"), std::string::npos) << search.out;
  EXPECT_EQ(distinct("embedder", "patterns"), std::vector<std::string>{"lexical-v2"});
}

TEST_F(CmdsNoModel, DoneWithAModelThatCannotLoadRecordsNothing) {
  model_.answer(mcp_test::two_task_plan());
  ASSERT_EQ(tr({"add", "Ship the login page", "--plan"}).status, 0);
  auto goal = with_store([](Store& s) { return s.goals(true).at(0); });
  auto task = with_store([&](Store& s) { return s.tasks_for_goal(goal.id).at(0); });

  tr_test::TempDir broken;
  tr_test::write_test_model(broken.path(), 1, false);
  tr_test::write_file(broken / "config.json", "{not json");
  auto failed = tr({"done", task.id}, std::nullopt, {{"TR_MODELS_DIR", broken.path().string()}});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("loading embedding model: "), std::string::npos) << failed.err;
  EXPECT_TRUE(with_store([&](Store& s) { return s.attempts(task.id); }).empty());
  EXPECT_EQ(with_store([&](Store& s) { return s.task(task.id).status; }), tr_core::model::TaskStatus::todo);
  EXPECT_TRUE(with_store([](Store& s) { return s.episodes(10); }).empty());

  // Once the model loads, the retry records the attempt once.
  ASSERT_EQ(tr({"done", task.id, "--no-reflect"}).status, 0);
  EXPECT_EQ(with_store([&](Store& s) { return s.attempts(task.id).size(); }), 1u);
}

}  // namespace
