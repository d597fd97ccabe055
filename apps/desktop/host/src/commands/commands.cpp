/*
 * Takes the page's named calls and answers them through their Reply. invoke offers a call to the
 * host, memory and shell groups in turn; a group that returns true has answered or has taken over
 * the answering. Slow work goes through post to a blocking thread, and quick commands answer on
 * the calling thread. Names in the pending table have their arguments checked before a body is
 * looked for. Posted work that captures this needs the Commands object to stay alive until it
 * ends.
 */
#include "commands/commands.hpp"

#include <cstdint>
#include <vector>

#include "base/args.hpp"
#include "browser/microbrowser.hpp"
#include "commands/hooks.hpp"
#include "memory/memory.hpp"
#include "tr_cli/routes.hpp"
#include "tr_core/api.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/config.hpp"
#include "tr_core/telemetry.hpp"
#include "tr_library/api.hpp"
#include "tr_session/manager/api.hpp"
#include "tr_session/schedule/schedule.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_desktop_lib {

using tr_core::Error;
using tr_core::json::Value;

namespace {

using args::bad_arg;
using args::kind_name;

const Value& arg(const Call& call, std::string_view key) { return args::arg(call.name, call.args, key); }

std::string text_arg(const Call& call, std::string_view key) { return args::text_arg(call.name, call.args, key); }

Value json_arg(const Call& call, std::string_view key) { return arg(call, key); }

std::string failure_text(const std::exception& e) { return Error::from(e).chain(); }

// The kinds of page arguments.
enum class Kind { text, optional_text, whole_number, flag, any_json, repeat_word, schedule_settings };

// Only tests the value and throws bad_arg when it does not fit; nothing is converted or stored, so
// the command's body reads the argument again.
void check_arg(const Call& call, std::string_view key, Kind kind) {
  // Kept apart from the required kinds: a missing key, a null, or arguments that are not an object
  // all count as no value here. Only a call without JSON arguments, or a value of another type, is
  // refused.
  if (kind == Kind::optional_text) {
    if (!call.args)
      throw bad_arg(
          call.name, key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key));
    if (!call.args->is_object()) return;
    auto it = call.args->find(key);
    if (it == call.args->end() || it->is_null()) return;
    if (!it->is_string())
      throw bad_arg(call.name, key, fmt::format("invalid type: {}, expected a string", kind_name(*it)));
    return;
  }
  const Value& v = arg(call, key);
  switch (kind) {
    case Kind::text:
      if (!v.is_string())
        throw bad_arg(call.name, key, fmt::format("invalid type: {}, expected a string", kind_name(v)));
      return;
    case Kind::whole_number:
      // The JSON library marks non-negative integers as unsigned. So 4294967295 passes, -1 and
      // 4294967296 fall to the integer message below, and 1.5 to the type message.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 4294967295u) return;
      if (v.is_number_integer())
        throw bad_arg(call.name, key, fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
      throw bad_arg(call.name, key, fmt::format("invalid type: {}, expected u32", kind_name(v)));
    case Kind::flag:
      if (!v.is_boolean())
        throw bad_arg(call.name, key, fmt::format("invalid type: {}, expected a boolean", kind_name(v)));
      return;
    case Kind::repeat_word:
      // A wrong word and a wrong type get different messages: "hourly" is an unknown variant, 5 an
      // invalid type. The match is exact, so "Daily" is refused.
      if (v.is_string()) {
        const auto& w = v.get_ref<const std::string&>();
        if (w == "once" || w == "daily" || w == "weekdays") return;
        throw bad_arg(call.name, key,
                      fmt::format("unknown variant `{}`, expected one of `once`, `daily`, `weekdays`", w));
      }
      throw bad_arg(call.name, key, fmt::format("invalid type: {}, expected a repeat word", kind_name(v)));
    // The result is dropped: the reader runs for its errors, and their text is passed on as the
    // argument's error.
    case Kind::schedule_settings:
      // The scheduler's own reader, so the short list form reads here as it does there.
      try {
        (void)tr_session::schedule::read_settings(v);
      } catch (const std::exception& e) {
        throw bad_arg(call.name, key, failure_text(e));
      }
      return;
    // For any_json the arg call above was the whole check. optional_text has returned before the
    // switch, and its label completes the list of kinds.
    case Kind::any_json:
    case Kind::optional_text:
      return;
  }
}

// The key is a view, so its text must live as long as the table does; string literals do.
struct ArgSpec {
  std::string_view key;
  Kind kind;
};

// The commands whose arguments are checked here, in the order they are read; those
// without a body answer that they are not part of this build yet.
struct Pending {
  std::string_view name;
  std::vector<ArgSpec> args;
};

// The table is built once, on the first call, and C++ makes that start-up of a local static
// thread-safe. Checking stops at the first argument that fails, so order decides the message:
// schedule_add with numbers for both prompt and cwd reports prompt.
const std::vector<Pending>& pending_commands() {
  static const std::vector<Pending> table = {
      {"schedule_list", {}},
      {"schedule_add",
       {{"prompt", Kind::text},
        {"cwd", Kind::text},
        {"start_at", Kind::optional_text},
        {"idle_minutes", Kind::whole_number},
        {"repeat", Kind::repeat_word},
        {"time_of_day", Kind::optional_text}}},
      {"schedule_cancel", {{"id", Kind::text}}},
      {"schedule_settings", {}},
      {"schedule_settings_save", {{"settings", Kind::schedule_settings}}},
      {"setup_status", {{"claudePath", Kind::optional_text}}},
      {"setup_install_claude", {}},
      {"setup_link_tr", {}},
      {"microbrowser_browse", {{"args", Kind::any_json}}},
      {"microbrowser_replay", {}},
      {"microbrowser_popout", {}},
      {"microbrowser_dock", {}},
  };
  return table;
}

// Whether the arguments hold a text under the key that is not blank.
bool has_text(const Value& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_string() && !tr_core::text::trim_unicode(it->get<std::string>()).empty();
}

}  // namespace

