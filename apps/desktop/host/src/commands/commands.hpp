#pragma once
// The host command table: a page call names a command and carries a JSON
// object of named arguments (or raw bytes); every call is answered exactly
// once, with the command's JSON value or a failure text.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async_lock.hpp"
#include "commands/state.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/base/runtime.hpp"
#include "tr_core/home.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_session/platform/spawn.hpp"
#include "tr_session/schedule/schedule.hpp"
#include "window/context.hpp"
#include "window/permissions.hpp"
#include "window/shell_commands.hpp"

namespace tr_desktop_lib {

struct Call {
  std::string name;
  std::optional<tr_core::json::Value> args;  // nothing: the body was raw bytes
  permissions::Caller caller;                // the calling window; shell commands are checked against it
};

// ok and the value, or not ok and the failure text as a JSON string. Objects keep the order
// their keys were given in.
using Reply = std::function<void(bool ok, tr_core::json::Ordered value)>;

class Commands {
 public:
  // `session` runs the session command interface on `sessions`; without a
  // manager it answers that sessions are not open.
  Commands(AppState& state, tr_core::Home home, const Context& context, tr_core::runtime::Runtime& runtime,
           shell_commands::Hooks hooks = {}, std::optional<tr_session::Manager> sessions = std::nullopt);

  // Answers unknown names with "Command {} not found". A shell command
  // ("plugin:...") runs only when the permission tables grant it to the caller.
  void invoke(Call call, Reply reply);

  // "schedules.json" of the home folder, shared with the scheduler's thread.
  const std::shared_ptr<tr_session::schedule::Store>& schedules() const { return schedules_; }

 private:
  bool host_command(Call& call, Reply& reply);
  bool memory_command(Call& call, Reply& reply);
  bool shell_command(const Call& call, const Reply& reply);
  // The schedule and set-up commands, their arguments already checked.
  bool schedule_setup_command(Call& call, Reply& reply);
  bool microbrowser_command(Call& call, Reply& reply);
  void post(std::function<void()> work);
  void api(const Call& call, const Reply& reply);
  void session(const Call& call, const Reply& reply);

  AppState& state_;
  tr_core::Home home_;
  const Context& context_;
  tr_core::runtime::Runtime& runtime_;
  shell_commands::Hooks hooks_;
  std::optional<tr_session::Manager> sessions_;
  std::shared_ptr<const tr_session::spawn::Login> login_;  // the manager's, else one of its own
  std::shared_ptr<tr_session::schedule::Store> schedules_;
};

}  // namespace tr_desktop_lib
