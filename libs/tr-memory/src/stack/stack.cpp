/*
 * Builds the JSON that gives an agent its hooks, its MCP server and token-saving defaults, and
 * hands it over by two routes. agent_launch writes it to files in the home folder and returns
 * their paths as arguments, together with a note for the agent. register_hooks instead merges the
 * hooks into an existing settings file. Both routes take the hooks from hooks_object, so they run
 * the same commands. The user's own settings are read again at each use, and decide which token
 * defaults are left out.
 */
#include "tr_memory/stack.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/replace.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"

namespace tr_memory::stack {

namespace json = tr_core::json;

namespace {

// `event` becomes the key under "hooks", `action` the last word of the command that is run, and
// `timeout` is in seconds.
struct HookEvent {
  const char* event;
  const char* action;
  std::uint64_t timeout;
};

// PreToolUse last: it carries the matcher.
constexpr HookEvent kEvents[] = {
    {"PermissionRequest", "permission", 5},
    {"PostToolUseFailure", "tool-failure", 10},
    {"SessionEnd", "session-end", 10},
    {"SessionStart", "session-start", 20},
    {"Stop", "stop", 20},
    {"SubagentStart", "subagent-start", 15},
    {"UserPromptSubmit", "prompt", 15},
    {"PreToolUse", "research", 10},
};
constexpr std::string_view kPreToolMatcher = "WebSearch|WebFetch|Bash|Task|Agent";

// A variable counts as set in the user's settings unless it is absent, or a text that
// is empty, "0" or "false".
bool set_in_settings(const nlohmann::json& user, const char* name) {
  const auto& env = json::member(user, "env");
  // The test for the name has to come before env[name]: on a const object, operator[] must not be
  // given a missing key.
  if (!env.is_object() || !env.contains(name)) return false;
  const auto& v = env[name];
  // A JSON false or 0 is not a text, so it counts as set, while the text "false" does not.
  if (!v.is_string()) return true;
  const auto& s = v.get_ref<const std::string&>();
  return !s.empty() && s != "0" && s != "false";
}

// The hooks of every event, each in one matcher group.
nlohmann::json hooks_object(const TrCommand& tr) {
  const std::string prefix = shell_prefix(tr);
  nlohmann::json hooks = nlohmann::json::object();
  for (const auto& e : kEvents) {
    nlohmann::json group = hook_group(prefix, e.action, e.timeout);
    // Compared as a string_view, since == on two char pointers would compare addresses. hook_group
    // returns an array of one group, so the matcher goes into group[0].
    if (std::string_view(e.event) == "PreToolUse") group[0]["matcher"] = kPreToolMatcher;
    hooks[e.event] = std::move(group);
  }
  return hooks;
}

}  // namespace

// Gives the same text that hooks_object puts in "command" for this action; register_hooks
// recognizes its hooks by that text, so the two forms have to stay alike.
std::string hook_command(const TrCommand& tr, std::string_view action) {
  return shell_prefix(tr) + " memory hook " + std::string(action);
}

// The executable is joined in as it stands, without quoting, so hooks_object passes the result of
// shell_prefix. What arrives as `event` from there is the action: "stop", not "Stop".
nlohmann::json hook_group(std::string_view executable, std::string_view event, std::uint64_t timeout_secs) {
  nlohmann::json hook = nlohmann::json::object();
  hook["type"] = "command";
  hook["command"] = std::string(executable) + " memory hook " + std::string(event);
  hook["timeout"] = timeout_secs;
  nlohmann::json group = nlohmann::json::object();
  group["hooks"] = nlohmann::json::array({hook});
  return nlohmann::json::array({group});
}

// False when the variable that belongs to the key is found in the environment or named in the
// "env" of the user's settings. For bashOutputMaxChars that is BASH_MAX_OUTPUT_LENGTH. The setting
// itself is not looked at here; wanted_token_defaults does that.
bool token_setting_wanted(const nlohmann::json& user_settings, const tr_core::Environment& env, std::string_view key) {
  for (const auto& d : token_defaults) {
    // An entry without a variable is passed over, so skillListingMaxDescChars, like an unknown
    // key, reaches the final return and is wanted.
    if (d.key != key || d.env == nullptr) continue;
    if (env.get(d.env)) return false;
    if (!user_settings.is_object()) return true;
    auto named = user_settings.find("env");
    if (named == user_settings.end() || !named->is_object()) return true;
    // Unlike set_in_settings, this takes the name alone as a choice, even with the value "0".
    return !named->contains(d.env);
  }
  return true;
}

// Each entry is a setting, its value and the variable that can decide it, or nullptr for none. The
// value is JSON text that wanted_token_defaults parses, so a string needs its inner quotes, while
// 300000 becomes a number.
const std::array<TokenDefault, 5> token_defaults = {{
    {"promptCacheTtl", R"("1h")", "CLAUDE_CODE_PROMPT_CACHE_TTL"},
    {"autoCompactWindow", "300000", "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE"},
    {"skillListingBudgetFraction", "0.003", nullptr},
    {"skillListingMaxDescChars", "300", nullptr},
    {"bashOutputMaxChars", "12000", "BASH_MAX_OUTPUT_LENGTH"},
}};

std::vector<std::pair<std::string, nlohmann::json>> wanted_token_defaults(const nlohmann::json& user_settings,
                                                                          const tr_core::Environment& env) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& d : token_defaults) {
    // A setting the user has written is kept whatever its value, null included.
    if (user_settings.is_object() && user_settings.contains(d.key)) continue;
    if (!token_setting_wanted(user_settings, env, d.key)) continue;
    out.emplace_back(std::string(d.key), json::parse(d.value));
  }
  return out;
}

