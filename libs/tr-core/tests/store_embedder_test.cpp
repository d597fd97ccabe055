// Stored vectors carry the id of the embedder that made them; vectors another
// embedder made are embedded again before use and never compared.
#include "store_fixture.hpp"
#include "tr_core/learn/pattern.hpp"

using namespace store_test;
using namespace tr_core;

namespace {

// Checks that a stored vector is used only while its mark names the embedder now in use. Each test
// stores patterns, episodes or a plan template through the store, then falsifies mark and vector
// behind its back with plain SQL, and finally runs the search that should notice. Since the
// falsified vectors are negated, a search that used them as they are would score an exact match
// near -1 instead of 1. The marks are read back afterwards to see whether the rows were really
// rewritten.
class EmbedderMarks : public StoreTest {
 protected:
  void SetUp() override { use_test_model(); }

  // Makes every stored vector look as if another embedder had made it: marked
  // so, and pointing the opposite way from what this embedder gives.
  void made_by_another(const std::string& table, const std::string& vec_table, const std::string& key) {
    sql(db(), "UPDATE " + table + " SET embedder = 'other-embedder'");
    // The key column has to be the one whose value is the rowid in the vector table: seq for
    // patterns, id for episodes.
    for (const auto& row : rows(db(), "SELECT " + key + " FROM " + table)) {
      auto v = rows(db(), "SELECT hex(embedding) FROM " + vec_table + " WHERE rowid = " + row);
      // A failed ASSERT leaves this helper but not the calling test, which goes on with vectors
      // that may not all be flipped.
      ASSERT_EQ(v.size(), 1u);
      std::vector<float> flipped = from_hex(v[0]);
      for (auto& x : flipped) x = -x;
      with_vector(db(), "UPDATE " + vec_table + " SET embedding = ?1 WHERE rowid = " + row, flipped);
    }
  }

  // Two hex digits make a byte and four bytes a float, in the machine's own byte order: on a
  // little-endian machine "0000803F" is 1.0. The bytes are copied with memcpy because reading them
  // through a float pointer would break the aliasing rules.
  static std::vector<float> from_hex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
};

}  // namespace

TEST_F(EmbedderMarks, NewVectorsRecordTheEmbedderInUse) {
  learn::NewPattern p;
  p.trigger = "tests flake";
  p.guidance = "rerun once";
  p.confidence = 0.5;
  store().add_pattern(p);
  learn::NewEpisode e;
  e.summary = e.embed_text = "wrote the form";
  store().record_episode(e);
  const std::string id = embed::embedder().id();
  EXPECT_EQ(rows(db(), "SELECT embedder FROM patterns"), std::vector<std::string>{id});
  EXPECT_EQ(rows(db(), "SELECT embedder FROM episodes"), std::vector<std::string>{id});
}

TEST_F(EmbedderMarks, PatternsOfAnotherEmbedderAreEmbeddedAgainBeforeASearch) {
  learn::NewPattern p;
  p.trigger = "tests flake";
  p.guidance = "rerun once";
  p.confidence = 0.5;
  auto added = learn::pattern_of(store().add_pattern(p));
  p.trigger = "the deploy times out";
  p.guidance = "raise the limit";
  p.scope = learn::Scope::repo;  // never merged with the first
  p.scope_value = "shop";
  // Both patterns must exist as separate rows, or the two results expected below could not come
  // about.
  ASSERT_TRUE(std::holds_alternative<learn::Added>(store().add_pattern(p)));
  made_by_another("patterns", "pattern_vec", "seq");

  auto found = store().nearest_patterns(embed::embed("tests flake"), 5);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first.id, added.id);
  // Near 1 shows that the vector was made anew; the flipped one would give about -1.
  EXPECT_NEAR(found[0].second, 1.0f, 1e-4f);
  // The search writes the new marks back, for the row in the other scope as well.
  EXPECT_EQ(rows(db(), "SELECT DISTINCT embedder FROM patterns"), std::vector<std::string>{embed::embedder().id()});
}

TEST_F(EmbedderMarks, VectorsOfAnotherEmbedderAreNeverCompared) {
  learn::NewPattern p;
  p.trigger = "tests flake";
  p.guidance = "rerun once";
  p.confidence = 0.5;
  store().add_pattern(p);
  // A row whose mark stays another embedder's even after embedding it again
  // (as when another process with that embedder rewrites it meanwhile).
  sql(db(),
      "CREATE TEMP TRIGGER keep_other AFTER UPDATE OF embedder ON patterns "
      "BEGIN UPDATE patterns SET embedder = 'other-embedder' WHERE seq = NEW.seq; END");
  made_by_another("patterns", "pattern_vec", "seq");
  // The pattern is still stored and its text matches exactly, but its mark stays foreign, so it is
  // left out rather than scored.
  EXPECT_TRUE(store().nearest_patterns(embed::embed("tests flake"), 5).empty());
}

TEST_F(EmbedderMarks, EpisodesOfAnotherEmbedderOrWithoutVectorAreEmbeddedAgain) {
  learn::NewEpisode e;
  e.kind = learn::EpisodeKind::task;
  e.outcome = learn::EpisodeOutcome::pass;
  e.summary = e.embed_text = "Write the login form";
  e.duration_secs = 120;
  store().record_episode(e);
  made_by_another("episodes", "episode_vec", "id");
  // One stored before the marks, whose embedding had failed: no vector at all.
  sql(db(),
      "INSERT INTO episodes (kind, outcome, summary, embed_text, duration_secs, created_at) VALUES "
      "('task', 'pass', 's', 'Write the login form', 60, '2025-01-01 00:00:00')");

  auto found = store().similar_task_durations(embed::embed("Write the login form"));
  // Both episodes have the same text and so the same distance, which leaves their order open.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::int64_t>{60, 120}));
  // The row inserted without a vector has one now, besides the one that was replaced.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM episode_vec"), "2");
  EXPECT_EQ(rows(db(), "SELECT DISTINCT embedder FROM episodes"), std::vector<std::string>{embed::embedder().id()});
}

TEST_F(EmbedderMarks, TemplatesOfAnotherEmbedderAreEmbeddedAgainBeforeMatching) {
  auto g = make_goal("Add login");
  auto t = store().insert_tasks(g.id, {new_task("a")})[0];
  // Finishing the goal's one task completes the goal, and that is what stores the plan template
  // used below.
  ASSERT_TRUE(store().complete_task(t.id, model::Outcome::pass, "").goal_done);
  const std::string text = store::goal_text("Add login", "");
  auto flipped = embed::embed(text);
  for (auto& x : flipped) x = -x;
  // This changes nothing if no template was stored; the match asserted below would then be
  // missing.
  with_vector(db(), "UPDATE plan_templates SET embedding = ?1, embedder = 'other-embedder'", flipped);

  auto match = store().match_template(text, std::nullopt, 0.9f);
  ASSERT_TRUE(match);
  EXPECT_NEAR(match->second, 1.0f, 1e-4f);
  EXPECT_EQ(rows(db(), "SELECT embedder FROM plan_templates"), std::vector<std::string>{embed::embedder().id()});
}
