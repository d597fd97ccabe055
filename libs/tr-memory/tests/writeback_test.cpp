// Recording single learnings, relating them to those already kept, the
// credential finder that guards team learnings and the keep-private marks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_model.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_memory/common/credentials.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/learnlog.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/sync/share.hpp"
#include "tr_memory/writeback.hpp"
#include "tr_test.hpp"

namespace {

using tr_test::error_of;

using testing::ElementsAre;
using testing::HasSubstr;
using tr_memory::Episode;
using tr_memory::Kind;
using tr_memory::Reason;
using tr_memory::Space;
namespace writeback = tr_memory::writeback;
namespace learnlog = tr_memory::learnlog;
namespace secrets = tr_memory::credentials;
namespace search = tr_memory::search;

// Tokens are put together here so that no whole token stands in the source.
std::string of(std::string_view prefix, std::size_t n, char c = 'a') { return std::string(prefix) + std::string(n, c); }

TEST(SecretsFind, KindsByRule) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0." + std::string(16, 'S');
  const struct {
    std::string text;
    std::optional<std::string_view> want;
  } cases[] = {
      {"", std::nullopt},
      {" ,;()<>[]{}=`\"'", std::nullopt},
      {of("ghp_", 29), std::nullopt},  // 33 bytes
      {of("ghp_", 30), "GitHub token"},
      {of("ghu_", 30), "GitHub token"},
      {of("ghp_", 15) + "." + std::string(14, 'a'), std::nullopt},  // a dot in the rest
      {"see `" + of("gho_", 30) + "`.", "GitHub token"},
      {"[" + of("github_pat_", 30) + "],", "GitHub token"},
      {of("sk-ant-", 30), "Anthropic key"},  // also an OpenAI secret key by its form
      {of("sk-", 32), "OpenAI key"},
      {of("sk-proj-", 22), "OpenAI key"},  // 30 bytes
      {of("xoxb-", 20, '1'), "Slack token"},
      {of("glpat-", 20), "GitLab token"},
      {of("glpat-", 19), std::nullopt},
      {of("AIza", 30, 'Q'), "Google API key"},
      {of("AKIA", 16, 'Z'), "AWS access key"},
      {of("akia", 16, 'z'), std::nullopt},
      {of("ASIA", 17, 'Z'), std::nullopt},  // 21 bytes
      {of("npm_", 30), "package registry token"},
      {of("pypi-", 40), "package registry token"},
      {jwt, "JWT"},
      {jwt + ".eyJx", std::nullopt},  // four parts
      {"a.b.c", std::nullopt},
      {jwt + " then " + of("ghp_", 30), "JWT"},
      {"-----BEGIN OPENSSH\nPRIVATE KEY-----\nAAAA", "private key"},
      {"-----BEGIN CERTIFICATE-----\nMIIB", std::nullopt},
      {"curl -H 'Authorization: Bearer abcdefghijkl'", "authorization header"},
      {"curl -H 'Authorization: Bearer abcdefghijk'", std::nullopt},
      {"authorization: bearer $API_TOKEN_VALUE", std::nullopt},
      {"Authorization: Bearer ************", std::nullopt},
      {"Authorization: Bearer your-token-goes-here", std::nullopt},
      {"X-Api-Key: 0123456789abcdef", "authorization header"},
      {"DB_PASSWORD = 'hunter42x'", "credential"},
      {"x-auth: abc123def", "credential"},
      {"password=abcdefgh", std::nullopt},  // no digit
      {"password=12345678", std::nullopt},  // no letter
      {"password=abc1234", std::nullopt},   // 7 bytes
      {"password=$DB_PASS1", std::nullopt},
      {"password=<secret1>", std::nullopt},
      {"api_key: example123", std::nullopt},
      {"password=xxxxxxxx", std::nullopt},
      {"max_tokens: 4096abcd", std::nullopt},
      {"author: jane1234doe", std::nullopt},
      // A later assignment inside the value of an earlier placeholder one.
      {"token=your-key:password=abc12345", "credential"},
      {"token=$KEY:secret=abc12345", "credential"},
      {"token=$KEY:secret=$abc12345", std::nullopt},
      // A password or a token in the user part of a URL.
      {"postgres://app:abc12345@db/app", "credential"},
      {"redis://:abc12345@cache", "credential"},
      {"https://" + of("ghp_", 36) + "@github.com/a.git", "GitHub token"},
      {"postgres://app:abcdefgh@db/app", std::nullopt},  // no digit
      {"postgres://app:${PASS1234}@db", std::nullopt},   // a variable
      {"https://h/p?u=a:abc12345@x", std::nullopt},      // after the host
      {"https://user@host:8080/abc12345", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets::find(c.text), c.want) << c.text;
}

class Writeback : public testing::Test {
 protected:
  static void SetUpTestSuite() { tr_test::use_test_model(); }
  Writeback() { tr_core::telemetry::set_counting(true); }

