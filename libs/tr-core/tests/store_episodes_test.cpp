// Work episodes and the durations of similar past tasks.
#include <iostream>

#include "store_fixture.hpp"
#include "tr_core/learn/episode.hpp"

using namespace store_test;
using namespace tr_core;
using learn::EpisodeKind;
using learn::EpisodeOutcome;

namespace {

// Checks how work episodes are stored, listed and marked as reflected, and how the durations of
// similar passed tasks are found through their vectors. Most tests record through the store, then
// read back through it or with plain SQL to see the raw columns. The tests of model loading need
// another model folder, which is taken from the environment, so they run this test program again
// as a child process and inspect both its output and the shared store file.
class EpisodesTest : public StoreTest {
 protected:
  void SetUp() override { use_test_model(); }

  std::int64_t record(EpisodeKind kind, EpisodeOutcome outcome, std::string embed_text,
                      std::optional<std::int64_t> duration = std::nullopt) {
    learn::NewEpisode e;
    e.kind = kind;
    e.outcome = outcome;
    // Must come before embed_text is moved from on the next line, or the summary could lose its
    // text.
    e.summary = "summary of " + embed_text;
    e.embed_text = std::move(embed_text);
    e.duration_secs = duration;
    return store().record_episode(e);
  }
};

}  // namespace

TEST_F(EpisodesTest, RecordAndReadBack) {
  auto g = make_goal();
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  learn::NewEpisode full;
  full.kind = EpisodeKind::task;
  full.goal_id = g.id;
  full.task_id = t.id;
  full.outcome = EpisodeOutcome::fail;
  full.summary = "it broke";
  full.details = json::Value{{"criteria", json::Value::array({"a", "b"})}, {"ratio", 0.5}};
  full.duration_secs = 90;
  // The quote inside the first id checks that the list is written as properly escaped JSON.
  full.patterns_used = {"p1\"x", "p2"};
  full.embed_text = "Task a";
  auto id = store().record_episode(full);
  auto e = store().episode(id);
  EXPECT_EQ(e.id, id);
  EXPECT_EQ(e.kind, EpisodeKind::task);
  EXPECT_EQ(e.goal_id, g.id);
  EXPECT_EQ(e.task_id, t.id);
  EXPECT_EQ(e.outcome, EpisodeOutcome::fail);
  EXPECT_EQ(e.summary, "it broke");
  EXPECT_EQ(e.details, full.details);
  EXPECT_EQ(e.duration_secs, 90);
  EXPECT_EQ(e.patterns_used, full.patterns_used);
  EXPECT_EQ(e.reflected_at, std::nullopt);
  // The raw columns show what the parsed episode hides: details and patterns_used are compact JSON
  // text, and each row gets a uid of 16 characters.
  auto stored = rows(db(), "SELECT details, patterns_used, embed_text, length(uid) FROM episodes");
  EXPECT_EQ(stored, (std::vector<std::string>{R"({"criteria":["a","b"],"ratio":0.5}|["p1\"x","p2"]|Task a|16)"}));
  // The vector's rowid is the episode's id; nothing else links the two tables.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM episode_vec WHERE rowid = " + std::to_string(id)), "1");

  learn::NewEpisode bare;
  bare.kind = EpisodeKind::feedback;
  bare.outcome = EpisodeOutcome::up;
  bare.summary = "liked";
  auto bare_id = store().record_episode(bare);
  EXPECT_GT(bare_id, id);
  // In SQL, joining text with NULL gives NULL, hence the COALESCE calls. patterns_used has none
  // because an empty list is stored as "[]".
  EXPECT_EQ(value(db(),
                  "SELECT COALESCE(goal_id, 'NULL') || COALESCE(task_id, 'NULL') || "
                  "COALESCE(duration_secs, 'NULL') || patterns_used FROM episodes WHERE id = " +
                      std::to_string(bare_id)),
            "NULLNULLNULL[]");
  EXPECT_EQ(error_of([&] { store().episode(999); }), "no episode 999");
}

TEST_F(EpisodesTest, ListsAndReflection) {
  auto first = record(EpisodeKind::task, EpisodeOutcome::pass, "one");
  auto second = record(EpisodeKind::replan, EpisodeOutcome::corrected, "two");
  auto ids = [](const std::vector<learn::WorkEpisode>& es) {
    std::vector<std::int64_t> out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(store().episodes(1)), (std::vector<std::int64_t>{second}));
  // A negative limit means no limit, and the newest episode comes first. The unreflected list
  // below runs the other way, oldest first.
  EXPECT_EQ(ids(store().episodes(-1)), (std::vector<std::int64_t>{second, first}));
  EXPECT_TRUE(store().episodes(0).empty());
  EXPECT_EQ(ids(store().unreflected_episodes()), (std::vector<std::int64_t>{first, second}));
  store().mark_reflected(first);
  // An unknown id is ignored without an error.
  store().mark_reflected(12345);
  EXPECT_EQ(ids(store().unreflected_episodes()), (std::vector<std::int64_t>{second}));
  EXPECT_TRUE(store().episode(first).reflected_at.has_value());
}

TEST_F(EpisodesTest, LenientAndStrictColumns) {
  auto id = record(EpisodeKind::task, EpisodeOutcome::pass, "x");
  auto* h = db();
  auto where = " WHERE id = " + std::to_string(id);
  // Text that isn't JSON reads as null details. One entry of the wrong type empties the whole
  // pattern list: "a" isn't kept either.
  sql(h, "UPDATE episodes SET details = 'plain prose', patterns_used = '[\"a\", 1]'" + where);
  auto e = store().episode(id);
  EXPECT_TRUE(e.details.is_null());
  EXPECT_TRUE(e.patterns_used.empty());
  sql(h, "UPDATE episodes SET details = '[1,2]', patterns_used = '[\"only\"]'" + where);
  e = store().episode(id);
  EXPECT_EQ(e.details, json::Value::array({1, 2}));
  EXPECT_EQ(e.patterns_used, (std::vector<std::string>{"only"}));

  record(EpisodeKind::task, EpisodeOutcome::pass, "y");
  record(EpisodeKind::task, EpisodeOutcome::pass, "z");
  // Lets the invalid kind below past the table's CHECK constraint.
  sql(h, "PRAGMA ignore_check_constraints = 1");
  // This is the row recorded as "y", since ids are consecutive here. Unlike the lenient columns
  // above, a bad kind fails the whole list, including the valid rows around it.
  sql(h, "UPDATE episodes SET kind = 'oops' WHERE id = " + std::to_string(id + 1));
  EXPECT_EQ(error_of([&] { store().episodes(10); }),
            "Conversion error from type Text at index: 1, invalid EpisodeKind: oops");
  EXPECT_EQ(error_of([&] { store().unreflected_episodes(); }),
            "Conversion error from type Text at index: 1, invalid EpisodeKind: oops");
}

TEST_F(EpisodesTest, SimilarTaskDurations) {
  auto q = embed::embed("Write the login form");
  // A passed task episode with the same title, one without a duration, one that failed.
  record(EpisodeKind::task, EpisodeOutcome::pass, "Write the login form", 120);
  record(EpisodeKind::task, EpisodeOutcome::pass, "Write the login form");
  record(EpisodeKind::task, EpisodeOutcome::fail, "Write the login form", 999);
  record(EpisodeKind::feedback, EpisodeOutcome::pass, "Write the login form", 777);
  // All four episodes have the same text, so distance can't be what rules out three of them: it is
  // the missing duration, the outcome and the kind.
  EXPECT_EQ(store().similar_task_durations(q), (std::vector<std::int64_t>{120}));

  // A passed task episode at distance 0.4 is within the bound, one at 0.45 is not.
  auto add_vec = [&](std::int64_t duration, const std::vector<float>& v) {
    sql(db(),
        "INSERT INTO episodes (kind, outcome, summary, duration_secs, created_at, embedder) VALUES ('task', "
        "'pass', 's', " +
            std::to_string(duration) + ", '2025-01-01 00:00:00', '" + embed::embedder().id() + "')");
    // last_insert_rowid() is the episode inserted just above, so no other insert on this
    // connection may come between the two statements.
    with_vector(db(), "INSERT INTO episode_vec (rowid, embedding) VALUES (last_insert_rowid(), ?1)", v);
  };
  // Read as cosines, 0.61 and 0.55 mean distances of 0.39 and 0.45, one on each side of the bound.
  add_vec(60, leaning(q, 0.61f, 1));
  add_vec(30, leaning(q, 0.55f, 2));
  auto found = store().similar_task_durations(q);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{60, 120}));

  // Twenty nearer episodes of other kinds push it out of the search.
  for (int i = 0; i < 20; ++i) record(EpisodeKind::feedback, EpisodeOutcome::down, "Write the login form");
  // The nearest vectors are picked first and filtered by kind afterwards, so a search filled with
  // feedback leaves nothing, not even the 120-second task with the very same text.
  EXPECT_TRUE(store().similar_task_durations(q).empty());
}

