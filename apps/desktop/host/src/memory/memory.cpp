/*
 * Serves the memory page's calls and keeps the agents' launch settings in step with the memory
 * configuration. Calls read the configuration from disk, and changes are saved there before
 * anything is briefed from them. brief_agent hands the session manager its arguments, tool server
 * and callbacks; the callbacks reload the settings when they run and fall back on the copy taken
 * at briefing. Usage reports are the one thing cached here, behind a mutex. The detached threads
 * start or stop the stack, run upkeep and watch the switches, each with its own copies of what it
 * needs.
 */
#include "memory/memory.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "browser/microbrowser.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/config/features.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/knowledge.hpp"
#include "tr_memory/knowledge/maintain.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_memory/recall.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/stack.hpp"
#include "tr_memory/tokens.hpp"
#include "tr_memory/worker.hpp"
#include "tr_session/agents/antigravity.hpp"
#include "tr_session/agents/claude_tabs.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_desktop_lib::memory {

namespace fs = std::filesystem;
using tr_core::json::Value;
namespace config = tr_memory::config;
namespace features = tr_memory::features;

namespace {

// Overrides are looked up in the environment the configuration carries, the same one merged uses,
// so the "overridden" mark and the shown value agree.
bool in_environment(const config::Config& cfg, const std::string& key) {
  return cfg.app.environment().get(key).has_value();
}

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
  // Applied after the file is parsed so that the environment's value replaces the file's.
  if (auto v = cfg.app.environment().get(key)) vars[key] = std::move(*v);
  return config::lookup(vars, key);
}

Value settings_of(const config::Config& cfg) {
  Value out = Value::object();
  for (const auto& row : config::SETTINGS) {
    std::string key(row.key);
    Value values = Value::array();
    for (auto v : row.values) values.push_back(std::string(v));
    std::string value;
    if (row.name == "research_reuse") {
      // The value comes from the loaded configuration here, while the other rows show the merged
      // text.
      value = std::string(cfg.research_reuse.name());
    } else {
      // A setting that is absent or blank shows the first of its listed values, or empty text when
      // the row lists none.
      value = merged(cfg, key).value_or(row.values.empty() ? std::string() : std::string(row.values.front()));
    }
    out[std::string(row.name)] =
        Value{{"env", key}, {"overridden", in_environment(cfg, key)}, {"value", value}, {"values", std::move(values)}};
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
    if (in_environment(cfg, f.key())) overridden.push_back(f.key());
  return Value{{"features", cfg.features.to_json()}, {"overridden", std::move(overridden)}};
}

namespace {

std::string path_text(const fs::path& p) { return tr_core::text::lossy_utf8(p.native()); }

// Starts a thread that is never joined; a refused thread is said on standard error.
void detach(std::string_view what, std::function<void()> body) {
  // The try covers only the starting of the thread. An exception that escaped the body would end
  // the process, so each body passed in catches its own.
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    std::cerr << what << ": cannot start a thread: " << e.what() << "\n" << std::flush;
  }
}

// The configuration is taken by value and moved into the thread, which may outlive the caller.
void stop_stack(config::Config cfg) {
  detach("memory stack", [cfg = std::move(cfg)] {
    try {
      tr_memory::stack::down(cfg);
    } catch (const std::exception& e) {
      tr_memory::hooks::log(cfg, "stack down: " + tr_core::Error::from(e).chain());
    }
  });
}

Value set_feature(const tr_core::Home& home, tr_session::Manager* manager, const std::string& name, bool on) {
  // An unknown name throws here, before anything is saved.
  features::Feature feature = features::Feature::parse(name);
  config::Config cfg = config::Config::load(home);
  features::save(cfg.env_file, {{feature, on}});
  // Without a manager there are no sessions to brief, so the switch is only saved and the stack is
  // left as it is.
  if (!manager) return features_json(home);
  // The save must come before this, since brief_agent loads the switches from disk again.
  brief_agent(home, *manager);
  if (feature == features::Feature::memory_graph) {
    if (on)
      ensure_stack(home);
    else
      stop_stack(cfg);
  }
  return features_json(home);
}

}  // namespace