// login_ and schedules_ read the members home_ and sessions_, because the parameters have been
// moved from by then. Members are initialised in the order of their declaration, so these two must
// stay declared after the ones they read. With a manager its login is shared; without one a login
// is made from the home's environment.
Commands::Commands(AppState& state, tr_core::Home home, const Context& context, tr_core::runtime::Runtime& runtime,
                   shell_commands::Hooks hooks, std::optional<tr_session::Manager> sessions)
    : state_(state),
      home_(std::move(home)),
      context_(context),
      runtime_(runtime),
      hooks_(std::move(hooks)),
      sessions_(std::move(sessions)),
      login_(sessions_ ? sessions_->login()
                       : std::make_shared<const tr_session::spawn::Login>(home_.environment(), home_.user.home)),
      schedules_(std::make_shared<tr_session::schedule::Store>(home_.dir, home_.user.home)) {}

// A command's work blocks (it runs programs, reads files, waits for the browser or
// the model), so one slow call must not hold up the others behind a few workers.
void Commands::post(std::function<void()> work) { runtime_.spawn_blocking(std::move(work)); }

// The groups get the call and the reply by reference. A group may move from them only when it
// returns true, since the next group, and the final reply here, use them again.
void Commands::invoke(Call call, Reply reply) {
  if (host_command(call, reply)) return;
  if (memory_command(call, reply)) return;
  if (shell_command(call, reply)) return;
  reply(false, fmt::format("Command {} not found", call.name));
}

bool Commands::host_command(Call& call, Reply& reply) {
  if (call.name == "api") {
    // The call and the reply move into the posted work, which runs after this function has
    // returned.
    post([this, call = std::move(call), reply = std::move(reply)] { api(call, reply); });
    return true;
  }
  if (call.name == "telemetry_panel") {
    try {
      std::string name = text_arg(call, "panel");
      // An unknown panel name is no error: nothing is recorded and the reply is still a success.
      if (auto panel = tr_core::telemetry::panel(name))
        tr_core::telemetry::record(home_, tr_core::telemetry::Event::panel_viewed(*panel));
      reply(true, nullptr);
    } catch (const std::exception& e) {
      reply(false, failure_text(e));
    }
    return true;
  }
  if (call.name == "privacy" || call.name == "privacy_set") {
    try {
      const auto& usage = context_.telemetry;
      if (call.name == "privacy_set") {
        const bool on = args::flag_arg(call.name, call.args, "usage_counts");
        // Saved before the running state changes, so if saving throws, counting stays as it was.
        tr_core::config::set_telemetry_enabled(home_, on);
        // Counting needs the user's yes, an endpoint and do-not-track off. With no endpoint,
        // privacy_set with true saves the choice but counting is set to off.
        tr_core::telemetry::set_counting(on && usage.endpoint && !usage.do_not_track);
      }
      // Both commands give this answer, so after a change the page gets the state in force and not
      // an echo of what it sent.
      reply(true, Value{{"usage_counts", tr_core::telemetry::counting()},
                        {"service", usage.endpoint ? Value(*usage.endpoint) : Value(nullptr)},
                        {"do_not_track", usage.do_not_track},
                        {"updates", context_.updater.has_value()}});
    } catch (const std::exception& e) {
      reply(false, failure_text(e));
    }
    return true;
  }
  if (call.name == "session") {
    post([this, call = std::move(call), reply = std::move(reply)] { session(call, reply); });
    return true;
  }
  if (call.name == "team") {
    post([this, call = std::move(call), reply = std::move(reply)] {
      // The arguments are read inside this try as well: an exception on the worker thread has no
      // caller that could answer the page.
      try {
        std::string name = text_arg(call, "name");
        Value args = json_arg(call, "args");
        reply(true, tr_library::api::dispatch(home_, name, args));
      } catch (const std::exception& e) {
        reply(false, failure_text(e));
      }
    });
    return true;
  }
  for (const auto& command : pending_commands()) {
    if (call.name != command.name) continue;
    try {
      // Runs on the calling thread, so a bad argument is answered at once and no work is posted
      // for it.
      for (const auto& a : command.args) check_arg(call, a.key, a.kind);
    } catch (const std::exception& e) {
      reply(false, failure_text(e));
      return true;
    }
    // microbrowser_command returns false not only for other names but also when there is no
    // browser host or a hook it needs is unset; the call then gets this answer.
    if (!schedule_setup_command(call, reply) && !microbrowser_command(call, reply))
      reply(false, fmt::format("the {} command is not part of this build yet", call.name));
    return true;
  }
  return false;
}

