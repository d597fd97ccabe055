/*
 * Pins down how agent feature switches are parsed, listed, defaulted, tied to tools and saved. The
 * early tests need no files: they build a Features from a map of variables and read it back
 * through on, bits, tool_on or to_json. The last two write a settings file in a temporary folder,
 * and the final one reloads it through Config to show which source wins when the file and the
 * environment disagree.
 */
#include "tr_memory/config/features.hpp"

#include <gtest/gtest.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/home.hpp"
#include "tr_memory/config.hpp"
#include "tr_test.hpp"

namespace {

using tr_memory::features::Feature;
using tr_memory::features::Features;
namespace features = tr_memory::features;
namespace config = tr_memory::config;

using tr_test::message_of;

// Parsing trims blanks, folds case and takes a hyphen for an underscore. The error quotes the name
// after that clean-up, so "Graph" is reported as `graph` and three blanks as an empty name.
TEST(AgentFeature, Parse) {
  EXPECT_EQ(Feature::parse("  Prompt-Recall "), Feature::prompt_recall);
  EXPECT_EQ(Feature::parse("AUTO_SHARE"), Feature::auto_share);
  const std::string names =
      "recall, prompt_recall, writeback, memory_graph, memory_tools, library, goals, web_tests, save_tokens, "
      "auto_share";
  EXPECT_EQ(message_of([] { Feature::parse("Graph"); }), "unknown agent feature `graph` (one of: " + names + ")");
  EXPECT_EQ(message_of([] { Feature::parse("   "); }), "unknown agent feature `` (one of: " + names + ")");
}

TEST(AgentFeature, KeysAndOrder) {
  ASSERT_EQ(Feature::all.size(), 10u);
  // The enum value must equal its index in all; the shifts expected from bits() further down count
  // on the same order.
  for (std::size_t i = 0; i < Feature::all.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(Feature::all[i]), i);
  EXPECT_EQ(Feature(Feature::memory_graph).key(), "TR_AGENT_MEMORY_GRAPH");
  EXPECT_EQ(Feature(Feature::web_tests).key(), "TR_AGENT_WEB_TESTS");
}

TEST(AgentFeatures, ListingWithNoSettings) {
  auto list = Features::from_vars({}).to_json();
  ASSERT_EQ(list.size(), 10u);
  int off = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["name"], std::string(Feature::all[i].name()));
    EXPECT_EQ(list[i]["key"], Feature::all[i].key());
    if (!list[i]["on"].get<bool>()) {
      ++off;
      EXPECT_EQ(list[i]["name"], "memory_graph");
    }
  }
  EXPECT_EQ(off, 1);
  std::string first = tr_core::json::write(list[0]);
  EXPECT_EQ(first,
            "{\"description\":\"Recall learnings for the project when a session starts\",\"key\":\"TR_AGENT_RECALL\","
            "\"name\":\"recall\",\"on\":true}");
}

TEST(AgentFeatures, ValuesFromSettings) {
  struct Case {
    const char* value;
    bool graph_on;   // memory_graph, default off
    bool recall_on;  // recall, default on
  };
  // Each value goes to a switch that defaults to off and to one that defaults to on. A recognised
  // word gives the same answer in both columns; an unrecognised one such as "2" leaves each at its
  // default, hence false and true.
  const Case cases[] = {
      {"ON", true, true},    {"True", true, true},     {"  yes ", true, true}, {"1", true, true},
      {"off", false, false}, {"No", false, false},     {"0", false, false},    {"FALSE", false, false},
      {"2", false, true},    {"enabled", false, true}, {"", false, true},
  };
  for (const auto& c : cases) {
    Features f = Features::from_vars({{"TR_AGENT_MEMORY_GRAPH", c.value}, {"TR_AGENT_RECALL", c.value}});
    EXPECT_EQ(f.on(Feature::memory_graph), c.graph_on) << c.value;
    EXPECT_EQ(f.on(Feature::recall), c.recall_on) << c.value;
  }
  Features all_off = Features::from_vars({{"TR_AGENT_GOALS", "off"}});
  // A set bit means the feature is off: bit 3 is memory_graph, off by default, and bit 6 is goals,
  // turned off here, which gives 8 + 64 = 72.
  EXPECT_EQ(all_off.bits(), (1u << 3) | (1u << 6));
}

TEST(AgentFeatures, ToolsFollowTheirSwitch) {
  Features f = Features::from_vars({{"TR_AGENT_MEMORY_TOOLS", "off"}, {"TR_AGENT_GOALS", "off"}});
  for (const char* tool :
       {"memory_search", "memory_record", "prior_work", "create_goal", "plan_goal", "list_goals", "get_next_task",
        "get_task", "set_task_status", "complete_task", "add_pattern", "search_patterns"})
    EXPECT_FALSE(f.tool_on(tool)) << tool;
  // Tool names match by exact case, so "Memory_Search" belongs to no feature and stays on although
  // memory_tools is off. Names that no feature claims are on as well.
  for (const char* tool : {"notify_user", "library_search", "run_web_test", "Memory_Search", "anything"})
    EXPECT_TRUE(f.tool_on(tool)) << tool;
  EXPECT_EQ(Feature::of_tool("remote_browser"), Feature::web_tests);
  EXPECT_FALSE(Feature::of_tool("MEMORY_RECORD"));
}

TEST(AgentFeatures, SaveStartsFromTheTemplateAndRewritesInPlace) {
  tr_test::TempDir dir;
  auto file = dir / "memory" / ".env";
  features::save(file, {{Feature::memory_graph, true}});
  EXPECT_EQ(tr_test::read_file(file), std::string(config::ENV_TEMPLATE) + "TR_AGENT_MEMORY_GRAPH=on\n");
  // The key already in the file changes on its own line and the new one is appended. The
  // comparison covers the whole file, so a second TR_AGENT_MEMORY_GRAPH line would fail it.
  features::save(file, {{Feature::memory_graph, false}, {Feature::recall, false}});
  EXPECT_EQ(tr_test::read_file(file),
            std::string(config::ENV_TEMPLATE) + "TR_AGENT_MEMORY_GRAPH=off\nTR_AGENT_RECALL=off\n");
}

TEST(AgentFeatures, EnvironmentOverridesTheSavedSwitch) {
  tr_test::TempDir dir;
  const auto home = tr_core::Home::at(dir.path());
  auto path = config::Config::load(home).env_file;
  features::save(path, {{Feature::memory_graph, true}});
  EXPECT_TRUE(config::Config::load(home).features.on(Feature::memory_graph));
  tr_core::Home in_env = home;
  in_env.env = std::make_shared<const tr_core::Environment>(tr_core::Environment::from({"TR_AGENT_MEMORY_GRAPH=on"}));
  // The file must say off before the last check, so that the on seen through in_env can come only
  // from the environment.
  features::save(path, {{Feature::memory_graph, false}});
  EXPECT_NE(tr_test::read_file(path).find("TR_AGENT_MEMORY_GRAPH=off"), std::string::npos);
  EXPECT_FALSE(config::Config::load(home).features.on(Feature::memory_graph));
  EXPECT_TRUE(config::Config::load(in_env).features.on(Feature::memory_graph));
}

}  // namespace
