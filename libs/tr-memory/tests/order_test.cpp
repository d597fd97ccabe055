// Orders of memory results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/order.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/graphiti.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/writeback.hpp"

namespace {

using testing::ElementsAre;
using tr_memory::Episode;
namespace research = tr_memory::research;

// Midnight UTC on 1 June 2025, passed in as the current time wherever age counts, so results don't
// depend on the day the tests run.
const research::Time kToday = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The uuid is "u-" plus the text, so the use counts in KnowledgeOverview can be keyed by it. Two
// episodes with the same text would share a uuid.
Episode ep(const std::string& text, const std::string& created_at = "2025-01-01T00:00:00Z") {
  Episode e;
  e.uuid = "u-" + text;
  e.text = text;
  e.created_at = created_at;
  return e;
}

// The defaults make a hit that is trusted as long as fetched_at is fresh: level 2, one local
// proof, not from a teammate. Each test changes just what it is about.
research::Hit hit(const std::string& id, float score, const std::string& fetched_at, std::uint8_t level = 2,
                  std::uint32_t proofs = 1, bool teammate = false) {
  research::Hit h;
  h.research.id = id;
  // Not a date, so age can come from fetched_at alone; a readable value here could step in when
  // fetched_at is unusable.
  h.research.created_at = "garbage";
  h.research.fetched_at = fetched_at;
  h.research.learning = "L-" + id;
  h.score = score;
  h.level = level;
  h.local_proofs = proofs;
  h.teammate = teammate;
  return h;
}

// Reduces sorted items to one string each, so an order can be compared with ElementsAre. What name
// returns must convert to std::string.
template <typename T, typename F>
std::vector<std::string> names(const std::vector<T>& items, F name) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(name(i));
  return out;
}

TEST(MemoryOrder, TotalOrderOfScores) {
  using tr_memory::order::total_cmp;
  // Negating the NaN sets its sign bit, and a total order places that one below minus infinity and
  // the positive one above plus infinity. The plain < operator can't check this: it is false for
  // NaN and treats the two zeros as equal.
  std::vector<float> ascending = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1.0f, kInf, kNaN};
  // Comparing neighbours is enough when the order is transitive. Writing i + 1 < size() avoids
  // subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_TRUE(total_cmp(ascending[i], ascending[i + 1]) < 0) << i;
  // The same order for double arguments.
  EXPECT_TRUE(total_cmp(-0.0, 0.0) < 0);
  EXPECT_TRUE(total_cmp(std::nan(""), std::numeric_limits<double>::infinity()) > 0);
}

TEST(MemoryOrder, SearchHits) {
  auto hit_of = [](Episode e, float score) {
    tr_memory::search::Hit h;
    h.episode = std::move(e);
    h.score = score;
    return h;
  };
  // Four things are mixed here: a NaN score, three scores of 0.5 of which two also share a date,
  // and both zeros. neg0 stands before pos0, so a sort that took them as equal and kept input
  // order would fail.
  std::vector<tr_memory::search::Hit> hits = {
      hit_of(ep("old", "2025-01-01T00:00:00Z"), 0.5f),
      hit_of(ep("new", "2025-02-01T00:00:00Z"), 0.5f),
      hit_of(ep("top", "2024-01-01T00:00:00Z"), 0.9f),
      hit_of(ep("nan", "2024-01-01T00:00:00Z"), kNaN),
      hit_of(ep("tie-a", "2025-02-01T00:00:00Z"), 0.5f),
      hit_of(ep("neg0"), -0.0f),
      hit_of(ep("pos0"), 0.0f),
  };
  tr_memory::search::sort_hits(hits);
  // Scores go down, with NaN above 0.9. Among the 0.5 scores the later created_at wins, so old
  // comes last, while new and tie-a, equal in both, stay in input order. Positive zero ranks above
  // negative zero.
  EXPECT_THAT(names(hits, [](const auto& h) { return h.episode.text; }),
              ElementsAre("nan", "top", "new", "tie-a", "old", "pos0", "neg0"));
  // a and c tie at 0.1 and come out in the order they went in, behind b at 0.7.
  std::vector<std::pair<std::string, float>> ranked = {{"a", 0.1f}, {"b", 0.7f}, {"c", 0.1f}};
  tr_memory::search::sort_similarities(ranked);
  EXPECT_THAT(names(ranked, [](const auto& p) { return p.first; }), ElementsAre("b", "a", "c"));
}