nlohmann::json mcp_config(const TrCommand& tr) {
  nlohmann::json server = nlohmann::json::object();
  server["alwaysLoad"] = true;
  // The arguments stand apart from the executable, so "command" takes the plain path and not the
  // shell prefix the hooks use. With tr_switch the executable needs the extra word "tr" before
  // "mcp".
  server["args"] = tr.tr_switch ? nlohmann::json::array({"tr", "mcp"}) : nlohmann::json::array({"mcp"});
  server["command"] = json::path_value(tr.exe);
  server["type"] = "stdio";
  nlohmann::json out = nlohmann::json::object();
  out["mcpServers"]["tallowreach"] = std::move(server);
  return out;
}

nlohmann::json claude_settings_with(const tr_core::UserFolders& user, const tr_core::Environment& env,
                                    const TrCommand& tr, bool token_saving) {
  nlohmann::json out = nlohmann::json::object();
  out["hooks"] = hooks_object(tr);
  out["permissions"] = {
      {"allow",
       {"mcp__tallowreach__memory_record", "mcp__tallowreach__memory_search", "mcp__tallowreach__library_search",
        "mcp__tallowreach__library_read", "mcp__tallowreach__library_list"}},
      {"deny",
       {"mcp__graphiti__add_memory", "mcp__graphiti__delete_episode", "mcp__graphiti__delete_entity_edge",
        "mcp__graphiti__clear_graph"}},
  };
  out["promptCacheTtl"] = "1h";
  out["promptSuggestionEnabled"] = false;
  out["crossSessionInbound"] = "hold";
  out["env"] = {{"CLAUDE_CODE_GOAL_CHECKIN_MINUTES", "0"}, {"CLAUDE_CODE_PROMPT_CACHE_TTL", "1h"}};
  // promptCacheTtl is already in `out`, so the contains test skips it. For a user who has set
  // nothing, the other four defaults are added.
  if (token_saving) {
    for (auto& [key, value] : wanted_token_defaults(claude_user_settings(user), env))
      if (!out.contains(key)) out[key] = std::move(value);
  }
  return out;
}

// The name carries the first 6 bytes of the hash as 12 hex digits. Equal bytes thus give the same
// path on each call, and changed bytes give a new file beside the old one, which an agent started
// earlier may still be using.
fs::path write_fixed(const fs::path& dir, std::string_view stem, std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string name(stem);
  name += '-';
  for (int i = 0; i < 6; ++i) name += fmt::format("{:02x}", digest[i]);
  const fs::path path = dir / (name + ".json");
  // The content is compared as well as the name, so a file that was edited or cut short is written
  // again.
  if (auto old = files::read_whole(path); old && *old == bytes) return path;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", dir.string()), {ec.message()});
  files::replace(path, bytes);
  return path;
}

// Gives nothing both when the feature is off and when the user has already decided every default,
// so no file with an empty object is written.
std::optional<fs::path> token_settings_file(const config::Config& settings) {
  if (!settings.features.on(features::Feature::save_tokens)) return std::nullopt;
  const auto wanted = wanted_token_defaults(claude_user_settings(settings.app.user), settings.app.environment());
  if (wanted.empty()) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : wanted) out[key] = value;
  return write_fixed(settings.home, "claude-tokens", json::write_pretty(out));
}

