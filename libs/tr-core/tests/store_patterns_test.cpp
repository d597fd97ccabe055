// Patterns: adding and merging, editing, confidence, vector and ranked search,
// goal links and weekly decay.
#include "store_fixture.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/learn/patterns.hpp"

using namespace store_test;
using namespace tr_core;
using learn::Origin;
using learn::Pattern;
using learn::PatternStatus;
using learn::Scope;

namespace {

// Tests create patterns in two ways. add() goes through the store, with its cleaning, merging and
// embedding; insert_row() writes the tables directly, for tests that need an exact similarity,
// status or id.
class PatternsTest : public StoreTest {
 protected:
  // Adding and searching both embed text, and insert_row() records the embedder's id, so the model
  // has to be set before a test body runs.
  void SetUp() override { use_test_model(); }

  // Leaves source ids, origin and status at their defaults, which end up as no sources, learned
  // and pending. Tests that need others set them on the result.
  static learn::NewPattern proposal(std::string trigger, std::string guidance, double confidence = 0.5,
                                    Scope scope = Scope::global, std::string value = "") {
    learn::NewPattern p;
    p.trigger = std::move(trigger);
    p.guidance = std::move(guidance);
    p.confidence = confidence;
    p.scope = scope;
    p.scope_value = std::move(value);
    return p;
  }

  // For proposals that must not merge. The check does not stop the test, so on a merge the pattern
  // merged into is still returned.
  Pattern add(const learn::NewPattern& p) {
    auto outcome = store().add_pattern(p);
    EXPECT_TRUE(std::holds_alternative<learn::Added>(outcome));
    return learn::pattern_of(outcome);
  }

  // A pattern row with a chosen vector, written directly.
  std::string insert_row(const std::string& id, const std::vector<float>& v, const std::string& status = "approved",
                         double confidence = 0.5, const std::string& scope = "global", const std::string& value = "",
                         const std::string& trigger = "t") {
    // Skips the merge check, so rows that lie close together stay separate. last_decay_at is a
    // fixed old date, which a test of the decay has to overwrite.
    sql(db(),
        "INSERT INTO patterns (id, trigger, guidance, scope, scope_value, confidence, status, origin, "
        "last_decay_at, created_at, updated_at, embedder) VALUES ('" +
            id + "', '" + trigger + "', 'g', '" + scope + "', '" + value + "', " + std::to_string(confidence) + ", '" +
            status +
            "', 'learned', '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00', "
            "'2025-01-01 00:00:00+00:00', '" +
            embed::embedder().id() + "')");
    // Vectors are keyed by the numeric seq and not by the text id, so the pattern row has to be
    // inserted first.
    with_vector(
        db(),
        "INSERT INTO pattern_vec (rowid, embedding) VALUES ((SELECT seq FROM patterns WHERE id = '" + id + "'), ?1)",
        v);
    return id;
  }

  // Counts the vectors held for one pattern. After a change of wording "1" means that the vector
  // was replaced. For a deleted pattern the inner SELECT finds no seq and the count is "0",
  // whatever is left in the table.
  std::string vectors_of(const std::string& id) {
    return value(db(),
                 "SELECT COUNT(*) FROM pattern_vec WHERE rowid = (SELECT seq FROM patterns WHERE id = '" + id + "')");
  }

  // Keeps the order of the results and drops the similarities, so a ranking can be compared as a
  // list.
  static std::vector<std::string> ids(const std::vector<std::pair<Pattern, float>>& found) {
    std::vector<std::string> out;
    for (const auto& [p, s] : found) out.push_back(p.id);
    return out;
  }
};

// Reads the optional without a check, so it is only for literals that are known to parse.
model::Time stored_at(const char* text) { return *tr_core::time::parse_store(text); }

}  // namespace

