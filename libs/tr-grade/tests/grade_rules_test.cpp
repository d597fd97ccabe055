/*
 * Checks the rules that classify a tool call from its text: which path it names, what action it
 * amounts to and which of its command words matter. Most tests are tables whose rows pair an input
 * with the expected result, and a failing row prints its input. The paths are made up, so results
 * must follow from the text and not from what is on disk. Raw arguments are resolved against a
 * project folder and a home folder, while the scope and place tests start from absolute paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tr_grade/classify.hpp"

namespace tr_grade::classify {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// A key holding null or a number is passed over, not treated as a failure, so the search goes on
// to the next key. In "_locations" the first entry alone counts: with {"line": 1} ahead of
// {"path": "b"} the result is nothing, not "b".
TEST(GradeRules, ToolPathTakesTheFirstKeyHoldingText) {
  const struct {
    json input;
    std::optional<std::string> path;
  } cases[] = {
      {{{"file_path", nullptr}, {"path", "a.txt"}}, "a.txt"},
      {{{"path", 5}, {"notebook_path", "n.ipynb"}}, "n.ipynb"},
      {{{"file_path", "f"}, {"path", "p"}}, "f"},
      {{{"_locations", json::array()}}, std::nullopt},
      {{{"_locations", {{{"line", 1}}, {{"path", "b"}}}}}, std::nullopt},
      {{{"_locations", {{{"path", "c"}}}}}, "c"},
      {json::array({"x"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_path(c.input), c.path) << c.input.dump();
}

// Links are not followed: "../x" from "/p" is "/x" whatever "/p" may be. Only a leading "~/" means
// the home folder, so "~" and "~bob/x" stay ordinary names below the base. Surplus ".." steps stop
// at the root.
TEST(GradeRules, ResolvesPathsByTextAlone) {
  const struct {
    const char* base;
    const char* text;
    const char* home;
    const char* resolved;
  } cases[] = {
      {"/p", "src/a.ts", "/h", "/p/src/a.ts"},
      {"/p", "../x", "/h", "/x"},
      {"/p", "~/notes", "/h", "/h/notes"},
      {"/p", "~", "/h", "/p/~"},
      {"/p", "~bob/x", "/h", "/p/~bob/x"},
      {"/p", "~/x", "", "/p/x"},
      {"/p", "/a/./b/../c/", "/h", "/a/c"},
      {"/p", "../../../..", "/h", "/"},
      {"/p/q", "", "/h", "/p/q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.base, c.text, c.home), fs::path(c.resolved)) << c.base << " " << c.text;
  }
  EXPECT_EQ(resolve_target("./out/../dist", "/p", "/h"), fs::path("/p/dist"));
}

TEST(GradeRules, ScopesGroupFilesOfAKindInAFolder) {
  const struct {
    const char* path;
    const char* scope;
  } cases[] = {
      {"/p/src/lib/a.rs", "src/*.rs"},
      {"/p/a.rs", "*.rs"},
      {"/p/Makefile", "*"},
      {"/p/docs/Makefile", "docs/*"},
      {"/p/.env", "*"},
      {"/p/web/.env.local", "web/*.local"},
      {"/etc/hosts", "//*"},
      {"/Users/u/.ssh/config.bak", "//*.bak"},
      {"/p", "*"},
      {"/p/a.", "*."},
      {"/pq/a.ts", "//*.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_scope("/p", c.path), c.scope) << c.path;
}

// "/p/targets" begins with the characters of "/p/target" and still does not lie under it. In the
// last case the leading components match, yet ".." leads back out, so comparing the raw components
// would give the wrong answer.
TEST(GradeRules, LyingUnderComparesWholeComponents) {
  EXPECT_TRUE(lies_under("/p/target/x", "/p/target"));
  EXPECT_TRUE(lies_under("/p", "/p/"));
  EXPECT_FALSE(lies_under("/p/targets", "/p/target"));
  EXPECT_FALSE(lies_under("/p/../q", "/p"));
}

// Words match whole and with case: "--force-with-lease" is not "--force", and "-r" is not "-R".
TEST(GradeRules, WordTests) {
  const Strings push{"git", "push", "--force-with-lease"};
  EXPECT_FALSE(has_word(push, "--force"));
  EXPECT_TRUE(has_word(push, "git"));
  EXPECT_FALSE(has_word(Strings{"rm", "-r"}, "-R"));
  EXPECT_FALSE(has_word(Strings{}, "x"));
  EXPECT_TRUE(has_read_word(Strings{"gh", "pr", "view", "12"}));
  EXPECT_FALSE(has_read_word(Strings{"gh", "pr", "create"}));
}

// An empty list passes the "all" test and fails the "any" test, so neither result tells a caller
// that there was a target. "../q/target" ends in a build folder's name but resolves to
// "/q/target", outside the project, and is refused.
TEST(GradeRules, TargetTests) {
  const fs::path p = "/p";
  const fs::path h = "/Users/u";
  EXPECT_TRUE(all_in_build_output(Strings{"node_modules", "target/debug", "./dist/../build"}, p, h));
  EXPECT_FALSE(all_in_build_output(Strings{"node_modules", "src"}, p, h));
  EXPECT_FALSE(all_in_build_output(Strings{"targets"}, p, h));
  EXPECT_FALSE(all_in_build_output(Strings{"../q/target"}, p, h));
  EXPECT_TRUE(all_in_build_output(Strings{}, p, h));
  EXPECT_TRUE(any_outside_project(Strings{"a", "/etc/x"}, p, h));
  EXPECT_TRUE(any_outside_project(Strings{"~/x"}, p, h));
  EXPECT_FALSE(any_outside_project(Strings{"a", "b/../c"}, p, h));
  EXPECT_FALSE(any_outside_project(Strings{}, p, h));
  EXPECT_TRUE(arg_outside_project(Strings{"mkdir", "../sibling"}, p, h));
  EXPECT_TRUE(arg_outside_project(Strings{"touch", "~/x"}, p, h));
  EXPECT_FALSE(arg_outside_project(Strings{"mkdir", "-p", "a/b"}, p, h));
  EXPECT_FALSE(arg_outside_project(Strings{"mkdir"}, p, h));
  // The first word is the command itself and is not examined, so an outside path standing there
  // does not count.
  EXPECT_FALSE(arg_outside_project(Strings{"/etc/x"}, p, h));
}

// Unlike lies_under, this compares characters: ".ssh" also matches ".sshkeys". The match must
// start directly below home, so a ".ssh" deeper down is not found.
TEST(GradeRules, HomePlacesArePlainTextPrefixes) {
  EXPECT_TRUE(starts_under_home("/Users/u/.sshkeys/a", "/Users/u", ".ssh"));
  EXPECT_TRUE(starts_under_home("/.ssh/a", "", ".ssh"));
  EXPECT_FALSE(starts_under_home("/Users/u/x/.ssh", "/Users/u", ".ssh"));
}

// Under ".claude/projects" the memory folder is protected while a note beside it is not. The
// ".kiro" row lies outside all three places, so that rule holds in other folders too. The data
// folder matches by whole components, which keeps "/data/tr2" out.
TEST(GradeRules, ProtectedPlaces) {
  const Places places{"/p", "/h", "/data/tr"};
  for (const char* path :
       {"/h/.tallowreach/x", "/h/.codex/config", "/h/.claude/settings.json", "/p/.git/config", "/p/.git",
        "/h/.claude/projects/a/memory/m.md", "/q/.kiro/hooks/x", "/data/tr/trust.json", "/data/tr"}) {
    EXPECT_TRUE(is_protected(path, places)) << path;
  }
  for (const char* path :
       {"/p/src/a.ts", "/h/.claude/projects/a/notes.md", "/p/.gitignore", "/data/other", "/data/tr2/x"}) {
    EXPECT_FALSE(is_protected(path, places)) << path;
  }
  EXPECT_TRUE(is_protected("/.tallowreach/x", Places{"/p", "", ""}));
}

// ".env" also covers names continued with a dot, such as ".env.local", but not ".envrc". Start-up
// files need the exact name at the expected place under home: neither a copy in "/h/src" nor a
// ".bak" counts.
TEST(GradeRules, SecretsAndStartUpFiles) {
  for (const char* path : {"/p/.env", "/p/.env.local", "/p/tls.pem", "/p/a.key", "/h/.ssh/known_hosts",
                           "/h/.aws/config", "/p/credentials"}) {
    EXPECT_TRUE(is_secret(path)) << path;
  }
  EXPECT_FALSE(is_secret("/p/.envrc"));
  EXPECT_TRUE(is_startup_file("/h/.bashrc", "/h"));
  EXPECT_TRUE(is_startup_file("/h/.config/fish/config.fish", "/h"));
  EXPECT_FALSE(is_startup_file("/h/src/.bashrc", "/h"));
  EXPECT_FALSE(is_startup_file("/h/.bashrc.bak", "/h"));
  EXPECT_FALSE(is_startup_file("/.bashrc", ""));
}

// The server name ends at the first "__" after the prefix, so "mcp__a__b__c" is tool "b__c" on
// server "a". "_kind" can classify a tool whose name says nothing. Without a path a Read falls
// back to the folder itself, whereas a write or delete becomes Other.
TEST(GradeRules, WhatAToolCallDoes) {
  const fs::path folder = "/p";
  const fs::path home = "/h";
  const struct {
    const char* tool;
    json input;
    Action action;
  } cases[] = {
      {"mcp__srv", json::object(), Mcp{"srv", ""}},
      {"mcp__a__b__c", json::object(), Mcp{"a", "b__c"}},
      {"mcp_x", json::object(), Other{"mcp_x"}},
      {"Bash", {{"cmd", "ls"}}, Shell{"ls"}},
      {"Bash", {{"command", 5}}, Other{"Bash"}},
      {"x", {{"_kind", "execute"}, {"command", "make"}}, Shell{"make"}},
      {"read", json::object(), Other{"read"}},
      {"read", {{"_kind", "read"}, {"path", "a"}}, Read{"/p/a"}},
      {"Read", {{"path", "src/a.ts"}}, Read{"/p/src/a.ts"}},
      {"Read", {{"file_path", "../x"}}, Read{"/x"}},
      {"Read", {{"file_path", "~/n"}}, Read{"/h/n"}},
      {"Read", json::object(), Read{"/p"}},
      {"Write", {{"_locations", {{{"path", "w.txt"}}}}}, Edit{"/p/w.txt"}},
      {"Write", {{"_locations", json::array()}}, Other{"Write"}},
      {"t", {{"_kind", "delete"}, {"path", "d"}}, Delete{"/p/d"}},
      {"t", {{"_kind", "delete"}}, Other{"t"}},
      {"WebFetch", json::object(), Web{""}},
      {"WebSearch", {{"query", "q"}}, Web{"q"}},
      {"Task", json::object(), Other{"Task"}},
  };
  // Compares the alternative held first and then its fields. The index check must come first,
  // because std::get<T>(b) throws when b holds another alternative.
  const auto same = [](const Action& a, const Action& b) {
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          const T& y = std::get<T>(b);
          if constexpr (std::is_same_v<T, Shell>) return x.command == y.command;
          if constexpr (std::is_same_v<T, Read> || std::is_same_v<T, Edit> || std::is_same_v<T, Delete>) {
            return x.path == y.path;
          }
          if constexpr (std::is_same_v<T, Web>) return x.text == y.text;
          if constexpr (std::is_same_v<T, Mcp>) return x.server == y.server && x.tool == y.tool;
          if constexpr (std::is_same_v<T, Other>) return x.tool == y.tool;
          // An alternative without a branch above compares unequal even to itself, so a new kind
          // of action needs its own branch here before its rows can pass.
          return false;
        },
        a);
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(action(c.tool, c.input, folder, home), c.action)) << c.tool << " " << c.input.dump();
  }
}

// The steps are tested apart: trim the pieces and drop the blank ones, drop leading assignments,
// then pick the positional words. White space inside a piece is kept.
TEST(GradeRules, CommandWordSteps) {
  const struct {
    Strings pieces;
    Strings parts;
  } part_cases[] = {
      {{" ls\t", "", " ", "pwd"}, {"ls", "pwd"}},
      {{"\xC2\xA0make\xE2\x80\x83", "\n"}, {"make"}},  // no-break and em spaces are white space too
      {{"a  b"}, {"a  b"}},
      {{}, {}},
  };
  for (const auto& c : part_cases) EXPECT_EQ(command_parts(c.pieces), c.parts) << ::testing::PrintToString(c.pieces);

  // Dropping stops at the first word that is not an assignment, so "X=3" after "make" stays. A
  // word starting with a dash is no assignment even with "=" in it, but a bare "=" is dropped.
  const struct {
    Strings words;
    Strings kept;
  } assignment_cases[] = {
      {{"A=1", "B=2", "make", "X=3"}, {"make", "X=3"}},
      {{"FOO=1", "-x=y", "BAR=2"}, {"-x=y", "BAR=2"}},
      {{"FOO=1", "BAR=2"}, {}},
      {{"FOO=1", "", "BAR=2"}, {"", "BAR=2"}},  // an empty word stops the dropping
      {{"=", "ls"}, {"ls"}},
      {{}, {}},
  };
  for (const auto& c : assignment_cases)
    EXPECT_EQ(skip_assignments(c.words), c.kept) << ::testing::PrintToString(c.words);

  // The skip count covers the command and its subcommand, 2 for "git push". A count past the end
  // gives an empty result. The "--" word is left out like the options.
  const struct {
    Strings words;
    std::size_t skip;
    Strings args;
  } positional_cases[] = {
      {{"rm", "-rf", "build", "--", "dist"}, 1, {"build", "dist"}},
      {{"cp", "", "-", "x"}, 1, {"", "x"}},  // an empty word is positional; "-" is not
      {{"git", "push", "origin"}, 2, {"origin"}},
      {{"ls"}, 1, {}},
      {{}, 1, {}},
      {{"a", "b"}, 5, {}},
  };
  for (const auto& c : positional_cases) {
    // The result refers to strings in c.words, so that list must outlive it and must not be
    // changed meanwhile.
    const auto refs = positional_args(c.words, c.skip);
    Strings got;
    for (const std::string& r : refs) {
      got.push_back(r);
      // References into the caller's list, not copies.
      EXPECT_TRUE(&r >= c.words.data() && &r < c.words.data() + c.words.size()) << r;
    }
    EXPECT_EQ(got, c.args) << ::testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace tr_grade::classify
