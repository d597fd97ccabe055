// Selections over learning states, events, research and small lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "feedback/grading.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/stack.hpp"
#include "tr_memory/sync.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_memory/tokens.hpp"
#include "tr_test.hpp"

namespace {

namespace learnlog = tr_memory::learnlog;
namespace research = tr_memory::research;
using learnlog::Event;
using learnlog::Scope;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using tr_memory::Episode;
using tr_memory::Kind;

// Builds small event logs, research hits, candidates and table rows by hand and checks what the
// selection functions keep, drop or format from them. Most inputs sit right beside a limit: one
// second inside an age, one character short of a length, or the right word in the wrong case. The
// events come from the three helper functions below, and the tests share no state apart from this
// fixed "now", against which the ages of research hits are measured.
const research::Time kChosenAt = std::chrono::sys_days{std::chrono::year{2025} / 6 / 1};

// The caller sets only what a selection looks at: uuid, text and kind. The event around the
// episode has an id of its own, which is what later events and the folded states refer to, so
// tests compare "ua" with episodes but a.id with learnings.
Event learned_episode(const std::string& uuid, const std::string& text, Kind kind = Kind::note) {
  Episode e;
  e.uuid = uuid;
  e.text = text;
  e.kind = kind;
  e.created_at = "2025-01-01T00:00:00Z";
  return Event::make(e.created_at, "author:x", Scope::private_, learnlog::Learned{{e}});
}

Event learned_research(const std::string& id) {
  research::Research r;
  r.id = id;
  r.created_at = "2025-01-01T00:00:00Z";
  return Event::make(r.created_at, "d", Scope::project, learnlog::Learned{{r}});
}

// An empty session stands for an answer served outside any session, which must not count for a
// named one.
Event served(const std::optional<std::string>& session, const std::string& mode) {
  return Event::make("2025-01-02T00:00:00Z", "d", Scope::project, learnlog::Served{"L", session, mode, std::nullopt});
}

TEST(MemorySelections, OverLearningStates) {
  Event a = learned_episode("ua", "a"), b = learned_episode("ub", "b"), c = learned_episode("uc", "c");
  Event r = learned_research("r1"), r2 = learned_research("r2");
  // Learning a is both superseded and retired, yet its episode must be reported once. Retired r is
  // research, so it must not show up among the dropped episodes at all.
  std::vector<Event> log = {
      a,
      b,
      c,
      r,
      r2,
      Event::make("2025-02-01T00:00:00Z", "d", Scope::project, learnlog::SupersededBy{a.id, c.id, "x"}),
      Event::make("2025-02-02T00:00:00Z", "d", Scope::project, learnlog::Retired{a.id, "old"}),
      Event::make("2025-02-03T00:00:00Z", "d", Scope::project, learnlog::Retired{r.id, "old"})};
  auto states = learnlog::fold(log, "d");
  EXPECT_THAT(tr_memory::share::dropped_episodes(states), UnorderedElementsAre("ua"));
  // Retiring does not take research off this list: r is retired and is still returned beside r2.
  EXPECT_THAT(research::research_learnings(states), UnorderedElementsAre(r.id, r2.id));
  auto by_uuid = tr_memory::knowledge::states_by_uuid(states);
  // Three episodes and two research learnings were folded; only the episodes have a uuid to be
  // keyed by. The dropped "ua" keeps its entry.
  EXPECT_EQ(by_uuid.size(), 3u);
  EXPECT_EQ(by_uuid.at("ub")->id, b.id);

  // "uc" has no count and adds nothing, and "zz" is counted but not asked for. That leaves two
  // used episodes and 3 + 1 = 4 uses, not 13.
  tr_memory::knowledge::UseCounts counts = {{"ua", 3}, {"ub", 1}, {"zz", 9}};
  EXPECT_EQ(tr_memory::knowledge::used_count(counts, {"ua", "ub", "uc"}), 2u);
  EXPECT_EQ(tr_memory::knowledge::use_total(counts, {"ua", "ub", "uc"}), 4u);
  EXPECT_EQ(tr_memory::knowledge::use_total(counts, {"none"}), 0u);
}

TEST(MemorySelections, OverEvents) {
  // Three near misses: a capital letter, a trailing space and no session. The mode is compared
  // exactly, so none of them is an answer in "s1" until the fourth event is added.
  std::vector<Event> events = {served("s1", "Answer"), served("s1", "answer "), served(std::nullopt, "answer")};
  EXPECT_FALSE(research::answered_in_session(events, "s1"));
  events.push_back(served("s1", "answer"));
  EXPECT_TRUE(research::answered_in_session(events, "s1"));
  EXPECT_FALSE(research::answered_in_session(events, "s2"));

  Event guidance = learned_episode("g", "User guidance: keep commits small");
  // The served event is passed over and the first learned one wins, although research follows it.
  // With no learned event the result is empty.
  EXPECT_EQ(research::learned_event({served("s", "m"), guidance, learned_research("r")}), guidance);
  EXPECT_FALSE(research::learned_event({served("s", "m")}));

  using tr_memory::grading::kind_of;
  using tr_memory::grading::What;
  // The guidance prefix outweighs the episode's kind, so a procedure that starts with it is user
  // guidance. The bare prefix with no text after it is not guidance. When a list holds two
  // learnings the first decides, which makes research followed by guidance count as research.
  const std::pair<std::vector<Event>, std::optional<What>> cases[] = {
      {{served("s", "m"), guidance}, What::user_guidance},
      {{learned_episode("p", "User guidance: run make", Kind::procedure)}, What::user_guidance},
      {{learned_episode("p", "Run make", Kind::procedure)}, What::procedure},
      {{learned_episode("p", "User guidance:")}, What::other_learning},
      {{learned_research("r"), guidance}, What::research},
      {{served("s", "m")}, std::nullopt},
  };
  for (const auto& [evs, want] : cases) EXPECT_EQ(kind_of(evs), want);
}

TEST(MemorySelections, OverResearch) {
  auto hit = [](const std::string& learning, const std::string& fetched_at) {
    research::Hit h;
    h.research.learning = learning;
    h.research.id = learning;
    h.research.created_at = fetched_at;
    h.score = 0.5f;
    return h;
  };
  // Thirty days before the chosen time is 2025-05-02T00:00:00Z. Hit a is one second younger and
  // stays, b is exactly thirty days old and goes, and c goes because its time cannot be read. The
  // last hit has an empty learning id and is still fresh.
  std::vector<research::Hit> hits = {hit("a", "2025-05-02T00:00:01Z"), hit("b", "2025-05-02T00:00:00Z"),
                                     hit("c", "unreadable"), hit("", "2025-05-31T00:00:00Z")};
  auto fresh = research::fresh_hits(hits, kChosenAt);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].first.id, "a");
  EXPECT_EQ(fresh[1].first.id, "");
  std::vector<std::string> exclude = {"a"}, placed = {"c"};
  // Both lists remove hits: a through exclude, c through placed. Age plays no part here, so b is
  // back, and the hit with the empty learning matches neither list.
  auto left = tr_memory::recall::research_not_placed(hits, exclude, placed);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].research.learning, "b");
  EXPECT_EQ(left[1].research.learning, "");

  const std::string long_ok(80, 'x');
  std::vector<research::Candidate> cands = {
      {"q0", {}, {}, long_ok},                                 // neither queries nor sources
      {"q1", {"query"}, {}, std::string(79, 'x')},             // too short
      {"q2", {}, {"src"}, "I could not find it " + long_ok},   // not conclusive
      {"q3", {}, {"src"}, std::string(79, 'x') + "\xC3\xA9"},  // 80 characters, 81 bytes
      {"q4", {"query"}, {}, long_ok},
  };
  // Both q3 and q4 qualify, and the earlier one is returned. q3 passes only because length is
  // counted in characters: 79 plus one two-byte letter makes 80. q2 is long enough but is refused
  // for how it opens.
  auto first = research::first_conclusive(cands);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->question, "q3");
  EXPECT_FALSE(research::first_conclusive({cands[0], cands[1]}));
}

