// The pattern tools and the web-test tool.
#include <set>
#include <string>
#include <vector>

#include "mcp_fixture.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_webtest/test_run.hpp"

namespace {

using mcp_test::Json;
using mcp_test::McpTest;

class McpPatterns : public McpTest {
 protected:
  McpPatterns() : McpTest(true) {}
  // Counts pending, approved and rejected patterns together, so a pattern that was stored by
  // mistake shows up whichever of the three statuses it got.
  std::size_t all_patterns() {
    using S = tr_core::learn::PatternStatus;
    return store().patterns({S::pending, S::approved, S::rejected}).size();
  }
};

TEST_F(McpPatterns, AddPatternDefaultsToAGlobalApprovedRule) {
  // The spaces around the trigger are part of the test: the stored trigger must come back trimmed.
  // No scope is given, so the reply shows the defaults.
  Json v = value("add_pattern", {{"trigger", "  testing pages on shop.example.com "},
                                 {"guidance", "wait for #app[data-ready] before asserting"}});
  EXPECT_EQ(v["change"], "added");
  const Json& p = v["pattern"];
  EXPECT_EQ(p["scope"], "global");
  EXPECT_EQ(p["scope_value"], "");
  EXPECT_EQ(p["status"], "approved");
  EXPECT_EQ(p["origin"], "user");
  EXPECT_EQ(p["confidence"], 0.8);
  EXPECT_EQ(p["trigger"], "testing pages on shop.example.com");
  // Reads the pattern back by its id, so the reply has to agree with what was stored in every
  // field and not just in those checked above.
  EXPECT_EQ(Json(store().pattern(p["id"].get<std::string>())), p);
}

TEST_F(McpPatterns, AddPatternScopeRules) {
  // Scope names are matched with their exact case, so "Repo" is as unknown as "nowhere" below.
  EXPECT_EQ(failure("add_pattern", {{"scope", "Repo"}, {"trigger", "t"}, {"guidance", "g"}}), "invalid Scope: Repo");
  EXPECT_EQ(failure("add_pattern", {{"scope", "repo"}, {"trigger", "t"}, {"guidance", "g"}}),
            "a repo pattern needs a scope value");
  // The scope is read before the trigger.
  EXPECT_EQ(failure("add_pattern", {{"scope", "nowhere"}}), "invalid Scope: nowhere");
  // Leaving the scope out is no error, since it defaults to global, so the first complaint is
  // about the trigger.
  EXPECT_EQ(failure("add_pattern", {{"guidance", "g"}}), "missing required argument \"trigger\"");

  // A language name is trimmed and put in lower case before it is stored, so "  TypeScript " and
  // "typescript" name the same scope.
  Json v = value("add_pattern", {{"scope", "language"},
                                 {"scope_value", "  TypeScript "},
                                 {"trigger", "writing React components"},
                                 {"guidance", "prefer function components"}});
  EXPECT_EQ(v["pattern"]["scope"], "language");
  EXPECT_EQ(v["pattern"]["scope_value"], "typescript");
}

TEST_F(McpPatterns, AddPatternNearARejectedOneStoresNothing) {
  Json args = {{"trigger", "deploying the web app"}, {"guidance", "run the smoke tests against staging first"}};
  const std::string id = value("add_pattern", args)["pattern"]["id"];
  // The status is changed directly in the store, which stands in for a user who turned the pattern
  // down between the two calls.
  store().set_pattern_status(id, tr_core::learn::PatternStatus::rejected);
  const auto before = all_patterns();

  // The same arguments as before must find the rejected pattern and hand it back as it is, neither
  // adding a second one nor approving the first again. The unchanged count below covers the first
  // of these.
  Json v = value("add_pattern", args);
  EXPECT_EQ(v["change"], "matches_rejected");
  EXPECT_EQ(v["pattern"]["id"], id);
  EXPECT_EQ(v["pattern"]["status"], "rejected");
  EXPECT_EQ(all_patterns(), before);
}

// Patterns whose trigger is the query itself, one per site named in it, so
// that every one of them fits the query.
class McpPatternSearch : public McpTest {
 protected:
  McpPatternSearch() : McpTest(true) {}
  // The base SetUp comes first because the add_pattern calls below go through the fixture it
  // prepares.
  void SetUp() override {
    McpTest::SetUp();
    // Builds the names s10 to s33, all of two digits, so no name is the beginning of another as s1
    // would be of s10.
    for (int i = 0; i < 24; ++i) sites_ += " s" + std::to_string(10 + i);
    query_ = "testing the checkout page on" + sites_;
    // The 24 patterns differ in their site alone. There have to be more than the 20 that a search
    // returns at the utmost, or the cap could not be told from a shortage of matches.
    for (int i = 0; i < 24; ++i)
      value("add_pattern", {{"scope", "site"},
                            {"scope_value", "s" + std::to_string(10 + i)},
                            {"trigger", query_},
                            {"guidance", "wait for the cart to load"}});
  }
  std::string sites_, query_;
};

TEST_F(McpPatternSearch, LimitIsCappedAndDefaultsToFive) {
  tr_core::learn::MatchContext ctx{query_, context_.repo, context_.languages};
  // Checks the setup first: the store itself finds all 24 when given ample room, so the smaller
  // counts below come from the tool's limit and not from patterns that were merged or didn't
  // match.
  ASSERT_EQ(store().search_patterns(query_, ctx, 1000).size(), 24u);

  EXPECT_EQ(value("search_patterns", {{"query", query_}})["patterns"].size(), 5u);
  // A limit that is too large is lowered to 20 without an error, whereas 0 is refused.
  EXPECT_EQ(value("search_patterns", {{"query", query_}, {"limit", 100}})["patterns"].size(), 20u);
  EXPECT_EQ(value("search_patterns", {{"query", query_}, {"limit", 2}})["patterns"].size(), 2u);
  EXPECT_EQ(failure("search_patterns", {{"query", query_}, {"limit", 0}}), "limit must be a positive integer");
  EXPECT_EQ(failure("search_patterns", {{"limit", 3}}), "missing required argument \"query\"");
}

TEST_F(McpPatternSearch, MatchesAreThePatternAndItsWidenedSimilarity) {
  tr_core::learn::MatchContext ctx{query_, context_.repo, context_.languages};
  // Asks the store directly with the same query, context and limit, so the loop below compares the
  // tool's matches with it one by one, order included.
  auto expected = store().search_patterns(query_, ctx, 3);
  Json got = value("search_patterns", {{"query", query_}, {"limit", 3}})["patterns"];
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i]["pattern"], Json(expected[i].first));
    // The store's score is widened to double before comparing, because the reply carries the
    // widened value without rounding: a float 0.9 would read as about 0.89999998.
    EXPECT_EQ(got[i]["similarity"].get<double>(), static_cast<double>(expected[i].second));
    // Two keys and no more, so a field added to a match has to be added here as well.
    EXPECT_EQ(got[i].size(), 2u);
  }
}