// Run in a child process with the model folder given in TR_MODELS_DIR.
TEST(EpisodesChild, DISABLED_RecordWithModelFolder) {
  auto s = store::Store::open(std::getenv("TR_STORE_FILE"));
  learn::NewEpisode e;
  e.summary = "child episode";
  e.embed_text = "child episode";
  try {
    s.record_episode(e);
    std::cout << "RECORDED\n";
  } catch (const Error& err) {
    // The child's test passes in either case, so the parent has to look for these words in the
    // output and can't go by the exit status.
    std::cout << "ERROR " << err.message() << "\n";
  }
}

// Starts this same program again through Linux's /proc/self/exe. The filter picks the child test
// alone, and the extra flag is needed because its DISABLED_ prefix would otherwise skip it.
tr_test::RunResult record_in_child(const fs::path& store_file, const fs::path& models) {
  tr_test::RunOptions opts;
  opts.env["TR_MODELS_DIR"] = models.string();
  opts.env["TR_STORE_FILE"] = store_file.string();
  return tr_test::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=EpisodesChild.*"},
                      opts);
}

TEST_F(EpisodesTest, AFailedEmbeddingRecordsNothing) {
  // Opens the store here first, so that the child works on a file that already exists.
  store();
  tr_test::TempDir broken;
  tr_test::write_test_model(broken.path(), 1, false);
  // Spoils one file of a model folder that is otherwise filled. Model files that can't be read are
  // an error, while a folder without them, as in the next test, leads to the lexical embedder.
  tr_test::write_file(broken / "config.json", "{not json");
  auto r = record_in_child(db_path(), broken.path());
  EXPECT_NE(r.out.find("ERROR loading embedding model: "), std::string::npos) << r.out << r.err;
  // The episode row must not outlive its failed embedding, so neither table holds anything.
  EXPECT_TRUE(store().episodes(10).empty());
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM episode_vec"), "0");
}

TEST_F(EpisodesTest, WithoutModelFilesEpisodesGetLexicalVectors) {
  store();
  tr_test::TempDir empty;
  auto r = record_in_child(db_path(), empty.path());
  EXPECT_NE(r.out.find("RECORDED"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(rows(db(), "SELECT summary, embedder FROM episodes"),
            (std::vector<std::string>{"child episode|lexical-v2"}));
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM episode_vec"), "1");
}