  Episode record(Space space, Kind kind, std::optional<std::string> project, std::string_view text,
                 Reason reason = {}) {
    return writeback::record(settings, ledger, space, kind, std::move(project), text, std::move(reason),
                             std::string("s1"));
  }
  std::vector<std::string> outbox() const { return tr_core::telemetry::pending_in(dir / "home"); }
  std::vector<learnlog::SupersededBy> supersessions() const {
    std::vector<learnlog::SupersededBy> out;
    for (auto& e : learnlog::events_where(ledger, "1"))
      if (auto* s = std::get_if<learnlog::SupersededBy>(&e.body)) out.push_back(*s);
    return out;
  }

  tr_test::TempDir dir;
  // Usage events are what some tests count: they go to this test's own home folder.
  tr_memory::config::Config settings = [this] {
    auto c = tr_memory::config::Config::from_vars(dir / "memory", dir / "memory" / ".env", {{"TR_USER_ID", "dana"}});
    c.app = tr_core::Home::at(dir / "home");
    return c;
  }();
  tr_memory::ledger::Ledger ledger = tr_memory::ledger::Ledger::open(dir / "memory" / "ledger.db");
};

TEST_F(Writeback, RecordingTheSameLearningAgainReturnsTheKeptOne) {
  Episode first = record(Space::private_, Kind::worked, "app", "  Run make test before pushing ");
  EXPECT_EQ(first.text, "Run make test before pushing");
  EXPECT_EQ(first.author, "dana");
  EXPECT_EQ(ledger.get(first.uuid), first);

  Episode again = record(Space::private_, Kind::worked, "app", "Run make test before pushing");
  EXPECT_EQ(again, first);
  EXPECT_EQ(ledger.count(), 1);
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_THAT(outbox()[0], HasSubstr("learning_recorded"));
  EXPECT_THAT(outbox()[0], HasSubstr("worked"));

  // Another kind, space or project is another learning; so is one without a project.
  EXPECT_NE(record(Space::private_, Kind::note, "app", first.text).uuid, first.uuid);
  EXPECT_NE(record(Space::team, Kind::worked, "app", first.text).uuid, first.uuid);
  EXPECT_NE(record(Space::private_, Kind::worked, "web", first.text).uuid, first.uuid);
  Episode loose = record(Space::private_, Kind::worked, std::nullopt, first.text);
  EXPECT_NE(loose.uuid, first.uuid);
  EXPECT_EQ(record(Space::private_, Kind::worked, std::nullopt, first.text), loose);
  EXPECT_EQ(ledger.count(), 5);
  EXPECT_EQ(outbox().size(), 5u);
}

TEST_F(Writeback, AFailedLearningNeedsWhy) {
  EXPECT_EQ(error_of([&] { record(Space::private_, Kind::failed, "app", "Tried sqlite in memory"); }),
            "a failed learning needs `why`: what made the approach fail");
  EXPECT_EQ(error_of([&] {
              record(Space::private_, Kind::failed, "app", "Tried sqlite in memory", Reason::make("  ", std::nullopt));
            }),
            "a failed learning needs `why`: what made the approach fail");
  EXPECT_THAT(error_of([&] { record(Space::private_, Kind::note, "app", " \n "); }), HasSubstr("is empty"));
  EXPECT_EQ(ledger.count(), 0);
  EXPECT_TRUE(outbox().empty());

  Episode kept = record(Space::private_, Kind::failed, "app", "Tried sqlite in memory",
                        Reason::make("the tests share one file", "use a temp folder"));
  EXPECT_EQ(kept.why, "the tests share one file");
  EXPECT_EQ(ledger.get(kept.uuid)->instead, "use a temp folder");
}

TEST_F(Writeback, ATeamLearningThatLooksLikeItHoldsASecretIsRefused) {
  const std::string text = "Deploy with the token " + of("ghp_", 36);
  const std::string refused =
      "not shared: this learning looks like it holds a GitHub token. Remove the secret (or record it as private) and "
      "try again";
  EXPECT_EQ(error_of([&] { record(Space::team, Kind::worked, "app", text); }), refused);
  EXPECT_EQ(ledger.count(), 0);
  EXPECT_EQ(ledger.get_meta("shares_refused"), "1");
  EXPECT_THAT(tr_test::read_file(dir / "memory" / "memory.log"),
              HasSubstr("refused to share a learning: it looks like it holds a GitHub token\n"));
  // The why is part of what is looked at.
  EXPECT_THAT(error_of([&] {
                record(Space::team, Kind::failed, "app", "Deploy failed",
                       Reason::make("password=hunter42x", std::nullopt));
              }),
              HasSubstr("holds a credential."));
  EXPECT_EQ(ledger.get_meta("shares_refused"), "2");
  EXPECT_TRUE(outbox().empty());

  Episode mine = record(Space::private_, Kind::worked, "app", text);
  EXPECT_EQ(ledger.get(mine.uuid)->space, Space::private_);
  EXPECT_EQ(ledger.get_meta("shares_refused"), "2");
}

TEST_F(Writeback, SupersedeLogsTheReplacementByLearningIds) {
  Episode old_one = record(Space::private_, Kind::worked, "app", "Build with make");
  Episode new_one = record(Space::private_, Kind::worked, "app", "Build with ninja");
  EXPECT_EQ(error_of([&] { writeback::supersede(ledger, "no-such-id", new_one, "why"); }),
            "no learning with id no-such-id");
  writeback::supersede(ledger, new_one.uuid, new_one, "itself");
  EXPECT_TRUE(supersessions().empty());

  writeback::supersede(ledger, old_one.uuid, new_one, writeback::kReplacedWhenRecorded);
  const auto old_id = *learnlog::learning_of_episode(ledger, old_one.uuid);
  const auto new_id = *learnlog::learning_of_episode(ledger, new_one.uuid);
  EXPECT_THAT(supersessions(),
              ElementsAre(learnlog::SupersededBy{old_id, new_id, std::string(writeback::kReplacedWhenRecorded)}));
  EXPECT_TRUE(learnlog::states(ledger).at(old_id).superseded_by);

  // Between team learnings the event is shared; otherwise it stays with the project.
  Episode a = record(Space::team, Kind::note, "app", "Team note one");
  Episode b = record(Space::team, Kind::note, "app", "Team note two");
  writeback::supersede(ledger, a.uuid, b, "newer");
  writeback::supersede(ledger, new_one.uuid, b, "newer");
  std::vector<learnlog::Scope> scopes;
  for (auto& e : learnlog::events_where(ledger, "1"))
    if (std::holds_alternative<learnlog::SupersededBy>(e.body)) scopes.push_back(e.scope);
  EXPECT_THAT(scopes, testing::UnorderedElementsAre(learnlog::Scope::project, learnlog::Scope::shared,
                                                    learnlog::Scope::project));
}

search::Hit hit(std::string uuid, std::optional<float> rerank, bool older = false) {
  search::Hit h;
  h.episode.uuid = std::move(uuid);
  h.rerank = rerank;
  h.older = older;
  return h;
}

TEST(WritebackSimilarHits, KeepsOnlyRerankedOthersUpToTheLimit) {
  std::vector<search::Hit> hits = {
      hit("self", 5.0f),      hit("a", 0.0f),         hit("unscored", std::nullopt),
      hit("old", 3.0f, true), hit("negative", -0.1f), hit("nan", std::numeric_limits<float>::quiet_NaN()),
      hit("b", 1.0f),         hit("c", 2.0f)};
  auto ids = [](const std::vector<search::Hit>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.episode.uuid);
    return out;
  };
  EXPECT_THAT(ids(writeback::similar_hits(hits, "self", 10)), ElementsAre("a", "b", "c"));
  EXPECT_THAT(ids(writeback::similar_hits(hits, "self", 2)), ElementsAre("a", "b"));
  EXPECT_TRUE(writeback::similar_hits(hits, "self", 0).empty());
}