TEST(PatternRules, CleanTrigger) {
  // One leading "when" or "if" goes, in any case, if a space and more text follow; a bare "when"
  // and the word "whenever" stay. Trailing punctuation goes as one run: ",.: ," loses its last
  // comma, then the space, and the rest stays, while ",.::" is a single run and leaves nothing.
  // The last case shows that Unicode spaces are trimmed as well.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"When the build fails, ", "the build fails"},
      {"When the build fails.", "the build fails"},
      {"if tests flake:", "tests flake"},
      {"IF tests are flaky:", "tests are flaky"},
      {"  when  a file is saved ,: ", "a file is saved"},
      {"Whenever x", "Whenever x"},
      {"whenever a user asks", "whenever a user asks"},
      {"when", "when"},
      {"if", "if"},
      {"when when x", "when x"},
      {"x. y.", "x. y"},
      {" ,.:: ", ""},
      {" ,.: ,", ",.:"},
      {"\u00a0When ünïcode:\u2003", "ünïcode"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(learn::patterns::clean_trigger(in), out) << in;
}

TEST(PatternRules, ScopeMatching) {
  auto p = [](Scope s, std::string v) {
    Pattern pat;
    pat.scope = s;
    pat.scope_value = std::move(v);
    return pat;
  };
  // The text, the repository and the list of languages. "Rust" and "TypeScript" occur only in the
  // text, "Go" only in the list.
  learn::MatchContext ctx{"Fix the Checkout page on shop.example.com (Rust/TypeScript)", "Shop", {"Go"}};
  struct Case {
    Pattern pattern;
    bool applies;
  };
  // Values are compared without regard to case. A language may come from the list or be a whole
  // word of the text, so "script" inside "TypeScript" does not count. A site is looked for in the
  // text; the empty one needs its own rule, since any text contains the empty string.
  std::vector<Case> cases = {
      {p(Scope::global, ""), true},
      {p(Scope::repo, "shop"), true},
      {p(Scope::repo, "shops"), false},
      {p(Scope::language, "go"), true},
      {p(Scope::language, "rust"), true},
      {p(Scope::language, "TYPESCRIPT"), true},
      {p(Scope::language, "script"), false},
      {p(Scope::site, "SHOP.example.com"), true},
      {p(Scope::site, "other.example.com"), false},
      {p(Scope::site, ""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ctx.applies(c.pattern), c.applies) << learn::to_string(c.pattern.scope) << " " << c.pattern.scope_value;
  // Without a repository in the context, a pattern tied to one cannot apply.
  learn::MatchContext no_repo{"text", std::nullopt, {}};
  EXPECT_FALSE(no_repo.applies(p(Scope::repo, "shop")));
}

TEST(PatternRules, FilterScoreAndStatusSelection) {
  Pattern pending, approved, rejected;
  pending.status = PatternStatus::pending;
  pending.confidence = 0.2;
  approved.status = PatternStatus::approved;
  approved.confidence = 0.9;
  rejected.status = PatternStatus::rejected;
  learn::MatchContext ctx{"", std::nullopt, {}};
  using learn::patterns::search_filter;
  using learn::patterns::search_score;
  // The limit of 0.25 is inclusive, and the number is exact in binary, so no rounding blurs the
  // edge.
  EXPECT_TRUE(search_filter({pending, 0.25f}, ctx));
  EXPECT_FALSE(search_filter({pending, 0.2499f}, ctx));
  // Comparisons with NaN are false. The filter has to ask whether the similarity is high enough;
  // asking whether it is too low would let NaN through.
  EXPECT_FALSE(search_filter({pending, std::nanf("")}, ctx));
  EXPECT_FALSE(search_filter({rejected, 1.0f}, ctx));
  // The score is similarity x (0.7 + 0.3 x confidence). The pending one gets 0.9 x 0.76 = 0.684
  // and the approved one 0.8 x 0.97 = 0.776, so confidence can outweigh a closer match.
  EXPECT_LT(search_score({pending, 0.9f}), search_score({approved, 0.8f}));
  EXPECT_FLOAT_EQ(search_score({pending, 0.9f}), 0.684f);
  EXPECT_FLOAT_EQ(search_score({approved, 0.8f}), 0.776f);

  pending.id = "a";
  approved.id = "b";
  rejected.id = "c";
  auto picked =
      learn::patterns::with_statuses({pending, approved, rejected}, {PatternStatus::approved, PatternStatus::pending});
  // The result keeps the order of the patterns passed in: the pending one comes first although the
  // list of statuses names approved first.
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id, "a");
  EXPECT_TRUE(learn::patterns::with_statuses({pending}, {}).empty());
}

TEST_F(PatternsTest, AddStoresANewPatternWithItsVector) {
  // Chosen so that cleaning shows: the trigger loses its "When" and full stop, the guidance keeps
  // its spaces, and the confidence is cut from 1.5 to 1.
  auto p = proposal("When the build fails.", " run make clean ", 1.5);
  p.source_episode_ids = {4, 2};
  auto added = add(p);
  EXPECT_EQ(added.id.size(), 6u);
  EXPECT_EQ(added.trigger, "the build fails");
  EXPECT_EQ(added.guidance, " run make clean ");
  EXPECT_EQ(added.confidence, 1.0);
  EXPECT_EQ(added.status, PatternStatus::pending);
  EXPECT_EQ(added.origin, Origin::learned);
  // The ids keep the order they were given in; they are not sorted.
  EXPECT_EQ(added.source_episode_ids, (std::vector<std::int64_t>{4, 2}));
  EXPECT_EQ(added.uses, 0);
  EXPECT_EQ(added.last_used_at, std::nullopt);
  EXPECT_EQ(added.created_at, added.updated_at);
  // The decay clock starts when the pattern is made, so the first week counts from there.
  EXPECT_EQ(value(db(), "SELECT last_decay_at = created_at FROM patterns"), "1");
  EXPECT_EQ(value(db(), "SELECT source_episode_ids FROM patterns"), "[4,2]");
  EXPECT_EQ(vectors_of(added.id), "1");
  // Searching with the cleaned trigger gives a similarity of 1, so the stored vector is made from
  // that text alone, without the guidance.
  auto near = store().nearest_patterns(embed::embed("the build fails"), 1);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].first, added);
  EXPECT_NEAR(near[0].second, 1.0f, 1e-5);
}

