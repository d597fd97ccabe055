#include "tr_cli/usage.hpp"

#include "args/builder.hpp"

namespace tr_cli {

build::Cmd<usage::UsageArgs> usage_command() {
  using U = usage::UsageArgs;
  return build::Cmd<U>("usage", "Where your Claude Code tokens go: billed totals and the sources filling the context")
      .opt("project", &U::project,
           {.help = "Project directory whose sessions to read (default: the current directory)", .conflicts = "all"})
      .opt("all", &U::all, {.help = "Read the sessions of every project"})
      .opt("session", &U::session, {.help = "Only this session (an id or the start of one)"})
      .opt("days", &U::days, {.help = "Only sessions active in the last N days"})
      .opt("top", &U::top, {.short_name = 'n', .help = "How many sources and items to list", .def = "15"})
      .opt("json", &U::json);
}

}  // namespace tr_cli
