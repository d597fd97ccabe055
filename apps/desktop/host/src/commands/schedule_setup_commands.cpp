// The host commands of the schedule dialog and of the set-up card; each body runs on a
// worker thread and is answered once.
#include <functional>
#include <utility>

#include "base/args.hpp"
#include "commands/commands.hpp"
#include "setup/setup.hpp"
#include "tr_core/base/error.hpp"

namespace tr_desktop_lib {

using tr_core::json::Ordered;
namespace schedule = tr_session::schedule;

namespace {

schedule::Repeat repeat_of(const std::string& word) {
  if (word == "daily") return schedule::Repeat::daily;
  if (word == "weekdays") return schedule::Repeat::weekdays;
  return schedule::Repeat::once;
}

}  // namespace

bool Commands::schedule_setup_command(Call& call, Reply& reply) {
  using Body = std::function<Ordered(const Call&)>;
  const auto close_session = [sessions = sessions_](const std::string& id) {
    if (sessions) tr_session::Manager(*sessions).close(id);
  };
  const std::shared_ptr<schedule::Store> store = schedules_;
  Body body;
  if (call.name == "schedule_list") {
    body = [store](const Call&) { return schedule::to_json(store->list()); };
  } else if (call.name == "schedule_add") {
    body = [store](const Call& c) {
      schedule::AddRequest r;
      r.prompt = args::text_arg(c.name, c.args, "prompt");
      r.cwd = args::text_arg(c.name, c.args, "cwd");
      r.start_at = args::optional_text_arg(c.name, c.args, "start_at");
      r.idle_minutes = args::arg(c.name, c.args, "idle_minutes").get<std::uint32_t>();
      r.repeat = repeat_of(args::text_arg(c.name, c.args, "repeat"));
      r.time_of_day = args::optional_text_arg(c.name, c.args, "time_of_day");
      return schedule::to_json(store->add(r));
    };
  } else if (call.name == "schedule_cancel") {
    body = [store, close_session](const Call& c) {
      return schedule::to_json(store->cancel(args::text_arg(c.name, c.args, "id"), close_session));
    };
  } else if (call.name == "schedule_settings") {
    body = [store](const Call&) { return schedule::to_json(store->settings()); };
  } else if (call.name == "schedule_settings_save") {
    body = [store](const Call& c) {
      const schedule::Settings s = schedule::read_settings(args::arg(c.name, c.args, "settings"));
      return schedule::to_json(store->save_settings(s));
    };
  } else if (call.name == "setup_status") {
    body = [home = home_, login = login_](const Call& c) {
      return setup::status(setup::Facts::current(home, *login), args::optional_text_arg(c.name, c.args, "claudePath"));
    };
  } else if (call.name == "setup_install_claude") {
    body = [home = home_, login = login_](const Call&) {
      return Ordered(setup::install_claude(setup::Facts::current(home, *login)));
    };
  } else if (call.name == "setup_link_tr") {
    body = [home = home_, login = login_](const Call&) {
      return setup::link_command(setup::Facts::current(home, *login));
    };
  } else {
    return false;
  }
  post([body = std::move(body), call = std::move(call), reply = std::move(reply)] {
    try {
      reply(true, body(call));
    } catch (const std::exception& e) {
      reply(false, tr_core::Error::from(e).chain());
    }
  });
  return true;
}

}  // namespace tr_desktop_lib