TEST_F(PatternsTest, AddRefusesIncompleteProposals) {
  // This trigger is not empty as given. It becomes so once the leading word and the punctuation
  // are taken off, so the check has to follow the cleaning.
  EXPECT_EQ(error_of([&] { store().add_pattern(proposal("When ,:", "g")); }),
            "pattern trigger and guidance must not be empty");
  EXPECT_EQ(error_of([&] { store().add_pattern(proposal("t", "")); }),
            "pattern trigger and guidance must not be empty");
  EXPECT_EQ(error_of([&] { store().add_pattern(proposal("t", "g", 0.5, Scope::repo, "")); }),
            "a repo pattern needs a scope value");
  EXPECT_EQ(error_of([&] { store().add_pattern(proposal("t", "g", 0.5, Scope::site, "")); }),
            "a site pattern needs a scope value");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM patterns"), "0");
  // A global pattern is the one scope here that is accepted with an empty value.
  add(proposal("t", "g", 0.5, Scope::global, ""));
}

TEST_F(PatternsTest, NearDuplicateIsMergedIntoTheExistingPattern) {
  auto first = proposal("tests flake", "rerun them once", 0.5, Scope::repo, "shop");
  first.source_episode_ids = {1, 2};
  auto original = add(first);
  // Cleaning turns this trigger into the same text as the first one.
  auto again = proposal("If tests flake:", "rerun them once", 0.7, Scope::repo, "shop");
  again.source_episode_ids = {2, 3, 3};
  auto outcome = store().add_pattern(again);
  ASSERT_TRUE(std::holds_alternative<learn::Merged>(outcome));
  auto merged = learn::pattern_of(outcome);
  EXPECT_EQ(merged.id, original.id);
  // The merge takes the higher confidence and adds 0.05: max(0.5, 0.7) + 0.05 = 0.75. It is
  // written as a sum so that both sides are rounded alike.
  EXPECT_DOUBLE_EQ(merged.confidence, 0.7 + 0.05);
  // The sources are joined without duplicates: 1, 2 and then 2, 3, 3 give 1, 2, 3.
  EXPECT_EQ(merged.source_episode_ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(merged.uses, 0);
  EXPECT_EQ(merged.status, PatternStatus::pending);
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM patterns"), "1");

  // max(0.75, 0.98) + 0.05 would be 1.03, so the result is cut to 1.
  auto capped =
      learn::pattern_of(store().add_pattern(proposal("tests flake", "rerun them once", 0.98, Scope::repo, "shop")));
  EXPECT_EQ(capped.confidence, 1.0);

  // The same text for another repository is a pattern of its own.
  auto other = store().add_pattern(proposal("tests flake", "rerun them once", 0.5, Scope::repo, "blog"));
  EXPECT_TRUE(std::holds_alternative<learn::Added>(other));
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM patterns"), "2");
}

// A rule from the user that matches a learned pattern replaces its wording, origin and status but
// keeps the id, so links to the pattern still hold. The confidence follows the usual merge:
// max(0.4, 0.8) + 0.05.
TEST_F(PatternsTest, AUserRuleTakesOverALearnedDuplicate) {
  auto learned = add(proposal("the build fails", "run make clean", 0.4));
  auto rule = proposal("The build fails", "Run make clean", 0.8);
  rule.origin = Origin::user;
  rule.status = PatternStatus::approved;
  auto merged = learn::pattern_of(store().add_pattern(rule));
  EXPECT_EQ(merged.id, learned.id);
  EXPECT_EQ(merged.trigger, "The build fails");
  EXPECT_EQ(merged.guidance, "Run make clean");
  EXPECT_EQ(merged.origin, Origin::user);
  EXPECT_EQ(merged.status, PatternStatus::approved);
  EXPECT_DOUBLE_EQ(merged.confidence, 0.8 + 0.05);
  // One vector is left under the same id after the new wording, not two.
  EXPECT_EQ(vectors_of(learned.id), "1");

  // A learned proposal never changes a user's wording.
  auto later = proposal("the build fails", "run make clean", 0.1);
  auto again = learn::pattern_of(store().add_pattern(later));
  EXPECT_EQ(again.trigger, "The build fails");
  EXPECT_EQ(again.origin, Origin::user);
}

TEST_F(PatternsTest, AProposalMatchingARejectedPatternChangesNothing) {
  auto rejected = add(proposal("deploys time out", "raise the limit"));
  store().set_pattern_status(rejected.id, PatternStatus::rejected);
  // Read again because the status has just changed; the comparisons below need the row as it stood
  // before the proposal.
  rejected = store().pattern(rejected.id);
  // A second candidate, a little further away, that would match too.
  auto trigger_vec = embed::embed("deploys time out");
  // leaning() makes a vector with the given similarity to another, here 0.99, so the rejected
  // pattern at 1.0 is the nearer of the two.
  insert_row("second", leaning(trigger_vec, 0.99f), "approved", 0.5, "global", "", "deploys time out");
  // insert_row() always writes 'g' as guidance, which would keep this row from being a match.
  sql(db(), "UPDATE patterns SET guidance = 'raise the limit' WHERE id = 'second'");

  auto outcome = store().add_pattern(proposal("deploys time out", "raise the limit", 0.9));
  ASSERT_TRUE(std::holds_alternative<learn::MatchesRejected>(outcome));
  EXPECT_EQ(learn::pattern_of(outcome), rejected);
  EXPECT_EQ(store().pattern(rejected.id), rejected);
  // Unchanged confidence shows that the proposal was not merged into the second candidate once the
  // first turned out to be rejected.
  EXPECT_EQ(value(db(), "SELECT confidence FROM patterns WHERE id = 'second'"), "0.5");
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM patterns"), "2");
}

TEST_F(PatternsTest, EditApprovesAndRewritesTheVector) {
  auto p = add(proposal("old trigger", "old guidance"));
  // Puts the timestamp years back so that the edit's new one can be told apart; otherwise the two
  // calls could be too close in time to compare.
  sql(db(), "UPDATE patterns SET updated_at = '2020-01-01 00:00:00+00:00'");
  auto edited = store().edit_pattern(p.id, std::string("When new trigger:"), std::string("  new guidance "),
                                     std::pair{Scope::language, std::string("  RUST ")});
  EXPECT_EQ(edited.trigger, "new trigger");
  // An edit trims the guidance, whereas adding a pattern stores it as given. The scope value is
  // trimmed and put in lower case too.
  EXPECT_EQ(edited.guidance, "new guidance");
  EXPECT_EQ(edited.scope, Scope::language);
  EXPECT_EQ(edited.scope_value, "rust");
  EXPECT_EQ(edited.status, PatternStatus::approved);
  EXPECT_EQ(edited.confidence, p.confidence);
  EXPECT_GT(edited.updated_at, stored_at("2021-01-01 00:00:00"));
  EXPECT_EQ(vectors_of(p.id), "1");
  auto near = store().nearest_patterns(embed::embed("new trigger"), 1);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_NEAR(near[0].second, 1.0f, 1e-5);

  // nullopt means that a field stays as it is, so an edit with nothing set keeps the wording and
  // the scope.
  auto kept = store().edit_pattern(p.id, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(kept.trigger, "new trigger");
  EXPECT_EQ(kept.scope_value, "rust");

  EXPECT_EQ(error_of([&] { store().edit_pattern(p.id, std::nullopt, std::string(" "), std::nullopt); }),
            "pattern trigger and guidance must not be empty");
  EXPECT_EQ(error_of([&] {
              store().edit_pattern(p.id, std::nullopt, std::nullopt, std::pair{Scope::repo, std::string(" ")});
            }),
            "a repo pattern needs a scope value");
  EXPECT_EQ(error_of([&] { store().edit_pattern("nosuch", std::string("x"), std::nullopt, std::nullopt); }),
            "no pattern with id \"nosuch\"");
  // The refused edits above have left the stored pattern alone.
  EXPECT_EQ(store().pattern(p.id).guidance, "new guidance");
}

TEST_F(PatternsTest, StatusDeleteAndAdjust) {
  auto a = add(proposal("alpha", "do a", 0.1));
  auto g = make_goal();
  // Gives the delete at the end a link to clear.
  store().set_goal_patterns(g.id, {a.id});
  EXPECT_EQ(store().set_pattern_status(a.id, PatternStatus::approved).status, PatternStatus::approved);
  EXPECT_EQ(error_of([&] { store().set_pattern_status("nosuch", PatternStatus::approved); }),
            "no pattern with id \"nosuch\"");

  // An unknown id in the list is passed over without an error. The confidence stops at 0, as 0.1 -
  // 0.2 would be negative, and with false the use count stays where it is.
  store().adjust_patterns({a.id, "nosuch"}, -0.2, false);
  auto lowered = store().pattern(a.id);
  EXPECT_EQ(lowered.confidence, 0.0);
  EXPECT_EQ(lowered.uses, 0);
  EXPECT_EQ(lowered.last_used_at, std::nullopt);
  // With true the call also counts as a use: the counter goes up and both timestamps get the same
  // moment. The confidence is cut at 1.
  store().adjust_patterns({a.id}, 1.5, true);
  auto used = store().pattern(a.id);
  EXPECT_EQ(used.confidence, 1.0);
  EXPECT_EQ(used.uses, 1);
  ASSERT_TRUE(used.last_used_at);
  EXPECT_EQ(*used.last_used_at, used.updated_at);

  store().delete_pattern(a.id);
  // Counts the whole table, because vectors_of() would give "0" for a deleted pattern even if its
  // vector had stayed.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM pattern_vec"), "0");
  EXPECT_TRUE(store().goal_patterns(g.id).empty());
  EXPECT_EQ(error_of([&] { store().pattern(a.id); }), "no pattern with id " + tr_core::text::debug_quote(a.id));
  EXPECT_EQ(error_of([&] { store().delete_pattern("nosuch"); }), "no pattern with id \"nosuch\"");
}

TEST_F(PatternsTest, ListingOrderAndStatusSelection) {
  auto q = embed::embed("anything");
  // The last argument of leaning() varies the vector, so rows with the same similarity still
  // differ.
  insert_row("apprlo", leaning(q, 0.1f, 1), "approved", 0.3);
  insert_row("reject", leaning(q, 0.1f, 2), "rejected", 0.9);
  insert_row("pendlo", leaning(q, 0.1f, 3), "pending", 0.2);
  insert_row("apprhi", leaning(q, 0.1f, 4), "approved", 0.9);
  insert_row("pendhi", leaning(q, 0.1f, 5), "pending", 0.8);
  insert_row("pendh2", leaning(q, 0.1f, 6), "pending", 0.8);
  auto list = [&](std::vector<PatternStatus> statuses) {
    std::vector<std::string> out;
    for (const auto& p : store().patterns(statuses)) out.push_back(p.id);
    return out;
  };
  // Pending patterns come first, then approved, then rejected, whatever order the statuses are
  // asked for in. Within a status the higher confidence leads. The tie at 0.8 keeps the order of
  // insertion; sorting by id would put "pendh2" first.
  EXPECT_EQ(list({PatternStatus::rejected, PatternStatus::approved, PatternStatus::pending}),
            (std::vector<std::string>{"pendhi", "pendh2", "pendlo", "apprhi", "apprlo", "reject"}));
  EXPECT_EQ(list({PatternStatus::pending, PatternStatus::approved}),
            (std::vector<std::string>{"pendhi", "pendh2", "pendlo", "apprhi", "apprlo"}));
  EXPECT_TRUE(list({}).empty());
}

// The rows are inserted out of order, so a correct result cannot come from insertion order.
TEST_F(PatternsTest, NearestByVector) {
  auto q = embed::embed("query text");
  insert_row("far222", leaning(q, 0.3f, 1));
  insert_row("near22", leaning(q, 0.9f, 2));
  insert_row("mid222", leaning(q, 0.6f, 3));
  // Has a pattern row but no vector. It must stay out of the results even though the limit of 10
  // leaves room for it.
  sql(db(),
      "INSERT INTO patterns (id, trigger, guidance, scope, confidence, status, origin, last_decay_at, "
      "created_at, updated_at) VALUES ('novect', 't', 'g', 'global', 0.5, 'approved', 'user', "
      "'2025-01-01 00:00:00', '2025-01-01 00:00:00', '2025-01-01 00:00:00')");
  auto found = store().nearest_patterns(q, 10);
  EXPECT_EQ(ids(found), (std::vector<std::string>{"near22", "mid222", "far222"}));
  EXPECT_NEAR(found[0].second, 0.9f, 1e-4);
  EXPECT_NEAR(found[1].second, 0.6f, 1e-4);
  EXPECT_NEAR(found[2].second, 0.3f, 1e-4);
  EXPECT_EQ(ids(store().nearest_patterns(q, 2)), (std::vector<std::string>{"near22", "mid222"}));
}

TEST_F(PatternsTest, SearchFiltersAndRanks) {
  auto q = embed::embed("checkout page is slow");
  // Falls just under the 0.25 limit and must be dropped in spite of full confidence, while the
  // next row falls just above it.
  insert_row("lowsim", leaning(q, 0.24f, 1), "approved", 1.0);
  insert_row("justin", leaning(q, 0.26f, 2), "approved", 1.0);
  // Has the same vector as the query, so only its status can keep it out.
  insert_row("reject", q, "rejected", 1.0);
  insert_row("closec", leaning(q, 0.8f, 3), "pending", 0.2);
  insert_row("confid", leaning(q, 0.7f, 4), "approved", 1.0);
  insert_row("otherr", leaning(q, 0.95f, 5), "approved", 1.0, "repo", "blog");
  insert_row("myrepo", leaning(q, 0.5f, 6), "approved", 0.5, "repo", "shop");
  insert_row("mysite", leaning(q, 0.4f, 7), "approved", 0.5, "site", "shop.example.com");
  // The site is named in this context but not in the query, so the match for "mysite" has to use
  // the context's text.
  learn::MatchContext ctx{"checkout page is slow on shop.example.com", "shop", {}};

  auto found = store().search_patterns("checkout page is slow", ctx, 10);
  // 0.7 x 1.0 = 0.7 ranks above 0.8 x (0.7 + 0.3 x 0.2) = 0.608.
  EXPECT_EQ(ids(found), (std::vector<std::string>{"confid", "closec", "myrepo", "mysite", "justin"}));
  EXPECT_NEAR(found[0].second, 0.7f, 1e-4);  // the similarity, not the score
  // The limit has to be applied after filtering. The two nearest rows are "reject" and "otherr",
  // so cutting to two first would leave nothing.
  EXPECT_EQ(ids(store().search_patterns("checkout page is slow", ctx, 2)),
            (std::vector<std::string>{"confid", "closec"}));
  EXPECT_TRUE(store().search_patterns("checkout page is slow", ctx, 0).empty());
}

TEST_F(PatternsTest, GoalLinks) {
  auto q = embed::embed("x");
  insert_row("pat222", leaning(q, 0.5f, 1));
  insert_row("pat333", leaning(q, 0.5f, 2));
  auto g = make_goal();
  // The repeated id must not break the primary key of goal and pattern. The links come back
  // sorted, not in the order given.
  store().set_goal_patterns(g.id, {"pat333", "pat222", "pat333"});
  EXPECT_EQ(store().goal_patterns(g.id), (std::vector<std::string>{"pat222", "pat333"}));
  // Setting links replaces the old ones, so a failure halfway could lose them. The unknown id
  // makes the call fail, and both earlier links must still be there.
  EXPECT_FALSE(error_of([&] { store().set_goal_patterns(g.id, {"pat222", "nosuch"}); }).empty());
  EXPECT_EQ(store().goal_patterns(g.id), (std::vector<std::string>{"pat222", "pat333"}));
  store().set_goal_patterns(g.id, {"pat333"});
  EXPECT_EQ(store().goal_patterns(g.id), (std::vector<std::string>{"pat333"}));
  store().set_goal_patterns(g.id, {});
  EXPECT_TRUE(store().goal_patterns(g.id).empty());
  // An unknown goal gives an empty list, not an error.
  EXPECT_TRUE(store().goal_patterns("nosuch").empty());
}

TEST_F(PatternsTest, WeeklyDecayAndRemoval) {
  auto now = stored_at("2025-06-01 12:00:00");
  // A negative number of days gives a time after now, which the row "future" uses.
  auto days_before = [&](int d) { return tr_core::time::format_store(now - std::chrono::hours(24 * d)); };
  auto q = embed::embed("x");
  struct Row {
    const char* id;
    const char* status;
    double confidence;
    int last_used_days;  // -1: never used
    int last_decay_days;
  };
  // Each whole week without use costs 0.05. "fading" has 15 days, so two weeks, and falls to 0.4.
  // "usedrc" was used 3 days ago and is spared. "gonenw" drops to 0.17 and goes. "lowpen" is not
  // due but already too low. "keepap" drops to 0.05 and stays because it is approved. "future" has
  // its last decay ahead of now and is left alone.
  std::vector<Row> rows_in = {
      {"fading", "pending", 0.5, -1, 15}, {"usedrc", "pending", 0.5, 3, 30},  {"gonenw", "pending", 0.22, -1, 7},
      {"keepap", "approved", 0.1, -1, 7}, {"lowpen", "pending", 0.15, -1, 0}, {"future", "pending", 0.5, -5, -10},
      {"rejold", "rejected", 0.2, -1, 7},
  };
  unsigned salt = 1;
  for (const auto& r : rows_in) {
    insert_row(r.id, leaning(q, 0.5f, salt++), r.status, r.confidence);
    sql(db(), std::string("UPDATE patterns SET last_decay_at = '") + days_before(r.last_decay_days) +
                  "', last_used_at = " + (r.last_used_days >= 0 ? "'" + days_before(r.last_used_days) + "'" : "NULL") +
                  " WHERE id = '" + r.id + "'");
  }
  auto g = make_goal();
  store().set_goal_patterns(g.id, {"gonenw", "fading"});

  // fading, gonenw, keepap and rejold decay; gonenw, lowpen and rejold go.
  EXPECT_EQ(store().maintain_patterns(now), (std::pair<std::uint64_t, std::uint64_t>{4, 3}));
  auto fading = store().pattern("fading");
  EXPECT_DOUBLE_EQ(fading.confidence, 0.5 + 2 * -0.05);
  // The date moves on by the two weeks charged, from 15 days ago to 1 day ago, and not to now.
  EXPECT_EQ(value(db(), "SELECT last_decay_at FROM patterns WHERE id = 'fading'"), days_before(1));
  EXPECT_EQ(store().pattern("usedrc").confidence, 0.5);
  EXPECT_DOUBLE_EQ(store().pattern("keepap").confidence, 0.1 - 0.05);
  EXPECT_EQ(store().pattern("future").confidence, 0.5);
  for (const char* gone : {"gonenw", "lowpen", "rejold"})
    EXPECT_EQ(error_of([&] { store().pattern(gone); }), "no pattern with id " + tr_core::text::debug_quote(gone));
  // Seven rows minus three removed: their vectors have to go with them.
  EXPECT_EQ(value(db(), "SELECT COUNT(*) FROM pattern_vec"), "4");
  EXPECT_EQ(store().goal_patterns(g.id), (std::vector<std::string>{"fading"}));

  // The unused part of a week carries over.
  EXPECT_EQ(store().maintain_patterns(now + std::chrono::hours(24)), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // "fading" was last charged a day before now, so six days later a full week is over. "usedrc" is
  // then nine days past its last use. "keepap" was charged at now and is not yet due.
  EXPECT_EQ(store().maintain_patterns(now + std::chrono::hours(24 * 6)).first, 2u);  // fading and usedrc
  EXPECT_DOUBLE_EQ(store().pattern("fading").confidence, 0.5 + 2 * -0.05 + -0.05);
  // An approved pattern stays however low it falls.
  store().maintain_patterns(now + std::chrono::hours(24 * 60));
  // Eight more weeks would take 0.4 from 0.05, so the value stops at 0.
  EXPECT_EQ(store().pattern("keepap").confidence, 0.0);
}

TEST_F(PatternsTest, RowReaderLeniencyAndFailures) {
  auto q = embed::embed("x");
  insert_row("pat222", leaning(q, 0.5f, 1));
  auto* h = db();
  // Sources that are not a JSON array of whole numbers read as an empty list, so damaged text in
  // this column does not make the pattern unreadable.
  for (const char* ids_text : {"'[\"a\"]'", "''", "'nonsense'", "'[1.5]'"}) {
    sql(h, std::string("UPDATE patterns SET source_episode_ids = ") + ids_text);
    EXPECT_TRUE(store().pattern("pat222").source_episode_ids.empty()) << ids_text;
  }
  sql(h, "UPDATE patterns SET confidence = 1");
  EXPECT_EQ(store().pattern("pat222").confidence, 1.0);
  // The table's own CHECK would refuse the unknown status, so it is switched off on this
  // connection to get the row in.
  sql(h, "PRAGMA ignore_check_constraints = 1");
  sql(h, "UPDATE patterns SET status = 'archived'");
  // Unlike the sources, a bad status is an error. Both readers report it at index 6, so they have
  // to select status in the same position.
  EXPECT_EQ(error_of([&] { store().pattern("pat222"); }),
            "Conversion error from type Text at index: 6, invalid PatternStatus: archived");
  // One unreadable row makes the whole search fail; it is not skipped.
  EXPECT_EQ(error_of([&] { store().nearest_patterns(q, 3); }),
            "Conversion error from type Text at index: 6, invalid PatternStatus: archived");
}

TEST_F(PatternsTest, OutsideTextIsBound) {
  // The quote and bracket would end a value and start a second statement if the text were joined
  // into the SQL.
  std::string nasty = "a'); DELETE FROM patterns; --";
  // The text goes in as trigger, guidance and scope value, and cleaning leaves it alone, as it has
  // no leading "when" or trailing punctuation to take off.
  auto p = add(proposal(nasty, nasty, 0.5, Scope::site, nasty));
  EXPECT_EQ(p.trigger, nasty);
  EXPECT_EQ(p.scope_value, nasty);
  EXPECT_EQ(error_of([&] { store().pattern(nasty); }), "no pattern with id " + tr_core::text::debug_quote(nasty));
  learn::MatchContext ctx{nasty, nasty, {nasty}};
  // The pattern is found because its site value occurs in the context's text, and the result also
  // shows that the table was not emptied.
  EXPECT_EQ(store().search_patterns(nasty, ctx, 5).size(), 1u);
}
