// The pattern review commands, run through the real executable against a
// fresh home folder, with real git repositories for the skill export.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmds_fixture.hpp"
#include "tr_core/learn/skills.hpp"

namespace {

using namespace cmds_test;

// Checks the `tr patterns` actions from two sides: what the executable prints and returns, and
// what the store holds afterwards. A test seeds patterns through the fixture, runs tr(), then
// reads the same store and rebuilds the expected text with describe(). The wording of a pattern
// line is written out literally in just two tests, so a change to describe() touches few of them.
// The text below closes inbox output whether or not patterns are waiting, and is compared byte for
// byte, final newline included.
const std::string kHint = "Approve, edit or reject with `tr patterns approve|edit|reject <id>`.\n";

class CmdsPatterns : public CmdsFixture {
 protected:
  // Keeps the order in which the store returns the patterns, so a comparison also checks the order
  // of the lines. It gives an empty string when nothing matches, so it can't stand in for the "No
  // patterns yet" output.
  std::string lines_of(const std::vector<PatternStatus>& statuses) {
    std::string out;
    for (const auto& p : with_store([&](Store& s) { return s.patterns(statuses); })) out += describe(p) + "\n";
    return out;
  }

  // Approved, confident and used five times.
  Pattern proven(const std::string& trigger, const std::string& guidance) {
    // 0.9 clears the 80% confidence that export-skill asks for.
    auto p = seed_pattern(trigger, guidance, 0.9, PatternStatus::approved);
    with_store([&](Store& s) {
      // Each round passes a confidence change of 0.0 and counts one use. Five rounds therefore
      // reach the five uses needed while the confidence stays at 0.9.
      for (int i = 0; i < 5; ++i) s.adjust_patterns({p.id}, 0.0, true);
      return 0;
    });
    // The copy in p dates from before the uses were counted, so the record is read again. Tests
    // compare exported files with skill_md() of this fresh copy.
    return pattern(p.id);
  }

