// The library tools: the tool's name is the library command, its arguments are passed on unchanged.
#include "mcp/tools.hpp"
#include "tr_library/api.hpp"

namespace tr_cli::mcp {

Json library_search(McpServer& server, const Json& args) {
  return tr_library::api::dispatch(server.home(), "library_search", args);
}

Json library_read(McpServer& server, const Json& args) {
  return tr_library::api::dispatch(server.home(), "library_read", args);
}

Json library_list(McpServer& server, const Json& args) {
  return tr_library::api::dispatch(server.home(), "library_list", args);
}

}  // namespace tr_cli::mcp
