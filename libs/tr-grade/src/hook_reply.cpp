// The answer to Claude Code's permission hook, from a short-lived `tr` process.
#include <fmt/format.h>

#include "tr_core/base/json.hpp"
#include "tr_grade/grade.hpp"
#include "tr_grade/sessions_file.hpp"

namespace tr_grade::grade {

namespace {

using Json = nlohmann::json;

// The permission mode in the desktop's saved settings; shadow when there is none to read.
Mode saved_mode(const std::filesystem::path& data_folder) {
  std::optional<Json> saved;
  sessions_file::read(data_folder, [&](std::string_view text) {
    saved = tr_core::json::try_parse(text);
    return saved && saved->is_object();
  });
  if (!saved || !saved->is_object()) return Mode::shadow;
  const auto settings = saved->find("settings");
  if (settings == saved->end() || !settings->is_object()) return Mode::shadow;
  const auto permissions = settings->find("permissions");
  if (permissions == settings->end() || !permissions->is_string()) return Mode::shadow;
  try {
    return parse_mode(permissions->get<std::string>());
  } catch (const std::exception&) {
    return Mode::shadow;
  }
}

Json reply(Json decision) {
  return Json{{"hookSpecificOutput", {{"decision", std::move(decision)}, {"hookEventName", "PermissionRequest"}}}};
}

}  // namespace

std::optional<std::string> hook_input_problem(const Json& hook) {
  if (!hook.is_object()) return "the hook input is not a JSON object";
  const auto cwd = hook.find("cwd");
  if (cwd == hook.end() || !cwd->is_string()) return "the hook input has no \"cwd\" text";
  const auto tool = hook.find("tool_name");
  if (tool == hook.end() || !tool->is_string()) return "the hook input has no \"tool_name\" text";
  return std::nullopt;
}

std::optional<Json> hook_reply(const std::filesystem::path& data_folder, const std::filesystem::path& user_home,
                               const Json& hook) {
  const Mode mode = saved_mode(data_folder);
  if (hook_input_problem(hook)) return std::nullopt;
  const std::string cwd = hook["cwd"].get<std::string>();
  const std::string tool = hook["tool_name"].get<std::string>();
  Store store = Store::open(data_folder, user_home);
  // The store is this call's own, so no other request shares the id.
  const std::string request = "hook";
  const auto session_it = hook.find("session_id");
  const std::string session = session_it != hook.end() && session_it->is_string() ? session_it->get<std::string>() : "";
  const auto input_it = hook.find("tool_input");
  const Json input = input_it != hook.end() ? *input_it : Json();
  const Judgement j = store.judge(session, request, cwd, tool, input, mode);
  // The hook never hears the user's answer, so an ask leaves nothing behind.
  store.dropped(session, request);
  switch (j.verdict) {
    case Verdict::ask:
      return std::nullopt;
    case Verdict::allow:
      return reply(Json{{"behavior", "allow"}});
    case Verdict::deny:
      return reply(Json{{"behavior", "deny"}, {"message", fmt::format("Tallowreach denied this: {}.", j.reason)}});
  }
  return std::nullopt;
}

}  // namespace tr_grade::grade
