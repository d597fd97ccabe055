// `tr memory`: the agents' hook entry, the background worker, the summary of a turn, the
// write-back of a session, the worker run now, the Claude Code config, the team snapshot, the
// actions on learnings and those on the graph stack.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "commands/memory_antigravity.hpp"
#include "commands/memory_learnings.hpp"
#include "commands/memory_stack.hpp"
#include "commands/memory_team.hpp"
#include "tr_cli/memory.hpp"
#include "tr_core/base/env.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/platform.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/embed.hpp"
#include "tr_core/home.hpp"
#include "tr_core/rerank.hpp"
#include "tr_grade/grade.hpp"
#include "tr_library/api.hpp"
#include "tr_memory/config.hpp"
#include "tr_memory/handlers.hpp"
#include "tr_memory/hooks.hpp"
#include "tr_memory/hooks/antigravity.hpp"
#include "tr_memory/hooks/service.hpp"
#include "tr_memory/hooks/trim.hpp"
#include "tr_memory/ledger.hpp"
#include "tr_memory/recall/hints.hpp"
#include "tr_memory/search/research.hpp"
#include "tr_memory/stack.hpp"
#include "tr_memory/worker.hpp"

namespace tr_cli::memory {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// All of standard input; a read error ends it and keeps what was read.
std::string read_stdin() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text;
    }
  }
}

// A word from the command line as one log line holds it: terminal controls and line
// feeds escaped, invalid UTF-8 replaced.
std::string log_word(std::string_view word) {
  std::string shown = tr_core::text::printable(tr_core::text::lossy_utf8(word));
  std::string line;
  for (const char c : shown) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  return line;
}

// Claude Code's permission hook: the call graded, allow and deny answered, an ask left to
// the agent. Unusable input gets no answer and a line in the memory log.
void permission(const tr_memory::config::Config& settings, const HookFolders& folders, std::string_view text) {
  const std::optional<Json> hook = tr_core::json::try_parse(text);
  if (!hook) {
    tr_memory::hooks::log(settings, "hook error (PermissionRequest): the hook input is not JSON");
    return;
  }
  if (const auto problem = tr_grade::grade::hook_input_problem(*hook)) {
    tr_memory::hooks::log(settings, "hook error (PermissionRequest): " + *problem);
    return;
  }
  std::optional<Json> reply;
  try {
    reply = tr_grade::grade::hook_reply(folders.data_folder, folders.user_home, *hook);
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, "hook error (PermissionRequest): " + tr_core::Error::from(e).chain());
    return;
  }
  if (reply) out(tr_core::json::write(*reply) + "\n");
}

// How agents and background children start this tool: TR_EXE of the settings' environment as
// given when it names a file, else the running executable, else "tr" from the PATH.
tr_memory::stack::TrCommand self_exe(const tr_memory::config::Config& settings) {
  std::error_code ec;
  if (const auto& exe = settings.app.environment().exe; exe && fs::is_regular_file(*exe, ec))
    return tr_memory::stack::TrCommand::as_given(*exe);
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return tr_memory::stack::TrCommand::of("tr");
  return tr_memory::stack::TrCommand::of(std::move(self));
}

// The lifecycle events' input: the prompt from USER_PROMPT of the settings' environment when the
// hook gives none.
tr_memory::hooks::HookInput lifecycle_input(const tr_memory::config::Config& settings, std::string_view text) {
  tr_memory::hooks::HookInput input = tr_memory::hooks::read_input(text);
  if (!input.prompt) {
    if (auto typed = settings.app.environment().user_prompt; typed && tr_core::text::valid_utf8(*typed)) {
      input.prompt = std::move(typed);
    }
  }
  return input;
}

// Session start and prompt: the handler's context reply, or its bare text with --plain;
// what the hook prints. The memory service runs this same function.
std::string context_answer(const tr_memory::config::Config& settings, HookEvent event, bool plain,
                           std::string_view text) {
  const tr_memory::hooks::HookInput input = lifecycle_input(settings, text);
  std::optional<std::string> reply;
  try {
    reply = event == HookEvent::session_start ? tr_memory::hooks::session_start(settings, input, self_exe(settings))
                                              : tr_memory::hooks::prompt_submit(settings, input);
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, "hook error: " + tr_core::Error::from(e).chain());
    return {};
  }
  if (!reply) return {};
  if (!plain) return *reply + "\n";
  if (const auto bare = context_text(*reply)) return *bare + "\n";
  return {};
}