TEST_F(Writeback, SimilarLeavesOutTheLearningItselfAndOlderOnes) {
  Episode old_one = record(Space::private_, Kind::worked, "app", "Run the tests with ctest --output-on-failure");
  Episode newer = record(Space::private_, Kind::worked, "app", "Run the tests with ctest and show failures");
  Episode team = record(Space::team, Kind::worked, "app", "Run the tests with ctest in parallel");
  Episode fresh = record(Space::private_, Kind::worked, "app", "Run the tests with ctest -j 3");
  // All made in one second, so that none is a newer twin of another whatever the clock did.
  for (Episode* e : {&old_one, &newer, &team, &fresh}) {
    e->created_at = "2025-01-01T00:00:00Z";
    ledger.update(*e);
  }
  writeback::supersede(ledger, old_one.uuid, newer, "newer");

  // Every passage scores 1: only the filtering decides.
  auto scorer = [](std::string_view, const std::vector<std::string>& passages) {
    return std::optional<std::vector<float>>(std::vector<float>(passages.size(), 1.0f));
  };
  std::vector<std::string> got;
  for (const auto& h : writeback::similar(ledger, fresh, 3, scorer)) got.push_back(h.episode.uuid);
  EXPECT_THAT(got, testing::UnorderedElementsAre(newer.uuid, team.uuid));
  EXPECT_EQ(writeback::similar(ledger, fresh, 1, scorer).size(), 1u);

  // Without a reranker no hit has a relevance, so none is offered.
  auto none = [](std::string_view, const std::vector<std::string>&) { return std::optional<std::vector<float>>(); };
  EXPECT_TRUE(writeback::similar(ledger, fresh, 3, none).empty());
}

