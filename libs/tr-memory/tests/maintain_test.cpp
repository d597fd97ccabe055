// The upkeep of the ledger on a real ledger in a temporary memory home: its
// duplicate, stale and topic marks, the patterns it suggests, the guidance it
// retires, old research, and that a second run changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_text.hpp"
#include "search/maintain_marks.hpp"
#include "test_model.hpp"
#include "tr_core/base/db.hpp"
#include "tr_core/base/time.hpp"
#include "tr_core/embed.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace learnlog = tr_memory::learnlog;
namespace maintain = tr_memory::maintain;
namespace research = tr_memory::research;
using testing::ElementsAre;
using testing::IsEmpty;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Space;
using tr_test::prompt_line;

// A unit vector at `degrees` from axis a towards axis b.
std::vector<float> at_angle(double degrees, std::size_t a = 0, std::size_t b = 1) {
  // The default axes are 0 and 1, and every other element stays zero. The angle between two
  // vectors built on the same axes is the difference of their degrees, so at_angle(0) and
  // at_angle(16) have cosine cos 16° ≈ 0.961. The axes a and b must differ, or the sine would
  // overwrite the cosine.
  std::vector<float> v(tr_core::embed::kDimension, 0.0f);
  const double r = degrees * std::numbers::pi / 180.0;
  v[a] = static_cast<float>(std::cos(r));
  v[b] = static_cast<float>(std::sin(r));
  return v;
}