// The shared browser's commands: an action waits for the browser's slot on a
// worker thread; the window commands and the replay answer at once.
bool Commands::microbrowser_command(Call& call, Reply& reply) {
  if (!state_.browser) return false;
  if (call.name == "microbrowser_browse") {
    // json_arg runs while the captures are made, on the calling thread and outside the try.
    // host_command has by then read the same key through check_arg, so a missing key has already
    // been answered.
    post([host = state_.browser, action = json_arg(call, "args"), reply = std::move(reply)] {
      try {
        reply(true, microbrowser::browse(*host, action));
      } catch (const std::exception& e) {
        reply(false, failure_text(e));
      }
    });
    return true;
  }
  if (call.name == "microbrowser_replay") {
    reply(true, Value{{"events", state_.browser->feed->replay()}});
    return true;
  }
  if (call.name == "microbrowser_popout") {
    if (!hooks_.popout) return false;
    try {
      hooks_.popout();
      reply(true, nullptr);
    } catch (const std::exception& e) {
      reply(false, failure_text(e));
    }
    return true;
  }
  if (call.name == "microbrowser_dock") {
    // All three hooks are tested before the first is called, so docking does not stop half way
    // with the floating window closed and the main one not shown.
    if (!hooks_.close_floating || !hooks_.emit || !hooks_.show_main) return false;
    hooks_.close_floating();
    hooks_.emit("microbrowser-dock", nullptr);
    hooks_.show_main();
    reply(true, nullptr);
    return true;
  }
  return false;
}

// The memory page's commands: each on a worker thread, answered once.
bool Commands::memory_command(Call& call, Reply& reply) {
  using Sessions = std::optional<tr_session::Manager>;
  using Body = Value (*)(const tr_core::Home&, Sessions&, const Call&);
  // The bodies capture nothing, which lets them convert to plain function pointers; what they need
  // of the object is passed in. The table can therefore be static and shared by all calls.
  static const std::pair<std::string_view, Body> table[] = {
      {"memory_settings", [](const tr_core::Home& home, Sessions&, const Call&) { return memory::settings_now(home); }},
      {"memory_set",
       [](const tr_core::Home& home, Sessions&, const Call& call) {
         std::string name = text_arg(call, "name");
         std::string value = text_arg(call, "value");
         return memory::memory_save(home, name, value);
       }},
      {"agent_features", [](const tr_core::Home& home, Sessions&, const Call&) { return memory::features_json(home); }},
      {"agent_set_feature",
       [](const tr_core::Home& home, Sessions& sessions, const Call& call) {
         std::string name = text_arg(call, "name");
         bool on = args::flag_arg(call.name, call.args, "on");
         // The manager is handed on only when one is open; without it the switch is set through
         // the home alone.
         if (!sessions) return memory::agent_set_feature(home, name, on);
         tr_session::Manager manager = *sessions;
         return memory::agent_set_feature(home, manager, name, on);
       }},
      {"usage", [](const tr_core::Home& home, Sessions&, const Call&) { return memory::usage_now(home); }},
      {"knowledge", [](const tr_core::Home& home, Sessions&, const Call&) { return memory::knowledge_now(home); }},
  };
  for (const auto& [name, body] : table) {
    if (call.name != name) continue;
    // body = body stores a copy of the function pointer. call and reply are moved from here, so
    // the loop must not go on after this, and the function returns at once.
    post([this, body = body, call = std::move(call), reply = std::move(reply)] {
      try {
        Value value = body(home_, sessions_, call);
        reply(true, value);
      } catch (const std::exception& e) {
        reply(false, failure_text(e));
      }
    });
    return true;
  }
  return false;
}