  // The same line is expected for a first export and a forced one. Callers pass a path built on
  // fs::canonical, because a folder reached through a symlink would otherwise be spelled
  // differently from the printed one.
  static std::string wrote(const fs::path& path) {
    return "Wrote " + path.string() + ". Review it; agents that read skills will use it.\n";
  }
};

TEST_F(CmdsPatterns, EmptyListAndInbox) {
  const std::string none = "No patterns yet. They are learned as you work, or teach one with `tr learn`.\n";
  EXPECT_EQ(tr({"patterns", "list"}).out, none);
  EXPECT_EQ(tr({"patterns", "list", "--all"}).out, none);
  auto inbox = tr({"patterns", "inbox"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_EQ(inbox.out, "Inbox empty.\n" + kHint);

  // Approved patterns are not in the inbox.
  seed_pattern("deploying", "run the smoke tests", 0.8, PatternStatus::approved);
  EXPECT_EQ(tr({"patterns", "inbox"}).out, "Inbox empty.\n" + kHint);
}

// The seeds cover three statuses and three kinds of scope, with a single rejected pattern so that
// its place in the --all output is unambiguous.
TEST_F(CmdsPatterns, ListHidesRejectedPatternsUnlessAll) {
  auto sure = seed_pattern("the API returns 429", "back off for a minute", 1.0, PatternStatus::approved, Scope::repo,
                           "shop-api");
  auto pending =
      seed_pattern("a test flakes", "rerun it once", 0.4, PatternStatus::pending, Scope::site, "shop.example.com");
  seed_pattern("writing docs", "keep them short", 0.6, PatternStatus::pending, Scope::language, "markdown");
  auto rejected = seed_pattern("a build is slow", "buy faster machines", 0.7, PatternStatus::rejected, Scope::site,
                               "ci.example.com");

  auto list = tr({"patterns", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, lines_of({PatternStatus::pending, PatternStatus::approved}));
  // lines_of() asks the store the same question as the command, so a rejected pattern let through
  // by the store would appear on both sides. Looking for the id directly catches that.
  EXPECT_EQ(list.out.find(rejected.id), std::string::npos) << list.out;
  // Pins the line format itself: confidence 1.0 becomes "1.00", the trigger gains a leading
  // "When", and the scope ends the line as "[repo: shop-api]".
  EXPECT_NE(
      list.out.find(sure.id + " (approved, 1.00) When the API returns 429: back off for a minute [repo: shop-api]\n"),
      std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(describe(pending) + "\n"), std::string::npos) << list.out;

  auto all = tr({"patterns", "list", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  // With --all the visible lines stay as they were and the rejected one follows them.
  EXPECT_EQ(all.out, list.out + describe(pattern(rejected.id)) + "\n");
}

TEST_F(CmdsPatterns, InboxShowsPendingPatternsWithTheirEpisodes) {
  auto two = seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending, Scope::site,
                          "shop.example.com", {7, 3});
  auto bare =
      seed_pattern("a migration is slow", "add the index first", 0.4, PatternStatus::pending, Scope::repo, "billing");
  seed_pattern("deploying", "run the smoke tests", 0.8, PatternStatus::approved);
  // Makes sure the store keeps the ids in the order given, so a wrong inbox line below can be
  // blamed on the command.
  ASSERT_EQ(pattern(two.id).source_episode_ids, (std::vector<std::int64_t>{7, 3}));

  std::string expected;
  // Following the store's order avoids assuming which of the two pending patterns is printed
  // first.
  for (const auto& p : with_store([](Store& s) { return s.patterns({PatternStatus::pending}); })) {
    expected += describe(p) + "\n";
    // The ids appear as stored, 7 before 3, not sorted.
    if (p.id == two.id) expected += "    from episode #7, #3\n";
  }
  auto r = tr({"patterns", "inbox"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected + kHint);
  // First and last occurrence coincide, so the text appears once: a pattern without episodes gets
  // no empty "from episode" line.
  EXPECT_EQ(r.out.find("from episode"), r.out.rfind("from episode")) << r.out;
  EXPECT_NE(r.out.find(describe(bare) + "\n"), std::string::npos) << r.out;
}

TEST_F(CmdsPatterns, EditWithOnlyTheIdApproves) {
  auto p = seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending, Scope::site,
                        "shop.example.com", {2});
  auto r = tr({"patterns", "edit", p.id});
  ASSERT_EQ(r.status, 0) << r.err;
  // p still holds the values from before the command, so comparing it with this fresh copy shows
  // that only the status moved. Approval doesn't raise the confidence either: 0.6 stays 0.6.
  auto now = pattern(p.id);
  EXPECT_EQ(now.status, PatternStatus::approved);
  EXPECT_EQ(now.trigger, p.trigger);
  EXPECT_EQ(now.guidance, p.guidance);
  EXPECT_EQ(now.scope, p.scope);
  EXPECT_EQ(now.scope_value, p.scope_value);
  EXPECT_DOUBLE_EQ(now.confidence, p.confidence);
  EXPECT_EQ(r.out, "Updated " + describe(now) + "\n");
}

TEST_F(CmdsPatterns, EditChangesTheGivenFields) {
  auto p = seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending);
  // Each value needs tidying. The leading "When " is dropped, since describe() adds it back and
  // would print it twice. The spaces around " wait for #cart " go. " site: Shop.Example.com "
  // splits at the colon into the site scope and the trimmed, lower-case "shop.example.com".
  auto r = tr({"patterns", "edit", p.id, "--when", "When the cart page loads", "--then", " wait for #cart ", "--scope",
               " site: Shop.Example.com "});
  ASSERT_EQ(r.status, 0) << r.err;
  auto now = pattern(p.id);
  EXPECT_EQ(now.trigger, "the cart page loads");
  EXPECT_EQ(now.guidance, "wait for #cart");
  EXPECT_EQ(now.scope, Scope::site);
  EXPECT_EQ(now.scope_value, "shop.example.com");
  EXPECT_EQ(now.status, PatternStatus::approved);
  EXPECT_EQ(r.out, "Updated " + p.id +
                       " (approved, 0.60) When the cart page loads: wait for #cart [site: "
                       "shop.example.com]\n");
}

TEST_F(CmdsPatterns, EditRefusesBadInputBeforeChangingAnything) {
  auto p = seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending);
  // The word before the colon is appended to this text. Scope kinds are case-sensitive, so
  // "Site:x" ends it with "Site", although a site's domain is accepted in mixed case.
  const std::string invalid =
      "Error: scope must be global, repo:<name>, language:<name> or site:<domain>\n\nCaused by:\n    invalid Scope: ";
  const std::string empty = "Error: pattern trigger and guidance must not be empty\n";
  struct Case {
    std::vector<std::string> options;
    std::string err;
  };
  // The "Site:x" row also carries a valid --then, which must not be saved when the scope fails.
  // The last three rows all end up empty: "   " once trimmed, "" as it is, and "When ," after the
  // prefix and comma are removed.
  for (const auto& c :
       {Case{{"--scope", "repo"}, "Error: scope repo needs a value, e.g. repo:example\n"},
        Case{{"--scope", "Site:x", "--then", "other"}, invalid + "Site\n"}, Case{{"--then", "   "}, empty},
        Case{{"--when", ""}, empty}, Case{{"--when", "When ,"}, empty}}) {
    std::vector<std::string> args = {"patterns", "edit", p.id};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = tr(args);
    // The label reads the second word without a bounds check, so each row needs at least two
    // options words.
    EXPECT_EQ(r.status, 1) << c.options[1];
    EXPECT_EQ(r.out, "") << c.options[1];
    EXPECT_EQ(r.err, c.err) << c.options[1];
    // Compares the whole record. The rows share one pattern, so a change made by one row would
    // make the later ones fail too.
    EXPECT_EQ(pattern(p.id), p) << c.options[1];
  }
}

// Takes one pattern through pending, approved, rejected and deleted, so it also shows that an
// approved pattern can still be rejected.
TEST_F(CmdsPatterns, ApproveRejectAndDelete) {
  auto p = seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending);

  auto approved = tr({"patterns", "approve", p.id});
  ASSERT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(pattern(p.id).status, PatternStatus::approved);
  EXPECT_EQ(approved.out, "Approved " + describe(pattern(p.id)) + "\n");

  auto rejected = tr({"patterns", "reject", p.id});
  ASSERT_EQ(rejected.status, 0) << rejected.err;
  EXPECT_EQ(pattern(p.id).status, PatternStatus::rejected);
  EXPECT_EQ(rejected.out, "Rejected " + describe(pattern(p.id)) + "\n");

  auto deleted = tr({"patterns", "delete", p.id});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The message names just the id, unlike the two above, which describe the stored pattern.
  EXPECT_EQ(deleted.out, "Deleted pattern " + p.id + ".\n");
  EXPECT_TRUE(all_patterns().empty());
}

TEST_F(CmdsPatterns, UnknownIdsFailWithTheStoreMessage) {
  seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending);
  // The expected text comes from the store's own lookup failure, so the commands must pass that
  // message on unchanged after "Error: ".
  const std::string missing = "Error: " + store_error([](Store& s) { s.pattern("zzzzzz"); }) + "\n";
  for (const std::string action : {"edit", "approve", "reject", "delete", "export-skill"}) {
    auto r = tr({"patterns", action, "zzzzzz"});
    EXPECT_EQ(r.status, 1) << action;
    EXPECT_EQ(r.out, "") << action;
    EXPECT_EQ(r.err, missing) << action;
  }
  // The seeded pattern must survive the failed delete.
  EXPECT_EQ(all_patterns().size(), 1u);
}

TEST_F(CmdsPatterns, SearchPrintsScoresWithTwoDecimals) {
  seed_pattern("a checkout test fails", "wait for the cart total", 0.6, PatternStatus::pending);
  seed_pattern("deploying on Fridays", "run the smoke tests first", 0.9, PatternStatus::approved, Scope::site,
               "deploy.example.com");
  seed_pattern("a migration is slow", "add the index first", 0.4, PatternStatus::approved, Scope::language, "sql");
  auto in_repo = seed_pattern("checkout totals are wrong", "recompute the cart", 0.7, PatternStatus::approved,
                              Scope::repo, "shop");
  const std::string query = "a checkout test fails";

  // Runs the same search directly on the store and formats it like the command, so 0.5 would print
  // as "0.50" and two spaces. Neither scores nor ranking are hard-coded.
  auto expected = [&](const tr_core::learn::MatchContext& context, std::size_t count) {
    std::string out;
    for (const auto& [p, score] : with_store([&](Store& s) { return s.search_patterns(query, context, count); }))
      out += fmt::format("{:.2f}  {}\n", score, describe(p));
    return out;
  };

  const tr_core::learn::MatchContext outside{query, std::nullopt, {}};
  auto found = tr({"patterns", "search", query});
  ASSERT_EQ(found.status, 0) << found.err;
  // Without this guard, a search that finds nothing would make the comparison below pass with two
  // empty strings.
  ASSERT_NE(expected(outside, 5), "");
  EXPECT_EQ(found.out, expected(outside, 5));
  EXPECT_EQ(found.out.find(in_repo.id), std::string::npos) << "a repo pattern outside its repository";

  auto one = tr({"patterns", "search", query, "-n", "1"});
  EXPECT_EQ(one.out, expected(outside, 1));
  // A count of 0 is a valid request that prints nothing, not an error.
  auto zero = tr({"patterns", "search", query, "-n", "0"});
  EXPECT_EQ(zero.status, 0) << zero.err;
  EXPECT_EQ(zero.out, "");

  // Inside the repository the repository's patterns count too.
  auto repo = git_repo("shop");
  fs::create_directories(repo / "src");
  // The context comes from the root while the command runs in src, so the command has to find the
  // repository from a subfolder. The name must be "shop", the scope value of in_repo, or that
  // pattern could drop out of both sides unnoticed.
  auto detected = tr_core::context::detect(repo);
  ASSERT_EQ(detected.repo, std::optional<std::string>("shop"));
  const tr_core::learn::MatchContext inside{query, detected.repo, detected.languages};
  auto there = tr({"patterns", "search", query}, repo / "src");
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(there.out, expected(inside, 5));
}

TEST_F(CmdsPatterns, ExportSkillWritesIntoTheRepositoryRoot) {
  auto p = proven("deploying on Fridays", "run the smoke tests first");
  auto repo = git_repo("shop");
  fs::create_directories(repo / "src" / "deep");
  // fs::canonical needs an existing path, so just the repository is resolved and the file still to
  // be written is appended.
  const auto skill = fs::canonical(repo) / ".agents" / "skills" / tr_core::learn::skills::name(p) / "SKILL.md";

  auto r = tr({"patterns", "export-skill", p.id}, repo / "src" / "deep");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, wrote(skill));
  EXPECT_EQ(tr_test::read_file(skill), tr_core::learn::skills::skill_md(p));
  // The skill belongs at the repository root, not in the folder the command was started from.
  EXPECT_FALSE(fs::exists(repo / "src" / "deep" / ".agents"));