TEST(MemorySelections, PairsAndRows) {
  auto differ = tr_memory::maintain::differing_pairs({{"a", "a"}, {"b", "c"}});
  EXPECT_EQ(differ.size(), 1u);
  EXPECT_EQ(differ.at("b"), "c");
  std::vector<std::pair<std::string, int>> pairs = {{"x", 1}, {"y", 2}, {"x", 3}};
  // Keeps the order and every pair with a listed key, so both "x" pairs survive with their own
  // values.
  auto kept = tr_memory::maintain::keep_listed(pairs, {"x"});
  EXPECT_EQ(kept, (std::vector<std::pair<std::string, int>>{{"x", 1}, {"x", 3}}));

  // Bytes that are not valid UTF-8 become none, just like a missing value, while an empty string
  // stays a string. Rows are never removed, so the indexes below match the input.
  auto texts = tr_memory::sync::text_or_none({{"bad", std::string("\xFF\xFE")},
                                              {"empty", std::string()},
                                              {"none", std::nullopt},
                                              {"ok", std::string("caf\xC3\xA9")}});
  EXPECT_FALSE(texts[0].second);
  EXPECT_EQ(texts[1].second, "");
  EXPECT_FALSE(texts[2].second);
  EXPECT_EQ(texts[3].second, "caf\xC3\xA9");

  // The second tab's literal is split because a hex escape takes in every hex digit after it:
  // unsplit, the "bcdef" would become part of \xA9.
  std::vector<tr_memory::tokens::TabRow> rows = {
      {"12345", "web", "2025-01-01", {{"requests", 3}}},
      {"\xC3\xA9"
       "bcdefghijk",
       "api",
       "2025-01-02",
       {{"requests", 4}}},
      {"third", "x", "2025-01-03", {}},
  };
  // The limit of 2 leaves out the third row. Tab names are cut to 8 characters, not bytes: the
  // accented letter and "bcdefgh" make 8 characters in 9 bytes, and "12345" is short enough to
  // stay whole.
  auto entries = tr_memory::tokens::tab_entries(rows, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(tr_core::json::write(entries[0]), R"({"day":"2025-01-01","project":"web","requests":3,"tab":"12345"})");
  EXPECT_EQ(entries[1]["tab"],
            "\xC3\xA9"
            "bcdefgh");
}

TEST(SyncReport, Summary) {
  tr_memory::sync::Report r;
  EXPECT_EQ(r.summary(), "listed 0 objects, downloaded 0, 0 new episodes (0 already known)");
  // Each offline reason gets its own "offline:" part. The parts for a bootstrap, pushes, queued
  // batches and a snapshot appear only when there is something to tell.
  r.offline = {"no network", "401"};
  EXPECT_EQ(r.summary(),
            "listed 0 objects, downloaded 0, 0 new episodes (0 already known); offline: no network; offline: 401");
  // The values are given by position, so reordering the fields of Report changes what this line
  // means.
  tr_memory::sync::Report full{12, 3, 2, 1, "snap-1", {"b1", "b2", "b3"}, 2, "snap-2", {}};
  EXPECT_EQ(full.summary(),
            "listed 12 objects, downloaded 3, 2 new episodes (1 already known); bootstrapped from snap-1; pushed b1, "
            "b2, b3; 2 batch(es) queued for the next attempt; snapshot snap-2");
}

TEST(SettingsFragments, HookGroup) {
  // The program arrives already quoted for the shell and must be put into the command unchanged;
  // quoting it again would break a path with a space.
  auto group = tr_memory::stack::hook_group("'/opt/my tr'", "session-start", 20);
  EXPECT_EQ(tr_core::json::write(group),
            R"([{"hooks":[{"command":"'/opt/my tr' memory hook session-start","timeout":20,"type":"command"}]}])");
}

TEST(SettingsFragments, TokenSettingWanted) {
  using tr_memory::stack::token_setting_wanted;
  const tr_core::Environment clear;
  auto none = tr_core::json::Value();
  // The variable is present with a null value. Being named in the user's settings is enough for
  // its setting to be left alone.
  auto user = tr_core::json::parse(R"({"env":{"CLAUDE_CODE_PROMPT_CACHE_TTL":null}})");
  EXPECT_TRUE(token_setting_wanted(none, clear, "bashOutputMaxChars"));
  EXPECT_FALSE(token_setting_wanted(user, clear, "promptCacheTtl"));
  EXPECT_TRUE(token_setting_wanted(user, clear, "autoCompactWindow"));
  // An "env" that is not an object counts as naming no variables, and must not raise an error.
  EXPECT_TRUE(token_setting_wanted(tr_core::json::parse(R"({"env":"x"})"), clear, "promptCacheTtl"));
  EXPECT_TRUE(token_setting_wanted(user, clear, "anythingElse"));
  // A variable set to nothing in the environment still counts as set.
  EXPECT_FALSE(
      token_setting_wanted(none, tr_core::Environment::from({"BASH_MAX_OUTPUT_LENGTH="}), "bashOutputMaxChars"));
}

}  // namespace
