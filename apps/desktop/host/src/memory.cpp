/*
 * Turns the memory settings and feature switches into JSON for a page, and saves single changes to
 * them. Readers load the configuration afresh, and both savers write to its env_file and then
 * answer through the matching reader, so the reply shows what is in force after the write. A
 * variable in the process environment wins over the file, and the JSON marks it as overridden.
 */
#include "memory.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tr_memory/config.hpp"
#include "tr_memory/features.hpp"

namespace tr_desktop_lib::memory {

using tr_core::json::Value;
namespace config = tr_memory::config;
namespace features = tr_memory::features;

namespace {

bool in_environment(const std::string& key) { return std::getenv(key.c_str()) != nullptr; }

// The settings file's value for the key with the environment over it, the way
// the memory settings merge them; none when absent or blank.
std::optional<std::string> merged(const config::Config& cfg, const std::string& key) {
  config::Vars vars;
  std::ifstream in(cfg.env_file, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    vars = config::parse_env(text.str());
  }
  // This has to come after the file is parsed, because it replaces the file's value for the same
  // key.
  if (const char* v = std::getenv(key.c_str())) vars[key] = v;
  return config::lookup(vars, key);
}

Value settings_of(const config::Config& cfg) {
  Value out = Value::object();
  for (const auto& row : config::SETTINGS) {
    std::string key(row.key);
    Value values = Value::array();
    for (auto v : row.values) values.push_back(std::string(v));
    std::string value;
    // This row shows the value the loaded configuration settled on, not the merged text.
    if (row.name == "research_reuse") {
      value = std::string(cfg.research_reuse.name());
    } else {
      // With nothing set, the first of the row's listed values is shown as the default, or empty
      // text when the row lists none.
      value = merged(cfg, key).value_or(row.values.empty() ? std::string() : std::string(row.values.front()));
    }
    out[std::string(row.name)] =
        Value{{"env", key}, {"overridden", in_environment(key)}, {"value", value}, {"values", std::move(values)}};
  }
  return out;
}

}  // namespace

Value settings_now(const tr_core::Home& home) { return settings_of(config::Config::load(home)); }

Value memory_save(const tr_core::Home& home, const std::string& name, const std::string& value) {
  config::Config cfg = config::Config::load(home);
  config::save_setting(cfg.env_file, name, value);
  return settings_now(home);
}

Value features_json(const tr_core::Home& home) {
  config::Config cfg = config::Config::load(home);
  Value overridden = Value::array();
  for (features::Feature f : features::Feature::all)
    if (in_environment(f.key())) overridden.push_back(f.key());
  return Value{{"features", cfg.features.to_json()}, {"overridden", std::move(overridden)}};
}

Value agent_set_feature(const tr_core::Home& home, const std::string& name, bool on) {
  // Parsing comes first so that a bad name throws before the file is touched.
  features::Feature feature = features::Feature::parse(name);
  config::Config cfg = config::Config::load(home);
  features::save(cfg.env_file, {{feature, on}});
  return features_json(home);
}

}  // namespace tr_desktop_lib::memory