TEST(MemoryOrder, ResearchFreshFirstAndTrustedFirst) {
  std::vector<research::Hit> hits = {
      hit("stale", 0.9f, "2025-05-01T00:00:00Z"),         // 31 days old
      hit("fresh", 0.61f, "2025-05-31T00:00:00Z"),        // yesterday
      hit("untrusted", 0.7f, "2025-05-31T00:00:00Z", 1),  // fresh, level 1
  };
  // Each sort gets its own copy, so the second one doesn't start from the result of the first.
  auto fresh = hits;
  research::sort_fresh_first(fresh, kToday);
  // Freshness outranks score: stale has the best score, 0.9, but comes last. Level plays no part
  // here, so untrusted at 0.7 leads fresh at 0.61.
  EXPECT_THAT(names(fresh, [](const auto& h) { return h.research.id; }), ElementsAre("untrusted", "fresh", "stale"));
  auto trusted = hits;
  research::sort_trusted_first(trusted, kToday);
  // Trust includes freshness, so neither stale nor untrusted counts as trusted. Between those two
  // the score decides, 0.9 before 0.7.
  EXPECT_THAT(names(trusted, [](const auto& h) { return h.research.id; }), ElementsAre("fresh", "stale", "untrusted"));
}

TEST(ResearchRecord, FreshnessAndTrust) {
  research::Research r;
  // fetched_at is still empty here, so the age is taken from created_at.
  r.created_at = "2025-05-31T00:00:00Z";
  EXPECT_TRUE(r.is_fresh(kToday));
  // The limit is exclusive: an age must be less than 30 days, and one second decides between this
  // case and the next.
  r.fetched_at = "2025-05-02T00:00:01Z";  // 29 days, 23 hours, 59 minutes, 59 seconds
  EXPECT_TRUE(r.is_fresh(kToday));
  r.fetched_at = "2025-05-02T00:00:00Z";  // exactly 30 days
  EXPECT_FALSE(r.is_fresh(kToday));
  // A fetch time slightly in the future is accepted up to and including 600 seconds.
  r.fetched_at = "2025-06-01T00:10:00Z";  // 600 seconds ahead is still usable
  EXPECT_EQ(r.fetched(kToday), kToday + std::chrono::seconds(600));
  r.fetched_at = "2025-06-01T00:10:01Z";  // too far ahead: created_at is used
  EXPECT_EQ(r.fetched(kToday), kToday - std::chrono::days(1));
  // With neither date readable there is no fetch time at all, and a record without one is not
  // fresh.
  r.fetched_at = "soon";
  r.created_at = "never";
  EXPECT_FALSE(r.fetched(kToday));
  EXPECT_FALSE(r.is_fresh(kToday));
  research::Hit h = hit("x", 1.0f, "2025-05-31T00:00:00Z");
  EXPECT_TRUE(h.trusted(kToday));
  // Trust needs four conditions together. Each change breaks one of them on a new copy of a
  // trusted hit, so a condition that was dropped from the check would show up alone.
  for (auto change : std::vector<std::function<void(research::Hit&)>>{
           [](research::Hit& x) { x.level = 1; }, [](research::Hit& x) { x.local_proofs = 0; },
           [](research::Hit& x) { x.teammate = true; },
           [](research::Hit& x) { x.research.fetched_at = "2025-01-01T00:00:00Z"; }}) {
    research::Hit changed = h;
    change(changed);
    EXPECT_FALSE(changed.trusted(kToday));
  }
}

TEST(ResearchRecord, ReuseModeAndConclusiveness) {
  using research::ReuseMode;
  // A missing, blank or unknown value falls back to automatic, while the known words are matched
  // after trimming and without regard to case.
  EXPECT_EQ(ReuseMode::parse(std::nullopt), ReuseMode::automatic);
  EXPECT_EQ(ReuseMode::parse("  "), ReuseMode::automatic);
  EXPECT_EQ(ReuseMode::parse(" OFFER "), ReuseMode::offer);
  EXPECT_EQ(ReuseMode::parse("Off"), ReuseMode::off);
  EXPECT_EQ(ReuseMode::parse("skip"), ReuseMode::skip);
  EXPECT_EQ(ReuseMode::parse("auto"), ReuseMode::automatic);
  EXPECT_EQ(ReuseMode::parse("never"), ReuseMode::automatic);

  EXPECT_TRUE(research::is_conclusive("The flag is --frozen-lockfile."));
  EXPECT_FALSE(research::is_conclusive("I COULD NOT FIND a reliable answer"));
  // The bytes are the UTF-8 form of the curly apostrophe U+2019, which must be matched as well as
  // the plain one.
  EXPECT_FALSE(research::is_conclusive("I couldn\xE2\x80\x99t verify this"));
  EXPECT_FALSE(research::is_conclusive("There is no reliable source"));
  // A phrase that starts after the first 300 characters no longer makes the answer inconclusive.
  EXPECT_TRUE(research::is_conclusive(std::string(300, 'x') + " unable to"));
}