// What the service and its hooks must share to answer alike: the program's file and
// the model files.
std::string service_fingerprint() {
  struct stat st {};
  std::string print = "-";
  if (::stat("/proc/self/exe", &st) == 0)
    print = fmt::format("{} {} {} {}.{:09} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return print + "\n" + tr_core::embed::model_files_identity();
}

// Session start and prompt: answered by the memory service when it takes the request,
// else here (starting the service when none listens).
void context_hook(const tr_memory::config::Config& settings, HookEvent event, bool plain, std::string_view text) {
  namespace service = tr_memory::service;
  service::Request request;
  request.event = std::string(to_string(event));
  request.plain = plain;
  request.input = std::string(text);
  std::error_code ec;
  request.cwd = fs::current_path(ec).string();
  for (char* const* e = tr_core::env_block(); *e != nullptr; ++e) request.env.emplace_back(*e);
  request.fingerprint = service_fingerprint();
  const service::Reply reply = ec ? service::Reply{service::Outcome::failed, {}} : service::ask(settings.home, request);
  switch (reply.outcome) {
    case service::Outcome::answered:
      out(reply.answer);
      return;
    case service::Outcome::lost:
      tr_memory::hooks::log(settings, fmt::format("hook {}: the memory service gave no answer", to_string(event)));
      return;
    case service::Outcome::absent: {
      // The same program as this one: the service declines hooks of another.
      std::error_code exe_ec;
      const fs::path self = fs::read_symlink("/proc/self/exe", exe_ec);
      if (!exe_ec) tr_memory::hooks::spawn_service(settings, tr_memory::stack::TrCommand::of(self));
      break;
    }
    case service::Outcome::declined:
    case service::Outcome::failed:
      break;
  }
  out(context_answer(settings, event, plain, text));
}

// The memory service: requests run as the hook runs them, in its environment and folder.
void serve(const tr_memory::config::Config& settings, const MemoryAction::Service& action) {
  const tr_memory::service::Options options{
      .home = settings.home,
      .idle = std::chrono::seconds(action.idle_seconds),
      .fingerprint = service_fingerprint(),
      // Loaded once for every request; a model that fails to load fails each request as in a hook.
      .warm =
          [] {
            try {
              (void)tr_core::embed::embedder();
              (void)tr_core::rerank::installed();
            } catch (const std::exception&) {
            }
          },
  };
  const auto handler = [&](const tr_memory::service::Request& request) -> std::optional<std::string> {
    const HookEventArg event = HookEventArg::of(request.event);
    if (!event.known) return std::nullopt;
    const tr_core::Home home = tr_core::Home::resolve(tr_core::Environment::from(request.env));
    const auto hook_settings = tr_memory::config::Config::load(home);
    if (hook_settings.home != settings.home) return std::nullopt;
    return context_answer(hook_settings, *event.known, request.plain, request.input);
  };
  // A service outlives the hook that started it: it holds no folder of the agent's as
  // its working folder (its paths are absolute).
  if (settings.home.is_absolute() && ::chdir("/") != 0) {
    tr_memory::hooks::log(settings,
                          "memory service: cannot leave the working folder: " + std::string(std::strerror(errno)));
  }
  // Each request opens the ledger again: the connection, set up, is kept for the next.
  tr_memory::ledger::Ledger::keep_connections();
  try {
    tr_memory::service::serve(options, handler);
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, "memory service: " + tr_core::Error::from(e).chain());
  }
}

// Stop and session end: nothing is printed.
void quiet_hook(const tr_memory::config::Config& settings, HookEvent event, std::string_view text) {
  const tr_memory::hooks::HookInput input = lifecycle_input(settings, text);
  try {
    if (event == HookEvent::stop) {
      tr_memory::hooks::turn_end(settings, input, self_exe(settings));
    } else {
      tr_memory::hooks::session_end(settings, input, self_exe(settings));
    }
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, "hook error: " + tr_core::Error::from(e).chain());
  }
}

