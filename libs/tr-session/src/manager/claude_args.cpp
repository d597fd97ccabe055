// Claude Code's program and command line.
#include "tr_session/manager/claude_args.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tr_core/base/error.hpp"
#include "tr_core/base/paths.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_session/agents/chat.hpp"
#include "tr_session/agents/engines.hpp"
#include "tr_session/platform/spawn.hpp"

namespace tr_session::claude_args {

namespace grade = tr_grade::grade;
namespace fs = std::filesystem;

namespace {

// A value that is present and not blank, trimmed.
std::optional<std::string> set_value(const std::optional<std::string>& v) {
  // Absent and blank values are treated alike, so a settings field left as spaces counts as not
  // set, and "  opus " becomes "opus".
  if (!v) return std::nullopt;
  std::string_view t = tr_core::text::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool blank(std::string_view s) { return tr_core::text::trim_unicode(s).empty(); }

bool contains(const std::vector<std::string>& args, std::string_view flag) {
  // Compares whole arguments, which fits the lists built here, where a flag and its value are
  // separate entries.
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Claude's "settings.json", or nothing when it cannot be found or read.
std::optional<nlohmann::json> claude_settings(const tr_core::UserFolders& user) {
  const std::optional<fs::path> dir = chat::claude_dir(user);
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "settings.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions turns malformed text into a discarded value, reported as no
  // settings. Valid JSON that is not an object is passed on, so the reader must check for that.
  auto v = nlohmann::json::parse(text.str(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

fs::path claude_bin(const Settings& settings, const std::string& login_path) {
  // A configured path is binding: if it is unusable the call fails with the reason and does not
  // fall back to a claude found on PATH.
  if (set_value(settings.claude_path)) {
    std::error_code ec;
    // The error_code form returns false instead of throwing, for instance when a parent folder
    // cannot be read. The file check comes before the permission check because a directory can
    // carry the execute bit too.
    if (!fs::is_regular_file(*settings.claude_path, ec)) tr_core::fail("claude not found at {}", *settings.claude_path);
    if (::access(settings.claude_path->c_str(), X_OK) != 0)
      tr_core::fail("claude at {} is not an executable program", *settings.claude_path);
    return *settings.claude_path;
  }
  if (auto found = engines::resolve("claude", login_path)) return *found;
  throw tr_core::Error("could not find the `claude` CLI on PATH; install Claude Code or set its path in Settings");
}

std::string permission_mode(const Settings& settings) {
  // An explicit mode wins over the general permission setting: yolo together with "plan" gives
  // "plan".
  if (auto mode = set_value(settings.permission_mode)) return *mode;
  // Asking first is named too: Claude Code's own default can be its auto mode.
  return settings.permissions == grade::Mode::yolo ? "bypassPermissions" : "default";
}

// Goes by the mode that results, so an explicit "bypassPermissions" counts without yolo, and yolo
// overruled by another explicit mode does not.
bool allows_everything(const Settings& settings) { return permission_mode(settings) == "bypassPermissions"; }

std::optional<std::string> app_note(const Settings& settings) {
  auto url = set_value(settings.app_url);
  // A start command alone gives no note, since the text is built around the address.
  if (!url) return std::nullopt;
  std::string start;
  if (auto cmd = set_value(settings.app_start)) {
    start = " If it doesn't answer, start it from the project folder with `" + *cmd +
            "` (in the background, so the session isn't blocked) and wait until it answers.";
  }
  return "The app being built: the user's app runs at " + *url + "." + start +
         " To see or use its UI, open it in the Tallowreach microbrowser with `tr test " + *url +
         " \"<what to check>\" --target microbrowser`, or a .side file run with --target microbrowser (see the "
         "microbrowser note), so the user watches; check UI changes there before saying they work.";
}

// Builds the arguments common to chat and terminal tabs. The caller appends its own after these.
std::vector<std::string> claude_args_with(bool chat, std::string_view session_id, bool has_conversation,
                                          const Settings& settings, const std::optional<std::string>& extra_system) {
  std::vector<std::string> args;
  if (chat) {
    // Both directions use one JSON value per line, the form that chat_tabs.cpp reads and writes.
    // The stdio prompt tool sends permission requests over the same streams, where they can be
    // answered.
    args = {"-p",        "--input-format",           "stream-json", "--output-format", "stream-json",
            "--verbose", "--permission-prompt-tool", "stdio"};
  }
  // The same id serves both cases: --session-id starts a conversation under it, and --resume
  // continues the one that exists.
  args.emplace_back(has_conversation ? "--resume" : "--session-id");
  args.emplace_back(session_id);
  if (auto model = set_value(settings.model)) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  args.emplace_back("--permission-mode");
  args.push_back(permission_mode(settings));
  if (auto agent = set_value(settings.agent)) {
    args.emplace_back("--agent");
    args.push_back(*agent);
  }
  std::string system;
  // The two texts share one flag, joined by a blank line, with the caller's text first. If both
  // are missing or blank the flag is left out.
  for (const auto& part : {extra_system, app_note(settings)}) {
    if (!part || blank(*part)) continue;
    if (!system.empty()) system += "\n\n";
    system += *part;
  }
  if (!system.empty()) {
    args.emplace_back("--append-system-prompt");
    args.push_back(std::move(system));
  }
  return args;
}

// Returns only the arguments to add, for the caller to append. With no --model in args and
// "model": "opus" in Claude's settings, the result starts with --model opus.
std::vector<std::string> pin_model_and_effort(const std::vector<std::string>& args, const tr_core::UserFolders& user,
                                              const std::optional<std::string>& effort_level) {
  auto settings = claude_settings(user);
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    // Missing settings, a top level that is no object, a missing key and a value that is no string
    // all count as not set.
    if (!settings || !settings->is_object()) return std::nullopt;
    auto it = settings->find(key);
    if (it == settings->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::vector<std::string> out;
  if (!contains(args, "--model")) {
    if (auto model = set_value(text_of("model"))) {
      out.emplace_back("--model");
      out.push_back(*model);
    }
  }
  std::optional<std::string> effort;
  // A given effort level replaces the one in the settings file altogether: if it is blank, no
  // effort is pinned and the file's value is not used.
  if (effort_level) {
    effort = effort_level;
  } else {
    effort = text_of("effortLevel");
  }
  if (!contains(args, "--effort")) {
    if (auto level = set_value(effort)) {
      out.emplace_back("--effort");
      out.push_back(*level);
    }
  }
  return out;
}

}  // namespace tr_session::claude_args
