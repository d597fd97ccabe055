/*
 * Checks how the list of agent engines is built, stored as JSON and matched with the programs on a
 * computer. User rows are laid over the built-in table by id, find looks up one row of the result,
 * and views turns the rows into what is shown, with a flag for installed programs. The search
 * takes its folder list as an argument, so the tests build small folders of fake programs and do
 * not depend on the PATH of the machine they run on.
 */
#include "tr_session/agents/engines.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_test.hpp"

namespace tr_session::engines {
namespace {

namespace fs = std::filesystem;

TEST(Engines, JsonFormRoundTripsWithNullInstructions) {
  Engine e{"kiro", "Kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat"}, ".kiro/steering"};
  EXPECT_EQ(
      nlohmann::ordered_json(to_json(e)).dump(),
      R"({"acp":["kiro-cli","acp"],"id":"kiro","instructions":".kiro/steering","label":"Kiro","pty":["kiro-cli","chat"]})");
  EXPECT_EQ(engine_from_json(to_json(e)), e);
  // "pty" and "instructions" may be left out and become an empty list and no value. When written
  // again, missing instructions appear as null instead of disappearing.
  Engine bare = engine_from_json(nlohmann::json::parse(R"({"id":"x","label":"X","acp":[]})"));
  EXPECT_EQ(bare, (Engine{"x", "X", {}, {}, std::nullopt}));
  EXPECT_TRUE(to_json(bare)["instructions"].is_null());
  // "id" and "label" given or not is a different matter from the optional fields: without the
  // label the row is refused, and so is an "acp" that is a single string instead of a list.
  EXPECT_THROW(engine_from_json(nlohmann::json::parse(R"({"id":"x","acp":[]})")), tr_core::Error);
  EXPECT_THROW(engine_from_json(nlohmann::json::parse(R"({"id":"x","label":"X","acp":"agy"})")), tr_core::Error);
}

TEST(Engines, ResolveFindsTheFirstExecutableFileOnThePath) {
  tr_test::TempDir dir;
  for (const char* d : {"a", "b", "c"}) fs::create_directory(dir / d);
  tr_test::write_file(dir / "a/tool", "not executable");
  fs::create_directory(dir / "b/tool");  // a folder is not a program
  tr_test::write_file(dir / "c/tool", "#!/bin/sh\n");
  // The owner may not run this file; only the execute bit for others is set. It is found all the
  // same, so one execute bit is enough and the rights of the current user are not asked.
  fs::permissions(dir / "c/tool", fs::perms::others_exec | fs::perms::owner_read);
  // The link is followed to test its target, but the result is the path of the link itself.
  fs::create_symlink(dir / "c/tool", dir / "a/linked");
  // Searching for "tool" passes the file without an execute bit in a, the folder in b and an empty
  // entry before it reaches c.
  std::string path = (dir / "a").string() + ":" + (dir / "b").string() + "::" + (dir / "c").string();

  EXPECT_EQ(resolve("tool", path), dir / "c/tool");
  EXPECT_EQ(resolve("linked", path), dir / "a/linked");
  EXPECT_EQ(resolve("tool", ""), std::nullopt);
  EXPECT_EQ(resolve("missing", path), std::nullopt);
  // A name with a slash is a path of its own; the list is not consulted.
  EXPECT_EQ(resolve((dir / "c/tool").string(), ""), dir / "c/tool");
  EXPECT_EQ(resolve((dir / "a/tool").string(), path), std::nullopt);
  EXPECT_EQ(resolve((dir / "b/tool").string(), path), std::nullopt);
  // The current folder now holds a program called "tool". A search that read an empty entry as the
  // current folder, as POSIX shells do, would find it.
  tr_test::CwdGuard cwd(dir / "c");
  EXPECT_EQ(resolve("tool", "::"), std::nullopt);  // empty entries never mean the current folder
}

std::vector<std::string> ids(const std::vector<Engine>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Engines, TheBuiltInTableInItsOrder) {
  const std::vector<Engine> rows = builtin();
  EXPECT_EQ(rows, (std::vector<Engine>{
                      {"antigravity", "Antigravity", {"agy", "acp"}, {"agy"}, "AGENTS.md"},
                      {"opencode", "OpenCode", {"opencode", "acp"}, {"opencode"}, "AGENTS.md"},
                      {"kiro", "Kiro", {"kiro-cli", "acp"}, {"kiro-cli", "chat"}, ".kiro/steering"},
                      {"codex", "Codex", {"npx", "-y", "@zed-industries/codex-acp"}, {"codex"}, "AGENTS.md"},
                      {"grok", "Grok", {"grok", "agent", "stdio"}, {"grok"}, "AGENTS.md"},
                  }));
}

TEST(Engines, UserRowsReplaceInPlaceAndNewOnesFollow) {
  const Engine kiro{"kiro", "My Kiro", {"my-kiro"}, {}, std::nullopt};
  const Engine first{"local", "Local", {"one"}, {}, std::nullopt};
  const Engine second{"local", "Local 2", {"two"}, {}, std::nullopt};
  const std::vector<Engine> rows = all({kiro, first, second});
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"antigravity", "opencode", "kiro", "codex", "grok", "local"}));
  // The user's row replaces the built-in one as a whole. Its empty pty command and missing
  // instructions are not filled in from the built-in Kiro row.
  EXPECT_EQ(rows[2], kiro);
  EXPECT_EQ(rows[5], second);  // the later of two user rows wins

  EXPECT_EQ(find({kiro}, "kiro"), kiro);
  EXPECT_EQ(find({}, "codex")->label, "Codex");
  EXPECT_EQ(find({}, "Codex"), std::nullopt);  // ids are case-sensitive
  // Claude is not a row of the table, although views puts it at the front of its list.
  EXPECT_EQ(find({}, "claude"), std::nullopt);
}