Value agent_set_feature(const tr_core::Home& home, const std::string& name, bool on) {
  return set_feature(home, nullptr, name, on);
}

Value agent_set_feature(const tr_core::Home& home, tr_session::Manager& manager, const std::string& name, bool on) {
  return set_feature(home, &manager, name, on);
}

// ---- usage ----

namespace {

namespace tokens = tr_memory::tokens;

constexpr std::size_t kTabs = 15;
constexpr std::uint64_t kLookupTokens = 1500;
// The last report, for the folders it was read from.
struct UsageCache {
  // Guards the other fields; hold it to read or write them.
  std::mutex mutex;
  std::chrono::milliseconds fresh{60'000};
  // Empty until the first report is stored. It uses the steady clock, so a change of the wall
  // clock neither prolongs nor cuts short a report's life.
  std::optional<std::chrono::steady_clock::time_point> stored;
  std::string key;
  Value record;
};

UsageCache& usage_cache() {
  static UsageCache cache;
  return cache;
}

// Tokens saved by warm caches: warm reads at 1.15 less the long cache's cost at 0.75.
std::uint64_t cache_saving(std::uint64_t warm, std::uint64_t long_cache) {
  // For example, 1000 warm and 400 long-cache tokens give 1150 - 300 = 850, while 100 and 200 give
  // 115 - 150 = -35, which is reported as 0.
  double v = static_cast<double>(warm) * 1.15 - static_cast<double>(long_cache) * 0.75;
  // Converting a negative double to an unsigned integer is undefined, so a loss stops here.
  if (!(v > 0)) return 0;
  return static_cast<std::uint64_t>(std::round(v));
}

std::uint64_t answered_from_memory(const config::Config& cfg) {
  try {
    auto ledger = tr_memory::ledger::Ledger::open(cfg.ledger_path());
    auto stats = tr_memory::research::stats(ledger);
    return stats.answers + stats.skips;
  } catch (const std::exception&) {
    // An unreadable ledger costs the report only this count; the token figures are still given.
    return 0;
  }
}

std::set<std::string> open_claude_tabs(const tr_core::Home& home) {
  try {
    return tr_session::claude_tab_ids(home.dir);
  } catch (const std::exception&) {
    // No ids means compute_usage skips the savings scan and reports zero cache savings.
    return {};
  }
}

// The rows of the tabs this desktop ran get the tab's title and its folder; a failed read names none.
void name_tabs(const tr_core::Home& home, const tokens::Report& report, Value& rows) {
  std::map<std::string, tr_session::SavedTab> tabs;
  try {
    tabs = tr_session::saved_tabs(home.dir);
  } catch (const std::exception&) {
    return;
  }
  // Row i is taken to describe report.tabs[i], so the order of the rows must not change before
  // this. The rows may be fewer, as to_json is given the limit kTabs, hence both bounds.
  for (std::size_t i = 0; i < rows.size() && i < report.tabs.size(); ++i) {
    auto it = tabs.find(report.tabs[i].session);
    if (it == tabs.end()) continue;
    rows[i]["title"] = it->second.title;
    rows[i]["folder"] = it->second.cwd;
  }
}

// Builds one record in steps: the token report, the tabs' names, then the savings for today and in
// total. Each saved_est_tokens ends as lookup savings plus cache savings. With 4 answers and a
// cache saving of 850, the total is 4 * 1500 + 850 = 6850.
Value compute_usage(const tr_core::Home& home, const config::Config& cfg, const fs::path& projects) {
  tokens::Report report =
      tokens::report_where(projects, {cfg.home / "usage.jsonl"}, [](const fs::path&) { return true; });
  Value record = tokens::to_json(report, kTabs);
  name_tabs(home, report, record["tabs"]);

  std::uint64_t answered = answered_from_memory(cfg);
  bool short_cache = tr_memory::stack::short_cache_by_default(home.user, home.environment());
  Value& total = record["total"];
  total["answered"] = answered;
  total["saved_est_tokens"] = answered * kLookupTokens;
  total["short_cache_default"] = short_cache;

  // Stays at zero unless the short cache is the default and some tab ids are known.
  tokens::CacheSavings savings;
  if (short_cache) {
    std::set<std::string> ids = open_claude_tabs(home);
    if (!ids.empty()) savings = tokens::cache_savings(projects, ids);
  }
  tokens::DaySaving today_saving;
  // A day without an entry leaves today's savings at zero.
  if (auto it = savings.days.find(tokens::local_day(tr_core::time::now())); it != savings.days.end())
    today_saving = it->second;

  Value& today = record["today"];
  const Value& estimate = today["saved_est_tokens"];
  // Copied out before the same field is overwritten below with the sum that includes the cache.
  // Anything but an unsigned number counts as 0.
  std::uint64_t today_lookup = estimate.is_number_unsigned() ? estimate.get<std::uint64_t>() : 0;
  std::uint64_t today_cache = cache_saving(today_saving.saved_tokens, today_saving.one_hour_tokens);
  today["lookup_saved_tokens"] = today_lookup;
  today["cache_saved_tokens"] = today_cache;
  today["warm_hits"] = today_saving.warm_hits;
  today["saved_est_tokens"] = today_cache + today_lookup;

  std::uint64_t total_lookup = answered * kLookupTokens;
  std::uint64_t total_cache = cache_saving(savings.saved_tokens, savings.one_hour_tokens);
  total["lookup_saved_tokens"] = total_lookup;
  total["cache_saved_tokens"] = total_cache;
  total["warm_hits"] = savings.warm_hits;
  total["saved_est_tokens"] = total_cache + total_lookup;
  return record;
}

}  // namespace

Value usage_now(const tr_core::Home& home) {
  UsageCache& cache = usage_cache();
  // A report read from other folders (another home, another agents' folder) is not this one's.
  std::optional<fs::path> projects = tokens::projects_dir(home.user);
  // The parts are joined by newlines to keep the three folders apart in the key.
  std::string key = path_text(home.dir) + '\n' + path_text(home.memory_dir) + '\n' +
                    (projects ? path_text(*projects) : std::string());
  {
    // The lock is dropped before the slow work, so a reader with a fresh record is not held up by
    // a scan. Two callers that both miss will both compute, and the later one's record stays.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.stored && cache.key == key && std::chrono::steady_clock::now() - *cache.stored < cache.fresh)
      return cache.record;
  }
  config::Config cfg = config::Config::load(home);
  // Thrown before the store below, so a failure leaves the earlier record in the cache.
  if (!projects) throw tr_core::Error("no home folder");
  Value record = compute_usage(home, cfg, *projects);
  std::lock_guard<std::mutex> lock(cache.mutex);
  // The age counts from the end of the computation, not from its start.
  cache.stored = std::chrono::steady_clock::now();
  cache.key = std::move(key);
  cache.record = record;
  return record;
}

// Also applies to a record already stored, because its age is compared with this at each read.
// Zero makes every call compute anew.
void keep_usage_for(std::chrono::milliseconds fresh) {
  UsageCache& cache = usage_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.fresh = fresh;
}

Value knowledge_now(const tr_core::Home& home) {
  return tr_memory::knowledge::summary_after_upkeep(config::Config::load(home));
}

Value handle_call(const tr_core::Home& home, const std::string& operation, const Value& args) {
  if (operation == "usage") return usage_now(home);
  if (operation == "knowledge") return knowledge_now(home);
  if (operation == "memory_settings") return settings_now(home);
  if (operation == "memory_set") {
    // Arguments that are missing or not strings become empty text, which goes on to memory_save
    // like any other name or value.
    auto text = [&](const char* key) {
      if (!args.is_object()) return std::string();
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return memory_save(home, text("name"), text("value"));
  }
  throw tr_core::Error(fmt::format("`{}` is not a learning-memory call", operation));
}

// ---- the agents' brief ----

tr_core::TrCommand tool_command(const std::string& login_path) {
  // Tries the running program's own link first, then a "tr" found on the login path, and last the
  // bare name. The error code keeps a failed link read from throwing, so the search can go on.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.is_absolute()) return tr_core::TrCommand::of(std::move(self));
  if (auto found = tr_core::platform::find_program("tr", login_path)) return tr_core::TrCommand::of(std::move(*found));
  return tr_core::TrCommand::of("tr");
}

namespace {

void say(std::string_view prefix, const std::exception& e) {
  std::cerr << prefix << tr_core::Error::from(e).chain() << "\n" << std::flush;
}

// The settings as they are now, or the copy taken when the brief was written.
config::Config current_or(const tr_core::Home& home, const config::Config& fallback) {
  // Lets a callback set up long ago follow the switches of today, and still work when the settings
  // cannot be read.
  try {
    return config::Config::load(home);
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// Works in independent stages: a failure with the token settings is reported and the rest goes on,
// but a failure to prepare the launch returns before set_agent, so no half-built agent is handed
// over. It can be called again whenever a switch changes.
void brief_agent(const tr_core::Home& home, tr_session::Manager& manager) {
  // The note on notifying the user and on tests follows the same switches.
  microbrowser::brief_claude(home, manager);
  try {
    config::Config cfg = config::Config::load(home);
    try {
      std::optional<fs::path> tokens_file = tr_memory::stack::token_settings_file(cfg);
      if (tokens_file)
        manager.set_plain_args({"--settings", path_text(*tokens_file)});
      else
        manager.set_plain_args({});
    } catch (const std::exception& e) {
      say("token settings not written: ", e);
    }
  } catch (const std::exception& e) {
    say("token settings not written: ", e);
  }

  config::Config cfg;
  tr_memory::stack::Launch launch;
  tr_core::TrCommand tool = tool_command(manager.login()->path());
  try {
    cfg = config::Config::load(home);
    launch = tr_memory::stack::agent_launch(cfg, tool);
  } catch (const std::exception& e) {
    say("learning memory is off: ", e);
    return;
  }

  tr_session::AgentLaunch agent;
  agent.args = std::move(launch.args);
  agent.note = std::move(launch.note);
  // The same program is the command-line tool only behind its switch.
  std::vector<std::string> server_args;
  // The server is thus started with "tr mcp" when the switch is needed and with "mcp" otherwise.
  if (tool.tr_switch) server_args.push_back("tr");
  server_args.push_back("mcp");
  agent.servers.push_back({"tallowreach", path_text(tool.exe), std::move(server_args)});
  // Everything is captured by value because the callback runs long after this function has
  // returned.
  agent.on_end = [home, cfg, tool](const std::string& session_id, const std::string& folder) {
    queue_session_end(home, cfg, tool, session_id, folder);
  };
  agent.recall = [home, cfg](const std::string& folder, const std::string& text) {
    return recall_digest_for(home, cfg, folder, text);
  };
  manager.set_agent(std::move(agent));

  std::error_code ec;
  // The plugin is installed only where the parent of its configuration folder already exists.
  if (auto dir = tr_session::antigravity::config_dir(home.user);
      dir && dir->has_parent_path() && fs::exists(dir->parent_path(), ec))
    manager.install_antigravity_plugin();
}

// Gives none when the switch is off, when the digest is blank and on any standard exception, so a
// recall problem does not reach the session that asked.
std::optional<std::string> recall_digest_for(const tr_core::Home& home, const config::Config& fallback,
                                             const std::string& folder, const std::string& text) {
  try {
    config::Config cfg = current_or(home, fallback);
    // Tested before the ledger is opened, so a switched-off recall does no further work.
    if (!cfg.features.on(features::Feature::prompt_recall)) return std::nullopt;
    auto ledger = tr_memory::ledger::Ledger::open(cfg.ledger_path());
    tr_memory::recall::Digest digest =
        tr_memory::recall::digest(cfg, ledger, tr_memory::project_name(folder), text, "task", {});
    if (tr_core::text::trim_unicode(digest.text).empty()) return std::nullopt;
    return std::move(digest.text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void queue_session_end(const tr_core::Home& home, const config::Config& fallback, const tr_core::TrCommand& tool,
                       const std::string& session_id, const std::string& folder) {
  try {
    config::Config cfg = current_or(home, fallback);
    try {
      tr_memory::hooks::queue_end(cfg, session_id, std::nullopt, folder);
    } catch (const std::exception&) {
      // With nothing queued there is no reason to start a worker.
      return;
    }
    tr_memory::hooks::spawn_worker(cfg, tool, tr_memory::hooks::Phase::End);
  } catch (const std::exception&) {
  }
}

// ---- background threads ----

void ensure_stack(const tr_core::Home& home, std::span<const std::string_view> docker_folders) {
  // The names are copied into strings because the caller's views may be gone by the time the
  // thread runs; views of the copies are made again inside it.
  std::vector<std::string> folders(docker_folders.begin(), docker_folders.end());
  detach("memory stack", [home, folders = std::move(folders)] {
    // Declared outside the try so that the later handler can still log with it.
    config::Config cfg;
    try {
      cfg = config::Config::load(home);
    } catch (const std::exception& e) {
      say("memory stack: ", e);
      return;
    }
    // The switch is checked here, so callers need not check it themselves.
    if (!cfg.features.on(features::Feature::memory_graph)) return;
    try {
      std::vector<std::string_view> views(folders.begin(), folders.end());
      tr_memory::stack::up(cfg, views);
    } catch (const std::exception& e) {
      tr_memory::hooks::log(cfg, "stack up: " + tr_core::Error::from(e).chain());
      say("memory stack: ", e);
    }
  });
}

void spawn_upkeep(const tr_core::Home& home) {
  detach("memory upkeep", [home] {
    for (;;) {
      // Sleeping first puts the first upkeep an hour after the start, and a failed round also
      // waits for the next hour.
      std::this_thread::sleep_for(std::chrono::hours(1));
      try {
        config::Config cfg = config::Config::load(home);
        auto ledger = tr_memory::ledger::Ledger::open(cfg.ledger_path());
        // The inner try can log because the configuration is loaded by then; a failure to load it
        // or to open the ledger is passed over in silence.
        try {
          tr_memory::maintain::run(ledger, cfg.app.user);
        } catch (const std::exception& e) {
          tr_memory::hooks::log(cfg, "upkeep: " + tr_core::Error::from(e).chain());
        }
      } catch (const std::exception&) {
      }
    }
  });
}

namespace {

using Switches = std::array<bool, features::Feature::count>;

std::optional<Switches> switches_now(const tr_core::Home& home) {
  try {
    config::Config cfg = config::Config::load(home);
    Switches out{};
    // Slots follow the order of Feature::all, so two snapshots can be compared as whole arrays.
    for (std::size_t i = 0; i < features::Feature::count; ++i) out[i] = cfg.features.on(features::Feature::all[i]);
    return out;
  } catch (const std::exception&) {
    // None is kept apart from "all off", so an unreadable file is not taken for a change.
    return std::nullopt;
  }
}

}  // namespace

// Catches switches changed on disk by any writer, within about three seconds. The loop only briefs
// the agents; it calls neither ensure_stack nor stop_stack, which set_feature does for the memory
// graph.
void watch_features(const tr_core::Home& home, tr_session::Manager manager) {
  // Read before the thread starts, so a change made right after this call is seen as one.
  std::optional<Switches> first = switches_now(home);
  detach("agent features", [home, manager, remembered = first]() mutable {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      std::optional<Switches> now = switches_now(home);
      if (!now) continue;
      // When the read before the thread failed, the first one that succeeds counts as a change and
      // briefs the agents.
      if (!remembered || *remembered != *now) {
        brief_agent(home, manager);
        remembered = now;
      }
    }
  });
}

}  // namespace tr_desktop_lib::memory