TEST_F(Writeback, SimilarOffersWhatTheSearchOfItsTextKeeps) {
  // All at one moment: a twin recorded a second later would make the earlier ones
  // older and leave nothing to offer, which is not what this test is about.
  auto put = [&](Space space, Kind kind, std::optional<std::string> project, std::string_view text) {
    Episode e = Episode::make("dev", space, kind, std::move(project), std::string(text));
    e.created_at = "2026-01-01T00:00:00Z";
    learnlog::insert(ledger, e, false);
    return e;
  };
  put(Space::private_, Kind::worked, "app", "Run the tests with ctest --output-on-failure");
  put(Space::team, Kind::worked, "app", "Run the tests with ctest in parallel");
  put(Space::private_, Kind::note, std::nullopt, "The tests read their fixtures from the source tree");
  put(Space::private_, Kind::note, "app", "Deploys go out on Tuesdays");
  Episode fresh = put(Space::private_, Kind::worked, "app", "Run the tests with ctest -j 3");
  using Scores = std::optional<std::vector<float>>;
  const struct {
    const char* name;
    search::Scorer scorer;
  } cases[] = {
      {"the installed reranker (none here)", search::installed_reranker},
      {"no scorer", search::Scorer()},
      {"a scorer that gives nothing", [](std::string_view, const std::vector<std::string>&) { return Scores(); }},
      {"a scorer that fails",
       [](std::string_view, const std::vector<std::string>&) -> Scores { throw std::runtime_error("no scores"); }},
      {"scores by length",
       [](std::string_view, const std::vector<std::string>& passages) {
         std::vector<float> out;
         for (const auto& p : passages) out.push_back(static_cast<float>(p.size()) - 40.0f);
         return Scores(out);
       }},
  };
  auto ids = [](const std::vector<search::Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.episode.uuid);
    return out;
  };
  bool some = false;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto got = writeback::similar(ledger, fresh, 3, k.scorer);
    // The new learning is indexed by then, whatever the scorer.
    EXPECT_THAT(ledger.text_matches("ctest", " OR ", 10), testing::Contains(fresh.uuid));
    const auto searched = writeback::similar_hits(
        search::search(ledger, fresh.full_text(), std::nullopt, "app", 10, k.scorer), fresh.uuid, 3);
    EXPECT_EQ(ids(got), ids(searched));
    some = some || !got.empty();
  }
  EXPECT_TRUE(some);
}

TEST_F(Writeback, KeepPrivateMarksTheTrimmedTextsDigest) {
  // SHA-256 of "abc".
  const std::string key = "keep_private:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(tr_memory::share::keep_private_key(" \tabc\n"), key);
  EXPECT_NE(tr_memory::share::keep_private_key("ab c"), key);
  tr_memory::share::keep_private(ledger, "abc  ");
  EXPECT_EQ(ledger.get_meta(key), "1");
}

}  // namespace