// Before a web lookup: earlier research as the answer, else the trimmed form of a check
// command. Input that is not JSON gets no answer.
void research_hook(const tr_memory::config::Config& settings, std::string_view text) {
  const std::optional<Json> hook = tr_core::json::try_parse(text);
  if (!hook) return;
  const Json& id = tr_core::json::member(*hook, "session_id");
  const std::string session = id.is_string() ? id.get<std::string>() : std::string();
  const std::optional<std::string> prompt = tr_memory::hooks::last_prompt(settings, session);
  if (auto reply =
          tr_memory::research::research_hook_reply(settings.ledger_path(), *hook, settings.research_reuse, prompt)) {
    out(*reply + "\n");
  } else if (const auto rewritten = tr_memory::trim::rewrite(*hook, settings)) {
    out(tr_core::json::write(*rewritten) + "\n");
  }
}

// Tool failure and subagent start: the hint handler's text as a context reply of the
// harness event; an error is a line in the memory log.
void hint_hook(const tr_memory::config::Config& settings, HookEvent event, std::string_view text) {
  const bool failure = event == HookEvent::tool_failure;
  const std::string_view harness_event = failure ? "PostToolUseFailure" : "SubagentStart";
  const Json payload = tr_core::json::try_parse(text).value_or(Json());
  const tr_memory::hooks::HookInput input = tr_memory::hooks::read_input(text);
  std::optional<std::string> reply;
  try {
    auto ledger = tr_memory::ledger::Ledger::open(settings.ledger_path());
    if (failure) {
      reply = tr_memory::hints::on_failure(settings, ledger, input, payload);
    } else {
      std::string agent_type = "agent";
      if (payload.is_object())
        if (const auto it = payload.find("agent_type"); it != payload.end() && it->is_string())
          agent_type = it->get<std::string>();
      reply = tr_memory::hints::on_subagent_start(settings, ledger, input, agent_type);
    }
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, fmt::format("hook error ({}): {}", harness_event, tr_core::Error::from(e).chain()));
    return;
  }
  if (reply) out(tr_memory::hooks::context_reply(harness_event, *reply) + "\n");
}

void claude_config(const tr_memory::config::Config& settings) {
  const auto launch = tr_memory::stack::agent_launch(settings, self_exe(settings));
  Json reply = Json::object();
  reply["append_system_prompt"] = launch.note;
  reply["args"] = launch.args;
  out(tr_core::json::write(reply) + "\n");
}

// Queues the session and writes it back now, in a worker run of this process.
void write_back(const tr_memory::config::Config& settings, const MemoryAction::Writeback& action) {
  std::error_code ec;
  fs::path folder = fs::current_path(ec);
  if (ec) throw tr_core::Error("cannot read the current folder", {ec.message()});
  if (action.cwd) folder = *action.cwd;
  tr_memory::hooks::queue_end(settings, action.session_id, action.transcript, folder);
  out(tr_memory::hooks::run_worker_now(settings, tr_memory::hooks::Phase::End) + "\n");
}

}  // namespace

void run_hook(const tr_memory::config::Config& settings, const HookFolders& folders, const HookEventArg& named,
              bool plain, bool antigravity) {
  // The agent waits for the hook: short slices let it, and a service it starts, on a busy machine's
  // processors soon after each wait.
  tr_core::platform::prefer_short_slices();
  const std::string text = read_stdin();
  if (settings.app.environment().memory_hooks_off) {
    if (antigravity) out("{}\n");
    return;
  }
  // Antigravity's hooks are told by the switch, or by the keys only its payloads carry.
  const bool agy =
      antigravity || tr_memory::antigravity::is_antigravity_payload(tr_core::json::try_parse(text).value_or(Json()));
  if (!named.known) {
    // An agent may register hooks this build does not know; they get the neutral answer.
    tr_memory::hooks::log(settings, fmt::format("hook error: unknown event `{}`", log_word(named.word)));
    if (agy) out("{}\n");
    return;
  }
  const HookEvent event = *named.known;
  if (agy) {
    antigravity_hook(settings, event, text, self_exe(settings));
    return;
  }
  if (event == HookEvent::permission) {
    permission(settings, folders, text);
    return;
  }
  if (event == HookEvent::session_start || event == HookEvent::prompt) {
    context_hook(settings, event, plain, text);
    return;
  }
  if (event == HookEvent::stop || event == HookEvent::session_end) {
    quiet_hook(settings, event, text);
    return;
  }
  if (event == HookEvent::research) {
    research_hook(settings, text);
    return;
  }
  if (event == HookEvent::tool_failure || event == HookEvent::subagent_start) {
    hint_hook(settings, event, text);
    return;
  }
  tr_memory::hooks::log(settings, fmt::format("hook {}: not part of this build yet", to_string(event)));
}

