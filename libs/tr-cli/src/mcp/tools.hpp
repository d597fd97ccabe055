#pragma once
// The tool bodies of the MCP server and the lookup by tool name.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp.hpp"
#include "tr_cli/memory.hpp"
#include "tr_core/base/json.hpp"
#include "tr_memory/ledger/episode.hpp"

namespace tr_cli::mcp {

using ToolBody = Json (*)(McpServer& server, const Json& args);

// The member `key` of the arguments, or nullptr when they hold none (or are no object).
inline const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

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

// The memory tools, and the operations they run with the memory of `home`.
Json record_learning(const tr_core::Home& home, std::optional<memory::SpaceArg> space, tr_memory::Kind kind,
                     std::optional<std::string> project, const std::optional<std::string>& team, std::string_view text,
                     tr_memory::Reason reason, const std::vector<std::string>& supersedes);
Json search_memory(const tr_core::Home& home, std::string_view query, std::optional<tr_memory::Space> space,
                   std::size_t limit, bool entities);
Json prior_work(const tr_core::Home& home, std::string_view query, std::size_t limit);
Json memory_record(McpServer& server, const Json& args);
Json memory_search(McpServer& server, const Json& args);
Json prior_work(McpServer& server, const Json& args);

// The team library, through its command interface.
Json library_search(McpServer& server, const Json& args);
Json library_read(McpServer& server, const Json& args);
Json library_list(McpServer& server, const Json& args);

// A Chrome tab on any computer through the Browser Link extension.
Json remote_browser(McpServer& server, const Json& args);

// The notification tool: the message and the optional title of the arguments.
Json notify_user(McpServer& server, const Json& args);

}  // namespace tr_cli::mcp