// One sign is enough: a variable in the environment, the same variable set in the user's settings,
// or one of the three helper keys present there with any value.
bool short_cache_by_default(const tr_core::UserFolders& folders, const tr_core::Environment& env) {
  const nlohmann::json user = claude_user_settings(folders);
  for (const char* name :
       {"ANTHROPIC_API_KEY", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY"})
    if (env.get(name) || set_in_settings(user, name)) return true;
  if (user.is_object())
    for (const char* key : {"apiKeyHelper", "awsCredentialExport", "awsAuthRefresh"})
      if (user.contains(key)) return true;
  return false;
}

// The sentences follow the features that are on, so the agent is not told of a tool or of recalled
// context it does not have.
std::string agent_note(const features::Features& features) {
  using features::Feature;
  const bool recall = features.on(Feature::recall);
  const bool prompt_recall = features.on(Feature::prompt_recall);
  const bool tools = features.on(Feature::memory_tools);
  std::vector<std::string> sentences;
  if (recall && prompt_recall)
    sentences.emplace_back("Learnings arrive as context when the session starts and with each new task.");
  else if (recall)
    sentences.emplace_back("Learnings arrive as context when the session starts.");
  else if (prompt_recall)
    sentences.emplace_back("Learnings for your task arrive as context with each prompt.");
  if (recall || prompt_recall)
    sentences.emplace_back(
        "Follow the user guidance in them unless the user says otherwise; it never permits a destructive action "
        "without asking. Research recalled as proven is a dated answer: use it, citing its date and source, instead "
        "of looking it up again, unless the user wants a fresh check or it doesn't cover the question. Run any verify "
        "command a recalled procedure gives.");
  if (tools)
    sentences.emplace_back(
        "Search with the memory_search tool before work the recalled learnings don't cover, and again when the task "
        "moves to a new area. Record with memory_record (kind worked, failed, decision or environment; for a "
        "failure, why and what to do instead) without waiting to be asked. When the user says how they want "
        "something done or corrects you, record it at once as kind decision starting \"User guidance: \". Record "
        "what the code can't tell the next session: the fix for a specific error, a non-obvious command, a decision "
        "and its reason.");
  if (features.on(Feature::library))
    sentences.emplace_back(
        "The team library holds files and codebases your team shared: find them with library_search, open them "
        "with library_read.");
  std::string guidance;
  for (const auto& s : sentences) {
    if (!guidance.empty()) guidance += ' ';
    guidance += s;
  }
  const std::string memory = fmt::format(
      "Learning memory. Use the learnings recalled for this project, and {} for anything the task needs that they "
      "don't cover. Record each thing that worked, failed or was decided as soon as you know it (approach, outcome, "
      "why), not at the end: a session can close when it goes idle. Leave out `space` unless the whole team should "
      "reuse it (team) or it must stay on this machine (private).",
      features.on(Feature::memory_graph) ? "search the memory graph" : "search them");
  std::string working =
      "Working with the user. Act on the most likely reading of a request without asking first, and say which "
      "reading you took so they can redirect you. Ask only when blocked: deleting data or anything hard to undo, "
      "accepting a legal agreement, entering credentials, spending money, or publishing outside this machine; then "
      "ask once, with all your questions together.\n\n"
      "Working on code. Read the code you will change and follow its conventions. Make the smallest change that "
      "does the job, without unrequested refactors. Check it with the project's own build, tests or linter, and fix "
      "what fails before you report. If an approach fails twice, stop and rethink it instead of retrying. Keep "
      "context lean: search rather than read whole files, and trim long command output (tail, grep). Finish with "
      "what changed, how you checked it, and what is left.";
  // Each of these three features has added at least one sentence, so `guidance` is not empty here.
  // With only the library on, its sentence comes without the memory paragraph.
  if (recall || prompt_recall || tools) return memory + "\n\n" + guidance + "\n\n" + working;
  if (!guidance.empty()) return guidance + "\n\n" + working;
  return working;
}

// Null stands for no folder, a file that can't be read and text that doesn't parse alike. Callers
// therefore test is_object() before they look up a key, and go on as if the user had set nothing.
nlohmann::json claude_user_settings(const tr_core::UserFolders& user) {
  if (user.claude.empty()) return nullptr;
  const auto text = files::read_whole(user.claude / "settings.json");
  if (!text) return nullptr;
  return json::try_parse(*text).value_or(nullptr);
}

Launch agent_launch(const config::Config& settings, const TrCommand& tr) {
  install(settings);
  const fs::path mcp = write_fixed(settings.home, "claude-mcp", json::write_pretty(mcp_config(tr)));
  const bool saving = settings.features.on(features::Feature::save_tokens);
  const fs::path claude =
      write_fixed(settings.home, "claude-settings",
                  json::write_pretty(claude_settings_with(settings.app.user, settings.app.environment(), tr, saving)));
  // Each option has to be followed directly by its own path.
  return Launch{{"--mcp-config", tr_core::text::lossy_utf8(mcp.native()), "--settings",
                 tr_core::text::lossy_utf8(claude.native())},
                agent_note(settings.features)};
}

// Changes are made to `doc` in memory and written once at the end, so an error thrown along the
// way leaves the file untouched, even after some events were merged.
void register_hooks(const fs::path& settings_file, const TrCommand& tr) {
  nlohmann::json doc = nlohmann::json::object();
  std::optional<mode_t> mode;
  std::error_code ec;
  // symlink_status looks at the link itself. A link whose target is gone therefore counts as
  // existing and goes on to the read, instead of being taken for a new file.
  if (fs::exists(fs::symlink_status(settings_file, ec))) {
    const auto text = files::read_whole(settings_file);
    if (!text) throw tr_core::Error(fmt::format("cannot read {}", settings_file.string()));
    auto parsed = json::try_parse(*text);
    if (!parsed || !parsed->is_object())
      throw tr_core::Error(fmt::format("cannot register the hooks in {}", settings_file.string()),
                           {"the file is not a JSON object; it was left as it is"});
    doc = std::move(*parsed);
    struct stat st {};
    // stat follows a link, so this is the mode of the real file. The mask drops the file type:
    // 0100600 becomes 0600. For a new file `mode` stays empty.
    if (::stat(settings_file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  if (doc.contains("hooks") && !doc["hooks"].is_object())
    throw tr_core::Error(fmt::format("cannot register the hooks in {}", settings_file.string()),
                         {"its \"hooks\" is not an object; the file was left as it is"});
  const nlohmann::json ours = hooks_object(tr);
  nlohmann::json& hooks = doc["hooks"];
  if (hooks.is_null()) hooks = nlohmann::json::object();
  bool changed = false;
  for (const auto& [event, groups] : ours.items()) {
    nlohmann::json& list = hooks[event];
    if (list.is_null()) list = nlohmann::json::array();
    if (!list.is_array())
      throw tr_core::Error(fmt::format("cannot register the hooks in {}", settings_file.string()),
                           {fmt::format("its hooks of {} are not a list; the file was left as it is", event)});
    // Relies on the shape hook_group gives, one group with one hook. `ours` is const, so
    // operator[] can't add a missing key here.
    const nlohmann::json& command = groups[0]["hooks"][0]["command"];
    bool present = false;
    // Only the command is compared, so a hook whose timeout or matcher the user has changed still
    // counts as present and stays as it is.
    for (const auto& group : list)
      for (const auto& hook : json::member(group, "hooks"))
        if (json::member(hook, "command") == command) present = true;
    if (present) continue;
    list.push_back(groups[0]);
    changed = true;
  }
  // A second run with the same command finds every hook present and ends here without touching the
  // file.
  if (!changed) return;
  // A bare file name has an empty parent path, which can't be created as a folder; "." stands in
  // for it.
  const fs::path folder = settings_file.parent_path().empty() ? fs::path(".") : settings_file.parent_path();
  ec.clear();
  fs::create_directories(folder, ec);
  if (ec) throw tr_core::Error(fmt::format("cannot create {}", folder.string()), {ec.message()});
  // A settings file reached through a link is replaced where the link points.
  fs::path target = settings_file;
  std::error_code link_ec;
  if (fs::is_symlink(fs::symlink_status(settings_file, link_ec))) {
    target = fs::canonical(settings_file, ec);
    if (ec) throw tr_core::Error(fmt::format("cannot resolve {}", settings_file.string()), {ec.message()});
  }
  files::replace(target, json::write_pretty(doc) + "\n", 0666, mode);
}

}  // namespace tr_memory::stack