TEST_F(McpPatterns, RepoPatternsFitOnlyInsideTheirRepository) {
  const std::string trigger = "testing the checkout page";
  // The two patterns share their trigger and differ in scope and guidance, so in the searches
  // below the scope decides which of them fits.
  value("add_pattern", {{"trigger", trigger}, {"guidance", "wait for the cart"}});
  value("add_pattern",
        {{"scope", "repo"}, {"scope_value", "demo-app"}, {"trigger", trigger}, {"guidance", "start the mock server"}});
  // A multiset ignores the order of the matches but would still show a pattern that was returned
  // twice.
  auto scopes = [&] {
    std::multiset<std::string> out;
    Json matches = value("search_patterns", {{"query", trigger}})["patterns"];
    for (const auto& m : matches) out.insert(m["pattern"]["scope"].get<std::string>());
    return out;
  };
  EXPECT_EQ(scopes(), (std::multiset<std::string>{"global", "repo"}));
  // Restarting with an empty project context takes the server out of the repository while the
  // stored patterns stay, so the repo pattern drops out and the global one remains.
  restart(offline_router(), tr_core::context::ProjectContext{});
  EXPECT_EQ(scopes(), std::multiset<std::string>{"global"});
}

TEST_F(McpPatterns, RunWebTestRefusesBeforeAnyBrowserStarts) {
  // Each set of arguments breaks one rule that can be checked without a browser. The last case
  // also fixes an order: the side file is read before the type of "test_name" is looked at, so the
  // missing file is reported and not the 7.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "a URL is required unless --side is given"},
      {{{"url", "http://127.0.0.1:1/"}},
       "say what to verify, e.g. tr test http://127.0.0.1:1/ \"the cart total shows $19.99\""},
      {{{"shared_browser", true}, {"target", "headless"}},
       "--shared-browser means --target microbrowser; it can't go with --target headless"},
      {{{"target", "Safari"}}, "unknown target \"Safari\" (use microbrowser, headless, remote, android, ios)"},
      {{{"target", "remote"}, {"device", "Pixel"}},
       "--device is for phones (--target android|ios) or remote browsers (--target remote), not the remote target"},
      {{{"target", "headless"}, {"mobile", "yes"}}, "argument \"mobile\" must be a boolean"},
      {{{"side_path", "/nonexistent/shop.side"}, {"test_name", 7}}, "reading /nonexistent/shop.side"},
  };
  for (const auto& [args, message] : cases) {
    const std::string got = failure("run_web_test", args);
    // Compares just the beginning of the message, since text such as the cause of a failed read
    // may follow it.
    EXPECT_EQ(got.substr(0, message.size()), message) << args;
  }
  // A refused call must leave no run behind in the store either.
  EXPECT_TRUE(tr_webtest::stored_runs(store(), 10).empty());
}

}  // namespace