  // An existing skill is kept unless forced.
  tr_test::write_file(skill, "my own notes\n");
  auto again = tr({"patterns", "export-skill", p.id}, repo / "src");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: " + skill.string() + " already exists; use --force to replace it\n");
  EXPECT_EQ(tr_test::read_file(skill), "my own notes\n");

  auto forced = tr({"patterns", "export-skill", p.id, "--force"}, repo / "src");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, wrote(skill));
  EXPECT_EQ(tr_test::read_file(skill), tr_core::learn::skills::skill_md(p));
}

TEST_F(CmdsPatterns, ExportSkillOutsideARepositoryAndToAChosenFolder) {
  auto p = proven("deploying on Fridays", "run the smoke tests first");
  auto plain = home_ / "plain";
  fs::create_directories(plain);
  const auto name = tr_core::learn::skills::name(p);

  auto r = tr({"patterns", "export-skill", p.id}, plain);
  ASSERT_EQ(r.status, 0) << r.err;
  // With no repository around it, the current folder takes the place of the root.
  const auto skill = fs::canonical(plain) / ".agents" / "skills" / name / "SKILL.md";
  EXPECT_EQ(r.out, wrote(skill));
  EXPECT_TRUE(fs::is_regular_file(skill));

  // This folder doesn't exist yet, so the command has to create it. --dir replaces the whole
  // ".agents/skills" part: the file lands in chosen/<name>/SKILL.md.
  const auto chosen = fs::canonical(home_.path()) / "chosen";
  auto dir = tr({"patterns", "export-skill", p.id, "--dir", chosen.string()}, plain);
  ASSERT_EQ(dir.status, 0) << dir.err;
  EXPECT_EQ(dir.out, wrote(chosen / name / "SKILL.md"));
  EXPECT_EQ(tr_test::read_file(chosen / name / "SKILL.md"), tr_core::learn::skills::skill_md(p));
}

TEST_F(CmdsPatterns, ExportSkillRefusesAnUnprovenPatternUnlessForced) {
  // Misses all three conditions at once: it is pending, at 0.5 and unused, which the message
  // reports as 50% and 0.
  auto p = seed_pattern("a checkout test fails", "wait for the cart total", 0.5, PatternStatus::pending);
  auto plain = home_ / "plain";
  fs::create_directories(plain);

  auto r = tr({"patterns", "export-skill", p.id}, plain);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: pattern " + p.id +
                       " isn't proven yet (needs approval, 80% confidence and 5 uses; it has 50% and 0); use --force "
                       "to export it anyway\n");
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(plain / ".agents"));

  auto forced = tr({"patterns", "export-skill", p.id, "--force"}, plain);
  ASSERT_EQ(forced.status, 0) << forced.err;
  const auto skill = fs::canonical(plain) / ".agents" / "skills" / tr_core::learn::skills::name(p) / "SKILL.md";
  EXPECT_EQ(forced.out, wrote(skill));
  EXPECT_EQ(tr_test::read_file(skill), tr_core::learn::skills::skill_md(p));
}

}  // namespace
