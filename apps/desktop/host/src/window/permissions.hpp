#pragma once
// Which windows may call which of the shell's own commands ("plugin:..."):
// the resolved permission tables, fixed when the program is built, and the
// check the host makes on every such call. The program's own host commands are
// not governed by them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_desktop_lib::permissions {

// Who makes a page call: the calling window's label and whether its page is one
// of the application's own (local) pages.
struct Caller {
  std::string label = "main";
  bool local = true;
};

struct Grant {
  bool local_only = true;
  std::vector<std::string_view> windows;  // glob patterns of window labels
};

// Command key ("plugin:<service>|<command>") to its grants.
const std::map<std::string_view, std::vector<Grant>>& allowed_commands();

// The allowed values of a service's global scope: {"url": pattern} objects for "opener".
struct Scope {
  std::vector<std::map<std::string_view, std::string_view>> allow;
  std::vector<std::map<std::string_view, std::string_view>> deny;
};
const std::map<std::string_view, Scope>& global_scopes();

// True for a "plugin:" command name.
bool shell_command(std::string_view name);

// Nothing when some grant of the key matches the caller; otherwise the
// rejection text "{key} not allowed on window \"{label}\"" (with " from a remote
// page" when the page is not local).
std::optional<std::string> check(std::string_view key, const Caller& caller);

// True when the URL matches one of the "opener" scope's allowed patterns and
// none of its denied ones.
bool url_allowed(std::string_view url);

}  // namespace tr_desktop_lib::permissions