// The shell's own commands: checked against the permission tables by the
// calling window, then run.
bool Commands::shell_command(const Call& call, const Reply& reply) {
  // A name outside the shell's tables is left to invoke, which answers that it was not found.
  if (!permissions::shell_command(call.name)) return false;
  // A refusal counts as handled: the reply carries its text and the command does not run.
  if (auto refused = permissions::check(call.name, call.caller)) {
    reply(false, *refused);
    return true;
  }
  // Takes the call and reply as parameters, so the same body serves both the posted and the direct
  // path.
  auto body = [this](const Call& call, const Reply& reply) {
    try {
      Value value = shell_commands::run(context_, hooks_, call.name, call.args, call.caller);
      reply(true, value);
    } catch (const std::exception& e) {
      reply(false, failure_text(e));
    }
  };
  // These wait on files, the network or the session bus: not on the thread the page's calls arrive on.
  if (call.name == "plugin:opener|reveal_item_in_dir" || call.name == "plugin:image|from_path" ||
      call.name == "plugin:image|from_bytes" || call.name.rfind("plugin:updater|", 0) == 0) {
    // call and reply are references to the caller's objects, which may be gone when the work runs,
    // so the lambda captures copies.
    post([body, call, reply] { body(call, reply); });
    return true;
  }
  // The other commands finish on the calling thread, before invoke returns.
  body(call, reply);
  return true;
}

// One session command on a worker thread, with a copy of the manager handle.
void Commands::session(const Call& call, const Reply& reply) {
  try {
    std::string name = text_arg(call, "name");
    Value args = json_arg(call, "args");
    // Thrown into the catch below, so the page sees an ordinary failed reply. The arguments are
    // read first, so a malformed call reports its argument even when no manager is open.
    if (!sessions_) throw Error("the session manager is not open");
    tr_session::Manager manager = *sessions_;
    // Agent tabs may want the memory graph: start it (on its own thread) before the tab.
    if (name == "create_agent" ||
        (name == "create_engine" && args.is_object() && args.value("engine", Value()) == "antigravity"))
      memory::ensure_stack(home_);
    Value value = tr_session::api::dispatch(manager, name, args);
    reply(true, value);
  } catch (const std::exception& e) {
    reply(false, failure_text(e));
  }
}

void Commands::api(const Call& call, const Reply& reply) {
  std::string name;
  Value args;
  // Only the reading of the arguments sits in this try; name and args are declared outside it
  // because both paths below need them.
  try {
    name = text_arg(call, "name");
    args = json_arg(call, "args");
  } catch (const std::exception& e) {
    reply(false, failure_text(e));
    return;
  }
  // Names without a route belong to the action API, which answers through the callback and not by
  // a return value. args is moved there, so this path must return.
  if (tr_cli::routes::find(name) == nullptr) {
    run_action(state_, home_, name, std::move(args), [reply](bool ok, const Value& value) { reply(ok, value); });
    return;
  }
  // A pairing code's QR links to the phone web app when its address is set and the caller named none.
  if (name == "sync_invite" && sessions_ && !has_text(args, "web")) {
    // Without an address the arguments go on as they came. A blank "web" such as "  " counts as
    // not named and is replaced.
    if (auto web = sessions_->settings().phone_web_url) {
      // A key cannot be set on an array or a text, the JSON library throws there, so other kinds
      // of arguments give way to an empty object.
      if (!args.is_object()) args = Value::object();
      args["web"] = *web;
    }
  }
  // Invites, joins and syncs wait on the network for minutes: this runs on a blocking thread of the runtime. A
  // team action's arguments and answer may hold invite links and recovery keys, and are never logged.
  const tr_cli::routes::Services services{
      .home = home_, .teams = state_.teams, .team_network = state_.team_network->get(), .sync = state_.sync->get()};
  try {
    // The dereference rests on the find test above, which has already sent names without a route
    // to run_action.
    reply(true, *tr_cli::routes::dispatch(services, name, args));
  } catch (const std::exception& e) {
    reply(false, failure_text(e));
  }
}

}  // namespace tr_desktop_lib