// A unit vector whose cosine with axis 0 is exactly `c` (as a float).
std::vector<float> with_cosine(float c) {
  // The dot product with axis(0) is c * 1 plus zeros, so no trigonometric rounding shifts it and a
  // threshold can be tested to the last float. c must lie within -1 and 1, or the root is not a
  // number; c = 1 gives axis 0 itself.
  std::vector<float> v(tr_core::embed::kDimension, 0.0f);
  v[0] = c;
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

// The unit vector along axis i. The sine of zero still writes element i + 1, so i + 1 must be
// below kDimension. Any two different axes have cosine 0, which keeps unrelated learnings out of
// each other's groups.
std::vector<float> axis(std::size_t i) { return at_angle(0, i, i + 1); }

// The marks of one learning as they stand in episode_meta, where an empty optional is an SQL null.
// The equality lets whole tables be compared before and after a second run.
struct MetaRow {
  std::optional<std::string> dup_of, stale, topic;
  friend bool operator==(const MetaRow&, const MetaRow&) = default;
};

// Public, so that a table of cases can make one fresh ledger per case.
class Upkeep : public testing::Test {
 public:
  // googletest calls this for tests declared with TEST_F(Upkeep, ...). Plain TEST cases that build
  // the fixture by hand do not get this call, so they choose the test model themselves.
  static void SetUpTestSuite() { tr_test::use_test_model(); }

  // The order of these members matters. The environment guards need dir, user is read from the
  // environment after both guards have set it, and the ledger is opened last. Destruction runs in
  // reverse, so the ledger goes before the guards and the folder.
  tr_test::TempDir dir;
  tr_test::EnvGuard home{"TALLOWREACH_HOME", (dir / "home").string()};
  // Transcripts looked for by session id are looked for here only.
  tr_test::EnvGuard claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  const tr_core::UserFolders user = tr_core::UserFolders::from(tr_core::Environment::from_process());
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");

  // Stores a learning and, when vec has elements, its vector under the current embedder's id. An
  // empty vec leaves the learning unindexed, so that a run has to make the vector itself. The
  // returned episode carries the uuid that the marks are keyed by.
  Episode add(const std::string& text, const std::vector<float>& vec, Kind kind = Kind::note,
              Space space = Space::private_, std::optional<std::string> session = std::nullopt) {
    Episode e = Episode::make("dana", space, kind, std::nullopt, text);
    std::optional<std::string_view> s;
    // The view points into session, which is a parameter and so outlives the insert below.
    if (session) s = *session;
    EXPECT_TRUE(tr_memory::learnlog::insert(ledger, e, false, s));
    if (!vec.empty()) ledger.index(e, vec, tr_core::embed::embedder().id());
    return e;
  }

  // A learning has two ids: the uuid of its episode and the id used in the event log. This maps
  // the first to the second, and value() throws when the log holds no learning for the episode.
  std::string id_of(const Episode& e) { return learnlog::learning_of_episode(ledger, e.uuid).value(); }

  // Reads the table with plain SQL, by episode uuid, so the tests see what was really stored and
  // not what maintain::meta makes of it.
  std::map<std::string, MetaRow> rows() {
    std::map<std::string, MetaRow> out;
    auto st = tr_core::db::prepare(ledger.db(), "SELECT uuid, dup_of, stale, topic FROM episode_meta");
    while (st.executeStep()) {
      tr_core::db::Row row(st);
      out[row.text(0)] = {row.opt_text(1), row.opt_text(2), row.opt_text(3)};
    }
    return out;
  }

  // The condition "1" holds for every event, and the bodies are then filtered by type. A learning
  // retired twice would appear twice here, so the size also shows that nothing was retired again.
  std::vector<learnlog::Retired> retired() {
    std::vector<learnlog::Retired> out;
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (auto* r = std::get_if<learnlog::Retired>(&e.body)) out.push_back(*r);
    return out;
  }

  // The scope of the first retirement logged for a learning id, or nullopt when it was not
  // retired. The argument is the id from id_of, not an episode uuid.
  std::optional<learnlog::Scope> retired_scope(const std::string& learning) {
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (std::holds_alternative<learnlog::Retired>(e.body) && e.learning() == learning) return e.scope;
    return std::nullopt;
  }

  // Writes one JSON line per element and returns the path to hand to queue_writeback. The folder
  // lies outside the one CLAUDE_CONFIG_DIR names, so these files are reached by their recorded
  // path and not by a search for the session id.
  std::string transcript(const std::string& name, const std::vector<std::string>& lines) {
    const fs::path p = dir / "transcripts" / name;
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    tr_test::write_file(p, text);
    return p.string();
  }
};

TEST_F(Upkeep, AnEmptyLedgerGivesZerosAndNoRows) {
  // Comparing with a default Report covers every count and the suggestions at once.
  EXPECT_EQ(maintain::run(ledger, user), maintain::Report{});
  EXPECT_THAT(rows(), IsEmpty());
}

TEST(UpkeepDuplicates, SameKindAndSpaceAndCloseEnough) {
  tr_test::use_test_model();
  // The largest float under 0.95f. Together with the case at exactly 0.95f it pins the limit as
  // inclusive.
  const float below = std::nextafter(0.95f, 0.0f);
  const struct {
    const char* name;
    Kind kind;
    Space space;
    float cosine;
    bool duplicate;
  } cases[] = {
      {"exactly 0.95", Kind::note, Space::private_, 0.95f, true},
      {"identical", Kind::note, Space::private_, 1.0f, true},
      {"just below", Kind::note, Space::private_, below, false},
      {"another kind", Kind::decision, Space::private_, 1.0f, false},
      {"another space", Kind::note, Space::team, 1.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Upkeep is abstract until TestBody is defined, so an empty body makes it a plain object. Each
    // turn of the loop gets its own folder, environment and ledger, and learnings of one case
    // cannot pair with those of another.
    struct Run : Upkeep {
      void TestBody() override {}
    } t;
    const Episode a = t.add("Run the migrations before the seed script", axis(0));
    const Episode b = t.add("Seed only after migrating the schema", with_cosine(c.cosine), c.kind, c.space);
    const auto report = maintain::run(t.ledger, t.user);
    EXPECT_EQ(report.learnings, 2u);
    EXPECT_EQ(report.duplicates, c.duplicate ? 1u : 0u);
    const auto rows = t.rows();
    ASSERT_EQ(rows.size(), 2u);
    if (c.duplicate) {
      // The learning whose learning id sorts first is kept.
      const bool a_kept = t.id_of(a) < t.id_of(b);
      const Episode& kept = a_kept ? a : b;
      const Episode& dup = a_kept ? b : a;
      EXPECT_EQ(rows.at(dup.uuid).dup_of, kept.uuid);
      EXPECT_EQ(rows.at(kept.uuid).dup_of, std::nullopt);
      EXPECT_EQ(maintain::meta(t.ledger).at(dup.uuid).dup_of, kept.uuid);
    } else {
      EXPECT_EQ(rows.at(a.uuid).dup_of, std::nullopt);
      EXPECT_EQ(rows.at(b.uuid).dup_of, std::nullopt);
    }
  }
}

TEST_F(Upkeep, AChainOfCloseLearningsIsOneGroupAndStrayVectorsAreIgnored) {
  // A~B and B~C, A and C apart.
  const Episode a = add("Cache the node modules between CI runs", at_angle(0));
  const Episode b = add("CI caches node_modules keyed by the lockfile", at_angle(16));
  const Episode c = add("The lockfile hash keys the CI cache", at_angle(32));
  // A vector of no stored learning, identical to A's.
  const Episode ghost = Episode::make("dana", Space::private_, Kind::note, std::nullopt, "never stored");
  ledger.index(ghost, at_angle(0), tr_core::embed::embedder().id());

  const auto report = maintain::run(ledger, user);
  EXPECT_EQ(report.learnings, 3u);
  EXPECT_EQ(report.duplicates, 2u);
  // The map sorts by learning id, so its first entry is the one the group keeps. Both others must
  // point straight at it, even where A and C are the pair and are not close to each other.
  std::map<std::string, std::string> by_id = {{id_of(a), a.uuid}, {id_of(b), b.uuid}, {id_of(c), c.uuid}};
  const std::string kept = by_id.begin()->second;
  const auto meta = rows();
  EXPECT_FALSE(meta.contains(ghost.uuid));
  for (const auto& e : {a, b, c})
    EXPECT_EQ(meta.at(e.uuid).dup_of, e.uuid == kept ? std::nullopt : std::optional(kept));
}

TEST_F(Upkeep, LearningsWhoseProjectFilesAreAllGoneAreStale) {
  // The project has the folder src with lib.rs in it and nothing else. Session s1 is tied to this
  // folder, which is how a learning's paths can be checked against real files.
  const fs::path project = dir / "app";
  tr_test::write_file(project / "src" / "lib.rs", "");
  ledger.queue_writeback("s1", "", project.string());
  ledger.finish_writeback("s-no-folder");  // a session row without a working folder
  const struct {
    std::string text;
    std::optional<std::string> session;
    // The expected reason, or nullopt for a learning left unmarked. The reason lists the mentioned
    // paths in text order and keeps repeats, so src/old.rs named twice shows up twice. One path
    // that still exists, such as src/lib.rs, is enough to prevent the mark.
    std::optional<std::string> stale;
  } cases[] = {
      {"The parser lives in src/old.rs now.", "s1", "mentions src/old.rs, no longer in the project"},
      {"Split `src/old.rs` (and src/old.rs), see src/gone.py!", "s1",
       "mentions src/old.rs, src/old.rs, src/gone.py, no longer in the project"},
      {"Moved src/old.rs into src/lib.rs", "s1", std::nullopt},
      {"lib/gone.rs holds the old parser", "s1", std::nullopt},  // no such top folder
      {"old.rs was the parser", "s1", std::nullopt},             // no folder at all
      {"The parser lives in src/old.rs", std::nullopt, std::nullopt},
      {"The parser lives in src/old.rs", "s-no-folder", std::nullopt},
      {"The parser lives in src/old.rs", "s-unknown", std::nullopt},
  };
  std::vector<Episode> added;
  std::size_t k = 0;
  // Axes 0, 2, 4 and so on are at right angles to each other, so the cases with equal texts do not
  // become duplicates or share a topic.
  for (const auto& c : cases) added.push_back(add(c.text, axis(2 * k++), Kind::note, Space::private_, c.session));
  const auto report = maintain::run(ledger, user);
  EXPECT_EQ(report.stale, 2u);
  const auto meta = rows();
  for (std::size_t i = 0; i < added.size(); ++i)
    EXPECT_EQ(meta.at(added[i].uuid).stale, cases[i].stale) << cases[i].text;
}

TEST_F(Upkeep, TopicsAreLabelledByTheirSharedWords) {
  // At 50° the cosine is about 0.643: close enough for one topic, far too low for a duplicate. The
  // second pair below is 55° apart, about 0.574, and still forms a topic.
  const Episode a = add("Pnpm lockfile: frozen install keeps builds stable", at_angle(0));
  const Episode b = add("Pnpm lockfile: frozen mode avoids drift", at_angle(50));
  const Episode alone = add("Docker layers cache the toolchain", axis(4));
  // Close in meaning, no word in common.
  const Episode c = add("Rotate signing keys yearly", at_angle(0, 6, 7));
  const Episode d = add("Vault stores credentials", at_angle(55, 6, 7));

  const auto report = maintain::run(ledger, user);
  // The pair without a shared word counts as a topic too, though no label is stored for it. The
  // single Docker learning makes no topic.
  EXPECT_EQ(report.topics, 2u);
  EXPECT_THAT(report.suggestions, IsEmpty());
  const auto meta = rows();
  EXPECT_EQ(meta.at(a.uuid).topic, "lockfile \u00b7 pnpm \u00b7 frozen");
  EXPECT_EQ(meta.at(b.uuid).topic, "lockfile \u00b7 pnpm \u00b7 frozen");
  EXPECT_EQ(meta.at(alone.uuid).topic, std::nullopt);
  EXPECT_EQ(meta.at(c.uuid).topic, std::nullopt);
  EXPECT_EQ(meta.at(d.uuid).topic, std::nullopt);
}

TEST(UpkeepSuggestions, ATopicFromSeveralSessionsIsWorthAPattern) {
  tr_test::use_test_model();
  const struct {
    const char* name;
    std::vector<std::string> sessions;  // of the topic's learnings
    std::optional<std::string> duplicate_session;
    // A suggestion needs at least three learnings, duplicates included, from at least two
    // sessions. Two from s1 and s2 plus a duplicate make three, which is enough; three from s1
    // alone are not, nor are two from two sessions.
    bool suggested;
  } cases[] = {
      {"two sessions and a duplicate", {"s1", "s2"}, "s2", true},
      {"one session and a duplicate", {"s1", "s1"}, "s1", false},
      {"three from one session", {"s1", "s1", "s1"}, std::nullopt, false},
      {"three from two sessions", {"s1", "s2", "s1"}, std::nullopt, true},
      {"two from two sessions", {"s1", "s2"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Run : Upkeep {
      void TestBody() override {}
    } t;
    std::set<std::string> texts;
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      const std::string text = "Flaky login test: retry the token refresh, take " + std::to_string(i);
      // Steps of 20° give neighbours a cosine of about 0.940, just under the duplicate limit, so
      // they stay separate learnings of one topic.
      t.add(text, at_angle(20.0 * static_cast<double>(i)), Kind::worked, Space::private_, c.sessions[i]);
      texts.insert(text);
    }
    if (c.duplicate_session) {
      const std::string text = "Flaky login test: retry the token refresh, once more";
      // One degree from the first learning is a cosine of about 0.9998, a duplicate. The distance
      // to the learning at 20° is 19°, about 0.946, so it joins only the first.
      t.add(text, at_angle(1), Kind::worked, Space::private_, c.duplicate_session);
      texts.insert(text);
    }
    const auto report = maintain::run(t.ledger, t.user);
    EXPECT_EQ(report.topics, 1u);
    if (!c.suggested) {
      EXPECT_THAT(report.suggestions, IsEmpty());
      continue;
    }
    ASSERT_EQ(report.suggestions.size(), 1u);
    const auto& s = report.suggestions[0];
    EXPECT_EQ(s.label, "flaky \u00b7 login \u00b7 test");
    // The texts leave out duplicates: two sessions plus a duplicate give two texts, not three.
    // Which twin's text is shown depends on their learning ids, so the check below accepts any
    // text that was stored.
    EXPECT_EQ(s.texts.size(), std::min<std::size_t>(c.sessions.size(), 3));
    for (const auto& text : s.texts) EXPECT_TRUE(texts.contains(text)) << text;
  }
}

TEST_F(Upkeep, GuidanceTheUserNeverTypedIsRetiredOnce) {
  const std::string report_block =
      "<task-notification>The agent says: Always rebase onto main first. Team: tag every release</task-notification>";
  // The first prompt holds typed words and an agent's report in one message. The second is a list
  // whose text items read as one sentence once joined, with the image item passed over. The last
  // two lines must not count: one is no JSON although it contains "user", the other is the
  // assistant's.
  const std::string s1 = transcript(
      "s1.jsonl",
      {prompt_line("Please run the tests  before\ncommitting.\n" + report_block),
       nlohmann::json{{"type", "user"},
                      {"message",
                       {{"content", nlohmann::json::array({{{"type", "text"}, {"text", "Keep the"}},
                                                           {{"type", "image"}, {"text", "ignored"}},
                                                           {{"type", "text"}, {"text", "changelog short"}}})}}}}
           .dump(),
       "not json \"user\"", R"({"type":"assistant","message":{"content":"Never force-push to main"}})"});
  ledger.queue_writeback("s1", s1, "/");
  ledger.queue_writeback("s2", (dir / "missing.jsonl").string(), "/");  // found by its id later

  const struct {
    const char* name;
    std::string text;
    Space space;
    std::string session;
    // Guidance is retired when its words stand in the report and were not typed. Words found in
    // neither place are kept, as the case with another first letter shows: the comparison respects
    // letter case, but not the amount or kind of white space.
    bool retired;
  } cases[] = {
      {"only in the agent's report", "User guidance: Always rebase onto main first.", Space::private_, "s1", true},
      {"team guidance from the report", "User guidance: tag every release", Space::team, "s1", true},
      {"typed, other white space", "User guidance: run the tests before committing.", Space::private_, "s1", false},
      {"typed across list items", "User guidance: Keep the changelog short", Space::private_, "s1", false},
      {"other letter case", "User guidance: always rebase onto main first.", Space::private_, "s1", false},
      {"said by the assistant only", "User guidance: Never force-push to main", Space::private_, "s1", false},
      {"transcript missing", "User guidance: Always rebase onto main first.", Space::private_, "s2", false},
  };
  std::vector<Episode> added;
  std::size_t k = 0;
  for (const auto& c : cases) added.push_back(add(c.text, axis(2 * k++), Kind::decision, c.space, c.session));

  EXPECT_EQ(maintain::run(ledger, user).guidance_retired, 2u);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto scope = retired_scope(id_of(added[i]));
    EXPECT_EQ(scope.has_value(), c.retired);
    if (c.retired) {
      EXPECT_EQ(*scope, c.space == Space::team ? learnlog::Scope::shared : learnlog::Scope::private_);
    }
    // The mark is set for guidance whose transcript could be read, whether it was retired or kept.
    // Session s2 had no transcript to read, so it gets no mark and stays open for a later run.
    EXPECT_EQ(ledger.get_meta("said_checked:" + added[i].uuid).has_value(), c.session == "s1");
  }
  for (const auto& r : retired())
    EXPECT_EQ(r.why, "not said by the user: it came from a background agent's report in the prompt");

  // Checked guidance is never looked at again; the missing transcript is looked for again.
  EXPECT_EQ(maintain::run(ledger, user).guidance_retired, 0u);
  // Were s1's guidance looked at again, this would retire the two it kept.
  transcript("s1.jsonl",
             {prompt_line(
                 "<task-notification>run the tests before committing. Keep the changelog short</task-notification>")});
  // The path recorded for s2 still leads nowhere. This file is found by its name, the session id,
  // under the projects folder of CLAUDE_CONFIG_DIR, and its report holds the guidance word for
  // word.
  tr_test::write_file(dir / "claude" / "projects" / "-work" / "s2.jsonl", prompt_line(report_block) + "\n");
  EXPECT_EQ(maintain::run(ledger, user).guidance_retired, 1u);
  EXPECT_TRUE(retired_scope(id_of(added.back())));
  EXPECT_TRUE(ledger.get_meta("said_checked:" + added.back().uuid));
  // Two from the first run and one from the third. A repeated retirement would raise this count.
  EXPECT_EQ(retired().size(), 3u);
}

TEST_F(Upkeep, ResearchFetchedHalfAYearAgoIsRetired) {
  const auto now = tr_core::time::now();
  auto ago = [&](int days) {
    // The extra hour keeps each age clear of the limit, whatever whole-second rounding and the
    // test's own running time take away. ago(180) is 180 days and one hour old, and ago(179) is
    // still 23 hours short of 180 days.
    return tr_core::time::format_whole_seconds(now - std::chrono::hours(24 * days) - std::chrono::hours(1));
  };
  const struct {
    const char* name;
    std::string created_at;
    std::optional<std::string> fetched_at;
    // A fetch date in the future is not believed, and the creation date, 200 days back, decides
    // instead. With no date that can be read the research counts as old.
    bool retired;
  } cases[] = {
      // Stored newest first, so that none replaces another.
      {"179 days", ago(179), ago(179), false},
      {"180 days", ago(180), ago(180), true},
      {"fetched in the future, created long ago", ago(200),
       tr_core::time::format_whole_seconds(now + std::chrono::hours(1)), true},
      {"no usable date", "never", std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    research::Research r;
    r.id = "s1:" + std::to_string(++n);
    r.session = "s1";
    r.question = std::string("Which flag does tool ") + std::to_string(n) + " need? " + c.name;
    r.queries = {r.question};
    r.sources = {"https://example.org/doc"};
    r.conclusion = std::string("Use --flag-") + std::to_string(n);
    r.created_at = c.created_at;
    r.fetched_at = c.fetched_at;
    ASSERT_EQ(research::store(ledger, {r}), 1u) << c.name;
  }
  std::map<std::string, std::string> learning_of;
  // The learning ids are gathered before the run, because retired research is no longer among the
  // current entries afterwards and its id could not be looked up there.
  for (const auto& [r, vec] : research::current(ledger)) learning_of[r.id] = r.learning;
  ASSERT_EQ(learning_of.size(), 4u);

  EXPECT_EQ(maintain::run(ledger, user).old_research, 3u);
  std::set<std::string> still;
  for (const auto& [r, vec] : research::current(ledger)) still.insert(r.id);
  n = 0;
  for (const auto& c : cases) {
    const std::string id = "s1:" + std::to_string(++n);
    EXPECT_EQ(still.contains(id), !c.retired) << c.name;
    EXPECT_EQ(retired_scope(learning_of.at(id)).has_value(), c.retired) << c.name;
  }
  for (const auto& r : retired()) EXPECT_EQ(r.why, "fetched over 180 days ago");
  EXPECT_EQ(maintain::run(ledger, user).old_research, 0u);
}

TEST_F(Upkeep, NothingIsLostAndASecondRunChangesNothing) {
  const fs::path project = dir / "app";
  // The folder src exists but is empty. Without it src/old.rs would have no top folder in the
  // project and the learning below would not be marked stale.
  fs::create_directories(project / "src");
  ledger.queue_writeback(
      "s1", transcript("s1.jsonl", {prompt_line("<task-notification>Ship on Fridays</task-notification>")}),
      project.string());
  const Episode used = add("Cache the node modules between CI runs", at_angle(0), Kind::worked, Space::private_, "s1");
  const Episode twin = add("Cache node modules between the CI runs", at_angle(2), Kind::worked, Space::private_, "s2");
  // At 30° from the first and 28° from the twin, cosines about 0.866 and 0.883, this one shares
  // their topic without being a duplicate. The three learnings come from s1 and s2, which is what
  // earns the one suggestion.
  const Episode third =
      add("CI cache keyed by lockfile node modules", at_angle(30), Kind::worked, Space::private_, "s2");
  const Episode gone = add("The parser lives in src/old.rs", axis(4), Kind::note, Space::private_, "s1");
  const Episode guidance = add("User guidance: Ship on Fridays", axis(6), Kind::decision, Space::private_, "s1");
  // Stored without a vector, so the run has to embed the text.
  const Episode unindexed = add("Pin the compiler version in the toolchain file", {});
  // Both twins were handed to agents.
  for (const auto& e : {used, twin})
    learnlog::append(ledger, learnlog::Scope::private_, learnlog::Served{id_of(e), "s1", "recall", std::nullopt});
  // A learning whose learned event is missing gets one.
  tr_core::db::exec(ledger.db(), "DELETE FROM events WHERE id = ?1", id_of(gone));
  ASSERT_FALSE(learnlog::learning_of_episode(ledger, gone.uuid));

  const auto first = maintain::run(ledger, user);
  EXPECT_EQ(first.learnings, 6u);
  EXPECT_EQ(first.duplicates, 1u);
  EXPECT_EQ(first.stale, 1u);
  EXPECT_EQ(first.topics, 1u);
  EXPECT_EQ(first.guidance_retired, 1u);
  ASSERT_EQ(first.suggestions.size(), 1u);
  EXPECT_TRUE(learnlog::learning_of_episode(ledger, gone.uuid));
  EXPECT_EQ(ledger.vectors(tr_core::embed::embedder().id()).size(), 6u);  // the unindexed one too
  (void)unindexed;
  (void)third;

  const auto meta = rows();
  // Counted after the first run, which itself adds events, such as the new learned event and the
  // retirement.
  const auto events = learnlog::events_where(ledger, "1").size();
  const auto second = maintain::run(ledger, user);
  auto expected = first;
  // Duplicates, stale marks, topics and suggestions are found afresh and counted on every run, so
  // they come out the same. The retirement is counted only by the run that makes it, hence the
  // zero.
  expected.guidance_retired = 0;
  EXPECT_EQ(second, expected);
  EXPECT_EQ(rows(), meta);
  EXPECT_EQ(learnlog::events_where(ledger, "1").size(), events);

  // Every learning is still stored, marked or not, and what was served stays counted.
  EXPECT_EQ(ledger.count(), 6);
  EXPECT_EQ(meta.size(), 6u);
  const auto states = learnlog::states(ledger);
  // Each twin keeps its own count of one. Marking one as a duplicate neither moves nor adds up
  // what was served.
  for (const auto& e : {used, twin}) EXPECT_EQ(states.at(id_of(e)).served, 1u);
  EXPECT_TRUE(states.at(id_of(guidance)).retired);
  EXPECT_TRUE(ledger.get(guidance.uuid));
}

TEST(UpkeepText, WordsLeadsAndMentionedPaths) {
  // Common words such as "with" go, and so does anything with fewer than three letters: ab12 has
  // two, abc1 has three. Leading dashes are stripped, inner dashes and underscores stay, and Word
  // and word fold into one.
  EXPECT_EQ(maintain::words("The WITH and x9 ab12 2024-05-01 abc1 --release snake_case re-run Word word"),
            (maintain::WordSet{"abc1", "release", "snake_case", "re-run", "word"}));
  // Lower case must work beyond ASCII, as in Ä to ä.
  EXPECT_EQ(maintain::words("Größe ÄRGER"), (maintain::WordSet{"größe", "ärger"}));
  const struct {
    std::string_view text, lead;
  } leads[] = {
      {".starts with a stop", ""},
      {"  one two three four five six seven eight nine ten eleven twelve thirteen",
       "  one two three four five six seven eight nine ten eleven twelve"},
      {"Meet at 10:30 sharp", "Meet at 10"},
      {"Short one\nsecond line", "Short one"},
  };
  // The lead ends at the first stop, colon or line break, or after twelve words. Leading spaces
  // are kept, and a text that opens with a stop has an empty lead.
  for (const auto& l : leads) EXPECT_EQ(maintain::lead_phrase(l.text), l.lead) << l.text;
  // Surrounding quotes, brackets and closing punctuation are removed. Absolute and home paths,
  // options, links, bare folders, names without an extension and the upper-case .RS are left out.
  // A bare name like setup.py does count here, although a missing file named without a folder does
  // not make a learning stale.
  EXPECT_THAT(maintain::mentioned_paths("see src/lib.rs. and `./build.sh`, (web/app.config.json) setup.py package.json "
                                        ".eslintrc.json .env README Makefile 1.2 foo.RS /etc/hosts.yml ~/notes.md "
                                        "--out=a.rs https://x.io/a.js src/ [a/b.ts]"),
              ElementsAre("src/lib.rs", "./build.sh", "web/app.config.json", "setup.py", "package.json",
                          ".eslintrc.json", "a/b.ts"));
  // Both ends are trimmed and each inner run of spaces, tabs or line breaks becomes one space, so
  // text made of white space alone comes out empty.
  EXPECT_EQ(maintain::squash_spaces(" \t a\n\nb  c \n"), "a b c");
  EXPECT_EQ(maintain::squash_spaces(" \n\t"), "");
}

}  // namespace
