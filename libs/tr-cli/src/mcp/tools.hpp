#pragma once
// The tool bodies of the MCP server and the lookup by tool name.
#include <string_view>

#include "tr_cli/mcp.hpp"
#include "tr_core/base/json.hpp"

namespace tr_cli::mcp {

using ToolBody = Json (*)(McpServer& server, const Json& args);

// The body of the tool with exactly this name, or nullptr.
const ToolBody* find_body(std::string_view name);

// Goals and tasks.
Json create_goal(McpServer& server, const Json& args);
Json plan_goal(McpServer& server, const Json& args);
Json list_goals(McpServer& server, const Json& args);
Json get_next_task(McpServer& server, const Json& args);
Json get_task(McpServer& server, const Json& args);
Json set_task_status(McpServer& server, const Json& args);
Json complete_task(McpServer& server, const Json& args);

// Patterns and web tests.
Json add_pattern(McpServer& server, const Json& args);
Json search_patterns(McpServer& server, const Json& args);
Json run_web_test(McpServer& server, const Json& args);

// Tools whose subsystem this build does not have yet: they fail saying so.
Json not_built(std::string_view tool);

}  // namespace tr_cli::mcp