// Flagged items move to the front and both groups keep their inner order. The last "User
// guidance:" item has the words but not the flag, and it stays behind the notes.
TEST(MemoryOrder, RecallDigestPutsGuidanceFirst) {
  std::vector<std::pair<Episode, bool>> items = {{ep("note A"), false},
                                                 {ep("User guidance: G1"), true},
                                                 {ep("note B"), false},
                                                 {ep("User guidance:"), false},
                                                 {ep("User guidance: G2"), true}};
  tr_memory::recall::guidance_first(items);
  EXPECT_THAT(names(items, [](const auto& p) { return p.first.text; }),
              ElementsAre("User guidance: G1", "User guidance: G2", "note A", "note B", "User guidance:"));
}

TEST(MemoryOrder, KnowledgeOverview) {
  std::vector<std::pair<Episode, std::string>> items = {{ep("new unused", "2025-05-01T00:00:00Z"), ""},
                                                        {ep("old used once", "2020-01-01T00:00:00Z"), ""},
                                                        {ep("used twice", "2021-01-01T00:00:00Z"), ""},
                                                        {ep("old unused", "2019-01-01T00:00:00Z"), ""},
                                                        {ep("zero recorded", "2018-01-01T00:00:00Z"), ""}};
  // Keys are the uuids made by ep(). Two episodes have no entry, which is not the same as the
  // recorded zero.
  tr_memory::knowledge::UseCounts counts = {{"u-old used once", 1}, {"u-used twice", 2}, {"u-zero recorded", 0}};
  tr_memory::knowledge::sort_by_uses(items, counts);
  // More uses come first. "zero recorded" is the oldest item and the last one put in, yet it
  // precedes the two without an entry, so a recorded zero ranks above no record. Those two follow
  // with the newer one first.
  EXPECT_THAT(names(items, [](const auto& p) { return p.first.text; }),
              ElementsAre("used twice", "old used once", "zero recorded", "new unused", "old unused"));

  std::vector<std::pair<research::Research, std::vector<float>>> rs(3);
  rs[0].first.created_at = "2025-01-01T00:00:00Z";
  rs[1].first.created_at = "2025-03-01T00:00:00Z";
  rs[2].first.created_at = "2025-02-01T00:00:00Z";
  // Newest created_at first; the input has the oldest first and the newest in the middle, so it is
  // neither sorted nor reversed.
  tr_memory::knowledge::sort_research(rs);
  EXPECT_THAT(names(rs, [](const auto& p) { return p.first.created_at; }),
              ElementsAre("2025-03-01T00:00:00Z", "2025-02-01T00:00:00Z", "2025-01-01T00:00:00Z"));

  std::vector<std::pair<std::string, nlohmann::json>> log = {{"a", {}}, {"c", {}}, {"b", {}}};
  // Entries go by their string in descending order.
  tr_memory::knowledge::sort_log_entries(log);
  EXPECT_THAT(names(log, [](const auto& p) { return p.first; }), ElementsAre("c", "b", "a"));
}

TEST(MemoryOrder, UpkeepKeywordsAndWritebackContext) {
  // deploy and build tie at 2.5 and swap places, so equal weights are ordered by name and not by
  // input.
  std::vector<std::pair<std::string, double>> kw = {{"deploy", 2.5}, {"build", 2.5}, {"cache", 3.0}};
  tr_memory::maintain::sort_keywords(kw);
  EXPECT_THAT(names(kw, [](const auto& p) { return p.first; }), ElementsAre("cache", "build", "deploy"));

  std::vector<std::pair<float, Episode>> scored = {
      {0.2f, ep("low")}, {kNaN, ep("nan")}, {0.9f, ep("high")}, {0.2f, ep("low too")}};
  tr_memory::writeback::sort_by_score(scored);
  // NaN sorts to the top as in the search hits, and the two 0.2 scores keep their input order.
  EXPECT_THAT(names(scored, [](const auto& p) { return p.second.text; }), ElementsAre("nan", "high", "low", "low too"));
  // The second argument caps the number of lines, taken from the front, so the list has to be
  // sorted before this call.
  EXPECT_THAT(tr_memory::writeback::bullet_lines(scored, 2), ElementsAre("- nan", "- high"));
}

TEST(MemoryOrder, GraphEpisodes) {
  // a and b share a date. Sorting them by their second member would put b first, so the expected a
  // before b shows that the uuid breaks the tie. The episode with an empty date comes before both.
  std::vector<tr_memory::graphiti::GraphEpisode> eps = {
      {"b", "n1", "2024-05-01T10:00:00Z"}, {"a", "n2", "2024-05-01T10:00:00Z"}, {"c", "n3", ""}};
  tr_memory::graphiti::sort_episodes(eps);
  EXPECT_THAT(names(eps, [](const auto& e) { return e.uuid; }), ElementsAre("c", "a", "b"));
}

}  // namespace
