// The command runner.
#include <fmt/format.h>

#include <iostream>
#include <variant>

#include "commands.hpp"
#include "commands/bodies.hpp"
#include "mcp.hpp"
#include "serve.hpp"
#include "team/node.hpp"
#include "tr_cli/agent.hpp"
#include "tr_cli/cli.hpp"
#include "tr_cli/library.hpp"
#include "tr_cli/memory.hpp"
#include "tr_cli/skills.hpp"
#include "tr_cli/team.hpp"
#include "tr_cli/usage.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/model.hpp"
#include "tr_library/blobs.hpp"

namespace tr_cli {

namespace {

namespace model = tr_core::model;

// One call for each command.
struct Runner {
  // References only, so what they refer to has to outlive the Runner; run() makes one for a single
  // std::visit.
  const Cli& cli;
  const PageFiles& page;
  const std::filesystem::path& program;

  // There is no catch-all overload, so a command added to the variant without a call here fails to
  // compile.
  void operator()(const Command::Add& c) const { cmd_add(c); }
  void operator()(const Command::Plan& c) const { cmd_plan(c); }
  void operator()(const Command::Next& c) const { cmd_next(c); }
  void operator()(const Command::Done& c) const { cmd_done(c); }
  void operator()(const Command::Start& c) const { set_status(c.id, model::TaskStatus::in_progress); }
  void operator()(const Command::Block& c) const { set_status(c.id, model::TaskStatus::blocked); }
  void operator()(const Command::Unblock& c) const { set_status(c.id, model::TaskStatus::todo); }
  void operator()(const Command::Cancel& c) const { set_status(c.id, model::TaskStatus::cancelled); }
  void operator()(const Command::List& c) const { cmd_list(c); }
  void operator()(const Command::Show& c) const { cmd_show(c); }
  void operator()(const Command::Auth& c) const { cmd_auth(c); }
  void operator()(const Command::Llm&) const { cmd_llm(); }
  void operator()(const Command::Mcp&) const { mcp::serve(home()); }
  void operator()(const Command::Serve& c) const {
    // The port, the folder and the sync switch come from the command line, the page files from the
    // caller of run().
    serve::run(home(),
               serve::ServeOptions{.port = c.port, .static_dir = c.static_dir, .page = page, .no_sync = c.no_sync});
  }
  void operator()(const Command::Sync& c) const { cmd_sync(c); }
  void operator()(const Command::Feedback& c) const { cmd_feedback(c); }
  void operator()(const Command::Learn& c) const { cmd_learn(c); }
  void operator()(const Command::Patterns& c) const { patterns(c.action); }
  void operator()(const Command::Reflect&) const { cmd_reflect(); }
  void operator()(const Command::Episodes& c) const { cmd_episodes(c); }
  void operator()(const Command::Agent& c) const { agent::run(c.action); }
  void operator()(const Command::Skills& c) const { skills::run(c.action); }
  void operator()(const Command::Memory& c) const { memory::run_blocking(c.action); }
  void operator()(const Command::Usage& c) const { usage::run(c); }
  void operator()(const Command::Library& c) const { team::library_blocking(c.action); }
  void operator()(const Command::Team& c) const { teams::run(c.action); }
  void operator()(const Command::Test& c) const { cmd_test(c); }
  void operator()(const Command::Runs& c) const { cmd_runs(c); }
  void operator()(const Command::Relay& c) const { cmd_relay(c); }
  // The one command that needs the program's path, because that path is registered with Chrome.
  void operator()(const Command::BrowserLink& c) const { cmd_browser_link(c, program); }
  void operator()(const Command::Notify& c) const {
    (void)mcp::notify_user(home(), c.title, c.message);
    std::cout << "Sent.\n";
  }
};

}  // namespace

void run(const Cli& cli, const tr_core::Environment& env, const PageFiles& page, const std::filesystem::path& program) {
  // Comes first because home() and environment() throw while no scope is open, and the fetcher and
  // the commands use them.
  RunScope scope(env);
  // The library asks teammates for a file its cache lacks; the first fetcher a process offers stays.
  tr_library::set_fetcher([](std::string_view sha256) { return teams::fetch_blocking(home(), sha256); });
  // The node of the command's fetches ends with the command.
  struct EndFetches {
    // As a destructor this also runs when the command throws. The object is declared after the
    // RunScope and so destroyed before it, which means home() still works while the fetches are
    // ended.
    ~EndFetches() { teams::end_command_fetches(); }
  } end_fetches;
  std::visit(Runner{cli, page, program}, cli.command.value);
}

}  // namespace tr_cli
