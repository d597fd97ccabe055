// The user's Claude agent definitions, read from a configuration folder made for each test.
#include "tr_session/agents/agents.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tr_core/base/json.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using tr_session::agents::Agent;
namespace agents = tr_session::agents;

// A Claude config folder with agent definitions and plugins in it.
struct AgentsFolder {
  tr_test::TempDir dir;
  fs::path config = dir / "claude";

  void user_agent(const std::string& file, const std::string& text) const {
    tr_test::write_file(config / "agents" / file, text);
  }
  // Writes the plugin record; "DIR" in it stands for the test folder.
  void plugins(std::string record) const {
    const std::string folder = dir.path().string();
    for (std::size_t at = record.find("DIR"); at != std::string::npos; at = record.find("DIR", at + folder.size()))
      record.replace(at, 3, folder);
    tr_test::write_file(config / "plugins" / "installed_plugins.json", record);
  }
  void plugin_agent(const std::string& install, const std::string& file, const std::string& text) const {
    tr_test::write_file(dir / install / "agents" / file, text);
  }
};

TEST(Agents, DefinitionFilesGiveNameAndDescription) {
  AgentsFolder f;
  struct Case {
    const char* file;
    const char* text;
    Agent agent;
  };
  const Case cases[] = {
      {"reviewer.md", "Reviews code.\n", {"reviewer", "", "user"}},
      {"quoted.md",
       "---\nname: \"Code Reviewer\"\ndescription: '\"Looks\" at code'\"\n---\nbody\n",
       {"Code Reviewer", "Looks\" at code", "user"}},
      {"spaced.md", "  ---  \nname:\t\"' inner space '\"  \n---\n", {" inner space ", "", "user"}},
      {"noname.md", "---\nname:\ndescription: kept\n---\n", {"noname", "kept", "user"}},
      {"quotesonly.md", "---\nname: \"''\"\n---\n", {"quotesonly", "", "user"}},
      {"late.md", "\n---\nname: other\ndescription: none\n---\n", {"late", "", "user"}},
      {"open.md",
       "---\ntitle without colon\ncolor: red\n\nbody text\ndescription: far: down\nname: opened\n",
       {"opened", "far: down", "user"}},
      {"twice.md",
       "---\nname: first\nname: second\ndescription: one\ndescription:\n---\nname: after\n",
       {"second", "one", "user"}},
      {"crlf.md", "---\r\nname: windows\r\ndescription: with returns\r\n---\r\n", {"windows", "with returns", "user"}},
      {"release.notes.md", "", {"release.notes", "", "user"}},
      {"\xFF.md", "---\nname: named\n---\n", {"named", "", "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(f.config);
    f.user_agent(c.file, c.text);
    EXPECT_EQ(agents::list_in(f.config), std::vector<Agent>{c.agent});
  }
}

TEST(Agents, WhatIsNoDefinitionIsLeftOut) {
  AgentsFolder f;
  f.user_agent(".md", "---\nname: hidden\n---\n");
  f.user_agent("notes.txt", "");
  f.user_agent("agent.MD", "");
  f.user_agent("agent.md.bak", "");
  f.user_agent("bad.md", "---\nname: bad\xC3\x28\n---\n");
  f.user_agent("\xFE.md", "no header, so no name");
  f.user_agent("nested/deep.md", "");
  fs::create_directories(f.config / "agents" / "folder.md");
  fs::create_symlink(f.dir / "gone", f.config / "agents" / "gone.md");
  f.user_agent("kept.md", "");
  EXPECT_EQ(agents::list_in(f.config), (std::vector<Agent>{{"kept", "", "user"}}));
}

TEST(Agents, InstalledPluginsAddTheirAgentsUnderTheirNames) {
  AgentsFolder f;
  f.user_agent("writer.md", "");
  f.plugins(R"({"version": 2, "plugins": {
      "toolkit@market": [{"installPath": "DIR/p1", "scope": "user"}, {"installPath": "DIR/p2"}],
      "bare": [{"installPath": "DIR/p3"}],
      "odd@x": [1, "DIR/p1", {"installPath": 5}, {"path": "DIR/p1"}, {"installPath": "DIR/missing"}],
      "flat@x": {"installPath": "DIR/p1"}}})");
  f.plugin_agent("p1", "planner.md", "---\ndescription: from p1\n---\n");
  f.plugin_agent("p2", "planner.md", "---\ndescription: from p2\n---\n");
  f.plugin_agent("p2", "tester.md", "");
  f.plugin_agent("p3", "helper.md", "---\nname: Helper\n---\n");
  EXPECT_EQ(agents::list_in(f.config), (std::vector<Agent>{
                                           {"bare:Helper", "", "bare"},
                                           {"toolkit:planner", "from p1", "toolkit"},
                                           {"toolkit:tester", "", "toolkit"},
                                           {"writer", "", "user"},
                                       }));
}

