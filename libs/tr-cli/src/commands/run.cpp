// The command runner.
#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "commands/bodies.hpp"
#include "tr_cli/agent.hpp"
#include "tr_cli/cli.hpp"
#include "tr_cli/commands.hpp"
#include "tr_cli/mcp.hpp"
#include "tr_cli/serve.hpp"
#include "tr_cli/skills.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/model.hpp"

namespace tr_cli {

namespace {

namespace model = tr_core::model;

[[noreturn]] void not_built(const Cli& cli) {
  throw tr_core::Error(fmt::format("`tr {}` is not part of this build yet", cli.command.name()));
}

}  // namespace

void run(const Cli& cli) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Add>) {
          cmd_add(c);
        } else if constexpr (std::is_same_v<T, Command::Plan>) {
          cmd_plan(c);
        } else if constexpr (std::is_same_v<T, Command::Next>) {
          cmd_next(c);
        } else if constexpr (std::is_same_v<T, Command::Done>) {
          cmd_done(c);
        } else if constexpr (std::is_same_v<T, Command::Start>) {
          set_status(c.id, model::TaskStatus::in_progress);
        } else if constexpr (std::is_same_v<T, Command::Block>) {
          set_status(c.id, model::TaskStatus::blocked);
        } else if constexpr (std::is_same_v<T, Command::Unblock>) {
          set_status(c.id, model::TaskStatus::todo);
        } else if constexpr (std::is_same_v<T, Command::Cancel>) {
          set_status(c.id, model::TaskStatus::cancelled);
        } else if constexpr (std::is_same_v<T, Command::List>) {
          cmd_list(c);
        } else if constexpr (std::is_same_v<T, Command::Show>) {
          cmd_show(c);
        } else if constexpr (std::is_same_v<T, Command::Auth>) {
          cmd_auth(c);
        } else if constexpr (std::is_same_v<T, Command::Llm>) {
          cmd_llm();
        } else if constexpr (std::is_same_v<T, Command::Mcp>) {
          mcp::serve();
        } else if constexpr (std::is_same_v<T, Command::Serve>) {
          serve::run(serve::ServeOptions{.port = c.port, .static_dir = c.static_dir, .no_sync = c.no_sync});
        } else if constexpr (std::is_same_v<T, Command::Feedback>) {
          cmd_feedback(c);
        } else if constexpr (std::is_same_v<T, Command::Learn>) {
          cmd_learn(c);
        } else if constexpr (std::is_same_v<T, Command::Patterns>) {
          patterns(c.action);
        } else if constexpr (std::is_same_v<T, Command::Reflect>) {
          cmd_reflect();
        } else if constexpr (std::is_same_v<T, Command::Episodes>) {
          cmd_episodes(c);
        } else if constexpr (std::is_same_v<T, Command::Agent>) {
          agent::run(c.action);
        } else if constexpr (std::is_same_v<T, Command::Skills>) {
          skills::run(c.action);
        } else {
          not_built(cli);
        }
      },
      cli.command.value);
}

}  // namespace tr_cli