namespace {

// "["a", "b"]" of a JSON list of texts.
std::string quoted_list(const nlohmann::json& names) {
  std::string out = "[";
  if (names.is_array())
    for (const auto& n : names) {
      if (out.size() > 1) out += ", ";
      out += tr_core::json::write(n);
    }
  return out + "]";
}

}  // namespace

std::string sync_library(bool at_start) {
  const auto reply = tr_library::api::push_and_sync(home(), at_start);
  const auto& pushed = tr_core::json::member(reply, "pushed");
  const auto& queued = tr_core::json::member(pushed, "queued");
  std::string text =
      fmt::format("library: pushed {}, {} queued", quoted_list(tr_core::json::member(pushed, "collections")),
                  queued.is_array() ? queued.size() : 0);
  const auto& synced = tr_core::json::member(reply, "synced");
  if (at_start)
    text += fmt::format("; synced {} version(s), updated {}, {} index(es)",
                        tr_core::json::write(tr_core::json::member(synced, "versions_seen")),
                        quoted_list(tr_core::json::member(synced, "collections_updated")),
                        tr_core::json::write(tr_core::json::member(synced, "indexes_downloaded")));
  return text;
}

namespace {

void worker_library_step(const tr_memory::config::Config& settings, bool at_start) {
  if (!settings.team_id || !settings.worker_url || !settings.token) return;
  try {
    tr_memory::hooks::log(settings, sync_library(at_start));
  } catch (const std::exception& e) {
    tr_memory::hooks::log(settings, fmt::format("library: offline, queued ({})", tr_core::Error::from(e).chain()));
  }
}

}  // namespace

void run_blocking(const MemoryAction& action) {
  const auto settings = tr_memory::config::Config::load(home());
  if (const auto* hook = std::get_if<MemoryAction::Hook>(&action.value)) {
    run_hook(settings, HookFolders{.data_folder = home().dir, .user_home = user_folders().home}, hook->event,
             hook->plain, hook->antigravity);
    return;
  }
  if (const auto* worker = std::get_if<MemoryAction::Worker>(&action.value)) {
    const bool at_start = worker->phase == PhaseArg::start;
    std::exception_ptr failed;
    try {
      tr_memory::hooks::run_worker(settings, at_start ? tr_memory::hooks::Phase::Start : tr_memory::hooks::Phase::End);
    } catch (...) {
      failed = std::current_exception();
    }
    worker_library_step(settings, at_start);
    if (failed) std::rethrow_exception(failed);
    return;
  }
  if (const auto* turn = std::get_if<MemoryAction::SummariseTurn>(&action.value)) {
    try {
      tr_memory::hooks::summarise_turn(settings, turn->session, turn->transcript, turn->cwd);
    } catch (const std::exception& e) {
      tr_memory::hooks::log(settings,
                            fmt::format("summary {} failed: {}", turn->session, tr_core::Error::from(e).chain()));
    }
    return;
  }
  if (const auto* writeback = std::get_if<MemoryAction::Writeback>(&action.value)) {
    write_back(settings, *writeback);
    return;
  }
  if (const auto* sync = std::get_if<MemoryAction::Sync>(&action.value)) {
    // The background job in the foreground; it waits for a worker that holds worker.lock.
    out(tr_memory::hooks::run_worker_now(
            settings, sync->phase == PhaseArg::start ? tr_memory::hooks::Phase::Start : tr_memory::hooks::Phase::End) +
        "\n");
    return;
  }
  if (const auto* service = std::get_if<MemoryAction::Service>(&action.value)) {
    serve(settings, *service);
    return;
  }
  if (std::holds_alternative<MemoryAction::ClaudeConfig>(action.value)) {
    claude_config(settings);
    return;
  }
  if (std::holds_alternative<MemoryAction::Snapshot>(action.value)) {
    out(write_snapshot(settings));
    return;
  }
  if (run_learning_action(settings, action)) return;
  if (run_stack_action(settings, action)) return;
  throw tr_core::Error(fmt::format("`tr memory {}` is not part of this build yet", action.name()));
}

}  // namespace tr_cli::memory