// Installed depends on the program of the acp command. "termonly" has its pty program in the
// folder but no acp command, so it counts as not installed.
TEST(Engines, ViewsListClaudeFirstAndInstalledByTheProtocolProgram) {
  tr_test::TempDir dir;
  auto program = [&](const std::string& name) {
    tr_test::write_file(dir / name, "#!/bin/sh\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  };
  program("opencode");
  program("my-kiro");
  program("pty-only");
  const std::vector<Engine> user = {{"kiro", "My Kiro", {"my-kiro"}, {}, std::nullopt},
                                    {"termonly", "Term", {}, {"pty-only"}, std::nullopt}};
  const std::vector<EngineView> views_ = views(user, dir.path().string());
  EXPECT_EQ(views_, (std::vector<EngineView>{{"claude", "Claude Code", true},
                                             {"antigravity", "Antigravity", false},
                                             {"opencode", "OpenCode", true},
                                             {"kiro", "My Kiro", true},
                                             {"codex", "Codex", false},
                                             {"grok", "Grok", false},
                                             {"termonly", "Term", false}}));
  EXPECT_EQ(to_json(views_[0]).dump(), R"({"id":"claude","installed":true,"label":"Claude Code"})");
  // Claude and the five built-in rows are listed even with an empty folder list.
  EXPECT_EQ(views({}, "").size(), 6U);
}

TEST(Engines, AnAgentStartedThroughARunnerIsInstalledOnlyWithItsOwnProgram) {
  tr_test::TempDir dir;
  auto program = [&](const std::string& name) {
    tr_test::write_file(dir / name, "#!/bin/sh\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  };
  // Asks for new views at each call, because the test adds programs between the calls.
  auto codex = [&] {
    for (const EngineView& v : views({}, dir.path().string()))
      if (v.id == "codex") return v.installed;
    return false;
  };
  program("npx");  // every computer with Node has it
  // The acp command of codex starts with npx, so finding npx says nothing about codex itself; the
  // program "codex" has to be there too.
  EXPECT_FALSE(codex());
  program("codex");
  EXPECT_TRUE(codex());
}

}  // namespace
}  // namespace tr_session::engines
