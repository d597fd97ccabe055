#include "commands/memory_antigravity.hpp"

#include <exception>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/text.hpp"
#include "tr_memory/handlers.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/hooks/trim.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/recall/hints.hpp"
#include "tr_memory/search/research.hpp"

namespace tr_cli::memory {

namespace {

using Json = nlohmann::json;
namespace agy = tr_memory::antigravity;

constexpr std::string_view kEmpty = "{}\n";
constexpr std::string_view kAllow = "{\"decision\":\"allow\"}\n";

void log_failure(const tr_memory::config::Config& settings, std::string_view event, const std::exception& e) {
  tr_memory::hooks::log(settings, fmt::format("hook error (agy {}): {}", event, tr_core::Error::from(e).chain()));
}

void print_steps(const std::vector<std::string>& parts) {
  const auto reply = agy::inject_steps_json(parts);
  out(reply ? *reply + "\n" : std::string(kEmpty));
}

void session_start(const tr_memory::config::Config& settings, const Json& payload,
                   const tr_memory::stack::TrCommand& exe) {
  std::vector<std::string> parts;
  try {
    const auto reply = tr_memory::hooks::session_start(settings, agy::parse_hook_input(payload), exe);
    if (reply)
      if (auto context = context_text(*reply)) parts.push_back(std::move(*context));
  } catch (const std::exception& e) {
    log_failure(settings, "SessionStart", e);
  }
  print_steps(parts);
}

// Before every model invocation: the pending failure hint, and the prompt recall once a turn.
void invocation(const tr_memory::config::Config& settings, const Json& payload) {
  std::vector<std::string> parts;
  try {
    const tr_memory::hooks::HookInput input = agy::parse_hook_input(payload);
    if (auto hint = agy::take_pending_hint(settings, input.session_id)) parts.push_back(std::move(*hint));
    if (agy::should_run_prompt(settings, input, payload)) {
      if (const auto reply = tr_memory::hooks::prompt_submit(settings, input))
        if (auto context = context_text(*reply)) parts.push_back(std::move(*context));
    }
  } catch (const std::exception& e) {
    log_failure(settings, "PreInvocation", e);
  }
  print_steps(parts);
}

void before_tool(const tr_memory::config::Config& settings, const Json& payload) {
  std::string reply(kAllow);
  try {
    if (const auto call = agy::normalize_tool_call(payload, settings.app.environment())) {
      const std::string session = call->call.at("session_id").get<std::string>();
      const std::optional<std::string> prompt = tr_memory::hooks::last_prompt(settings, session);
      std::optional<Json> answer;
      if (auto found = tr_memory::research::research_hook_reply(settings.ledger_path(), call->call,
                                                                settings.research_reuse, prompt)) {
        answer = tr_core::json::try_parse(*found);
      } else {
        answer = tr_memory::trim::rewrite(call->call, settings);
      }
      if (answer) reply = tr_core::json::write(agy::format_pre_tool_reply(*answer, call->command)) + "\n";
    }
  } catch (const std::exception& e) {
    log_failure(settings, "PreToolUse", e);
  }
  out(reply);
}

void tool_failure(const tr_memory::config::Config& settings, const Json& payload) {
  const Json& error = tr_core::json::member(payload, "error");
  if (!error.is_string() || tr_core::text::trim_unicode(error.get_ref<const std::string&>()).empty()) {
    out(kEmpty);
    return;
  }
  try {
    const tr_memory::hooks::HookInput input = agy::parse_hook_input(payload);
    const Json failure = {{"error", error}, {"is_interrupt", false}};
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    if (const auto hint = tr_memory::hints::on_failure(settings, ledger, input, failure))
      agy::save_pending_hint(settings, input.session_id, *hint);
  } catch (const std::exception& e) {
    log_failure(settings, "PostToolUse", e);
  }
  out(kEmpty);
}

}  // namespace

std::optional<std::string> context_text(std::string_view reply) {
  const std::optional<Json> value = tr_core::json::try_parse(reply);
  if (!value || !value->is_object()) return std::nullopt;
  const auto output = value->find("hookSpecificOutput");
  if (output == value->end() || !output->is_object()) return std::nullopt;
  const auto context = output->find("additionalContext");
  if (context == output->end() || !context->is_string()) return std::nullopt;
  const std::string_view text = tr_core::text::trim_unicode(context->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void antigravity_hook(const tr_memory::config::Config& settings, HookEvent event, std::string_view text,
                      const tr_memory::stack::TrCommand& exe) {
  const Json payload = tr_core::json::try_parse(text).value_or(Json());
  switch (event) {
    case HookEvent::session_start:
      session_start(settings, payload, exe);
      return;
    case HookEvent::prompt:
      invocation(settings, payload);
      return;
    case HookEvent::research:
      before_tool(settings, payload);
      return;
    case HookEvent::tool_failure:
      tool_failure(settings, payload);
      return;
    case HookEvent::stop:
    case HookEvent::session_end: {
      const bool stop = event == HookEvent::stop;
      try {
        const tr_memory::hooks::HookInput input = agy::parse_hook_input(payload);
        if (stop) {
          tr_memory::hooks::turn_end(settings, input, exe);
        } else {
          tr_memory::hooks::session_end(settings, input, exe);
        }
      } catch (const std::exception& e) {
        log_failure(settings, stop ? "Stop" : "SessionEnd", e);
      }
      out(kEmpty);
      return;
    }
    case HookEvent::permission:
    case HookEvent::subagent_start:
      out(kEmpty);
      return;
  }
  out(kEmpty);
}

}  // namespace tr_cli::memory