TEST(Agents, ADamagedPluginRecordLeavesTheUsersAgents) {
  AgentsFolder f;
  f.user_agent("writer.md", "");
  f.plugin_agent("p1", "planner.md", "");
  for (const char* record : {"{\"plugins\": {\"t\": [{\"installPath\": \"DIR/p1\"}]", "[]", "{\"plugins\": []}",
                             "{\"plugins\": {\"t\": [{\"installPath\": \"DIR/p1\"}]}} trailing"}) {
    f.plugins(record);
    EXPECT_EQ(agents::list_in(f.config), (std::vector<Agent>{{"writer", "", "user"}})) << record;
  }
  fs::remove_all(f.config / "agents");
  EXPECT_EQ(agents::list_in(f.config), std::vector<Agent>{});
  EXPECT_EQ(agents::list_in(f.dir / "missing"), std::vector<Agent>{});
}

// The folder's listing order is the file system's, so names that lower-case alike come from
// installations, whose order is the record's.
TEST(Agents, SortedByLowerCaseNameKeepingFoundOrderAmongEquals) {
  AgentsFolder f;
  for (const char* name : {"Zed", "alpha", "beta-two", "beta", "\u00C4rger", "\u00E4b"})
    f.user_agent(std::string(name) + ".md", "");
  f.plugins(R"({"plugins": {"kit": [{"installPath": "DIR/p1"}, {"installPath": "DIR/p2"}, {"installPath": "DIR/p3"},
                                    {"installPath": "DIR/p4"}, {"installPath": "DIR/p5"}]}})");
  f.plugin_agent("p1", "x.md", "---\ndescription: 1\n---\n");
  f.plugin_agent("p2", "X.md", "---\ndescription: 2\n---\n");
  f.plugin_agent("p3", "x.md", "---\ndescription: 3\n---\n");
  f.plugin_agent("p4", "y.md", "---\nname: x\ndescription: 4\n---\n");
  f.plugin_agent("p5", "X.md", "---\ndescription: 5\n---\n");
  std::vector<std::string> order;
  for (const auto& a : agents::list_in(f.config))
    order.push_back(a.name + (a.description.empty() ? "" : "/" + a.description));
  // Of neighbours equal byte for byte only the first stays (p4's x goes after p3's); x/1
  // and x/3 both stay, since X/2 stands between them.
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "beta-two", "kit:x/1", "kit:X/2", "kit:x/3", "kit:X/5",
                                             "Zed", "\u00E4b", "\u00C4rger"}));
}

TEST(Agents, OrderAndRepeatedNames) {
  const auto agent = [](std::string name, std::string source) { return agents::Agent{std::move(name), "", source}; };
  struct Case {
    std::vector<agents::Agent> found;
    std::vector<std::string> listed;  // name/source after the stable sort and dedup_names
  };
  const std::vector<Case> cases = {
      {{agent("beta", "1"), agent("Alpha", "2"), agent("alpha", "3"), agent("beta", "4")},
       {"Alpha/2", "alpha/3", "beta/1"}},
      {{agent("ab", "1"), agent("a", "2"), agent("A", "3"), agent("a", "4")}, {"a/2", "A/3", "a/4", "ab/1"}},
      {{agent("", "1"), agent("", "2")}, {"/1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<agents::Agent> list = c.found;
    std::ranges::stable_sort(list, agents::agent_order);
    agents::dedup_names(list);
    std::vector<std::string> got;
    for (const auto& a : list) got.push_back(a.name + "/" + a.source);
    EXPECT_EQ(got, c.listed);
  }
  EXPECT_FALSE(agents::agent_order(agent("Alpha", ""), agent("alpha", "")));
  EXPECT_FALSE(agents::agent_order(agent("alpha", ""), agent("Alpha", "")));
  EXPECT_TRUE(agents::agent_order(agent("a", ""), agent("AB", "")));  // a prefix sorts first
}

TEST(Agents, ListFindsTheConfigurationFolderFromTheEnvironment) {
  AgentsFolder f;
  tr_test::write_file(f.dir / "home" / ".claude" / "agents" / "at-home.md", "");
  tr_test::write_file(f.dir / "custom" / "agents" / "custom.md", "");
  const std::string home = "HOME=" + (f.dir / "home").string();
  EXPECT_EQ(agents::list(tr_test::user_folders({home, "CLAUDE_CONFIG_DIR=" + (f.dir / "custom").string()})),
            (std::vector<Agent>{{"custom", "", "user"}}));
  EXPECT_EQ(agents::list(tr_test::user_folders({home})), (std::vector<Agent>{{"at-home", "", "user"}}));
  EXPECT_EQ(agents::list(tr_test::user_folders({})), std::vector<Agent>{});
}

TEST(Agents, JsonFormHasAllThreeKeysInOrder) {
  EXPECT_EQ(tr_core::json::write(agents::to_json(Agent{"kit:x", "", "kit"})),
            R"({"description":"","name":"kit:x","source":"kit"})");
}

}  // namespace
