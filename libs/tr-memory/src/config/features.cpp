/*
 * Describes the agent features that can be switched on or off and keeps their state as bits. One
 * table supplies each feature's name, description and tools; the settings key is derived from the
 * name. Features::from_vars reads the switches from the parsed settings, and tool_on answers for a
 * tool by finding the feature that owns it.
 */
#include "tr_memory/config/features.hpp"

#include <system_error>

#include <fmt/format.h>

#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/base/unicode.hpp"

namespace tr_memory::features {

namespace {

struct Row {
  std::string_view name;
  std::string_view description;
  // Tools that stop being offered as on when the feature is off; empty when it governs none.
  std::vector<std::string_view> tools;
};

// Indexed by the feature's number, so the rows must stay in the order of the Feature constants.
// Building the table on first use makes it available to static initialisers elsewhere.
const std::array<Row, Feature::count>& rows() {
  static const std::array<Row, Feature::count> table = {{
      {"recall", "Recall learnings for the project when a session starts", {}},
      {"prompt_recall", "Recall learnings for the task with each prompt", {}},
      {"writeback", "Record what worked and what failed as work finishes (summarised with your Claude login)", {}},
      {"memory_graph", "Also send learnings to the memory graph (Docker and LLM keys); off keeps search local", {}},
      {"memory_tools",
       "Let Claude record and search learnings (memory tools)",
       {"memory_record", "memory_search", "prior_work"}},
      {"library", "Let Claude search and read the team library", {"library_search", "library_read", "library_list"}},
      {"goals",
       "Goals, tasks and patterns tools",
       {"create_goal", "plan_goal", "list_goals", "get_next_task", "get_task", "set_task_status", "complete_task",
        "add_pattern", "search_patterns"}},
      {"web_tests", "Web tests in the microbrowser", {"run_web_test", "remote_browser"}},
      {"save_tokens",
       "Save tokens in every Claude tab: keep the cache warm across breaks, compact long conversations early, "
       "shorten the skill list",
       {}},
      {"auto_share",
       "Sync what is learned on projects with your team; personal tasks (in the home folder or an agent task's "
       "own folder) stay on this device",
       {}},
  }};
  return table;
}

}  // namespace

const std::array<Feature, Feature::count> Feature::all = {
    Feature::recall,  Feature::prompt_recall, Feature::writeback, Feature::memory_graph, Feature::memory_tools,
    Feature::library, Feature::goals,         Feature::web_tests, Feature::save_tokens,  Feature::auto_share,
};

std::string_view Feature::name() const { return rows()[v_].name; }

std::string Feature::key() const {
  // prompt_recall gives TR_AGENT_PROMPT_RECALL. Renaming a row therefore changes its key, and
  // switches already saved under the old key are no longer found.
  std::string key = "TR_AGENT_";
  for (char c : name()) key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return key;
}

std::string_view Feature::description() const { return rows()[v_].description; }

Feature Feature::parse(std::string_view text) {
  // Case, outer spaces and dashes are forgiven: " Web-Tests " matches web_tests. The error for an
  // unknown name lists the valid ones.
  std::string norm = tr_core::unicode::ascii_lower(tr_core::text::trim_unicode(text));
  for (char& c : norm)
    if (c == '-') c = '_';
  for (Feature f : all)
    if (f.name() == norm) return f;
  std::vector<std::string_view> names;
  for (Feature f : all) names.push_back(f.name());
  tr_core::fail("unknown agent feature `{}` (one of: {})", norm, fmt::join(names, ", "));
}

std::optional<Feature> Feature::of_tool(std::string_view tool) {
  // A tool listed under two features would belong to the earlier one.
  for (Feature f : all)
    for (auto t : rows()[f].tools)
      if (t == tool) return f;
  return std::nullopt;
}

void Features::set(Feature f, bool on) {
  // A set bit means off. For feature number 3 the mask is 8: switching off sets that bit,
  // switching on clears it. The 16-bit field limits the table to 16 features.
  if (on)
    bits_ = static_cast<std::uint16_t>(bits_ & ~(1u << f));
  else
    bits_ = static_cast<std::uint16_t>(bits_ | (1u << f));
}

Features Features::from_vars(const std::map<std::string, std::string>& vars) {
  Features fs;
  for (Feature f : Feature::all) {
    auto it = vars.find(f.key());
    if (it == vars.end()) continue;
    std::string v = tr_core::unicode::ascii_lower(tr_core::text::trim_unicode(it->second));
    // A missing key or an unrecognised word such as "maybe" leaves the feature at its default.
    if (v == "1" || v == "on" || v == "yes" || v == "true")
      fs.set(f, true);
    else if (v == "0" || v == "off" || v == "no" || v == "false")
      fs.set(f, false);
  }
  return fs;
}

nlohmann::json Features::to_json() const {
  tr_core::json::Value list = tr_core::json::Value::array();
  for (Feature f : Feature::all) {
    tr_core::json::Value item = tr_core::json::Value::object();
    item["description"] = std::string(f.description());
    item["key"] = f.key();
    item["name"] = std::string(f.name());
    item["on"] = on(f);
    list.push_back(std::move(item));
  }
  return list;
}

bool Features::tool_on(std::string_view tool) const {
  auto f = Feature::of_tool(tool);
  // A tool that no feature lists counts as on.
  return !f || on(*f);
}

}  // namespace tr_memory::features
