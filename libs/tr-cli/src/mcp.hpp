#pragma once
// The MCP server of `tr mcp`: JSON-RPC 2.0 over standard input and output, one
// message per line, serving the agent tools (goals, tasks, patterns, web tests,
// memory, library, remote browser, notifications).
//
// Replies and tool results are value trees (tr_core::json::Value), so every
// object is written with its keys in ascending byte order.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tr_core/context.hpp"
#include "tr_core/fwd.hpp"
#include "tr_core/home.hpp"
#include "tr_core/learn/pattern.hpp"
#include "tr_core/version.hpp"

namespace tr_memory::features {
class Features;
}

namespace tr_browser::tab_link {
class ExtLink;
}
namespace tr_web {
class Recording;
}

namespace tr_cli::mcp {

using Json = nlohmann::json;

// The open run of the remote_browser tool: the extension link, the browser it is in and its recording, if any.
struct RemoteRun {
  std::shared_ptr<tr_browser::tab_link::ExtLink> link;
  std::string where;
  std::shared_ptr<tr_web::Recording> recording{};
};

inline constexpr std::string_view kServerName = "tallowreach";
inline constexpr std::string_view kServerVersion = tr_core::kVersion;
// The version answered when the client asks for none of the known ones.
inline constexpr std::string_view kLatestProtocol = "2025-06-18";

// JSON-RPC error codes the server sends.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// A tools/call naming no tool; answered with a JSON-RPC error, not a tool result.
class UnknownTool : public std::runtime_error {
 public:
  explicit UnknownTool(std::string name);
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// The server state of one `tr mcp` process.
class McpServer {
 public:
  // Detects the project context of the current working directory (empty when
  // it cannot be read). `home` gives the memory settings.
  McpServer(tr_core::Home home, tr_core::store::Store store, tr_core::llm::Router router);
  McpServer(tr_core::Home home, tr_core::store::Store store, tr_core::llm::Router router,
            tr_core::context::ProjectContext context);
  McpServer(McpServer&&) noexcept;
  McpServer& operator=(McpServer&&) noexcept;
  ~McpServer();

  // The agent feature switches, read afresh from the memory settings; the
  // defaults when they cannot be read.
  tr_memory::features::Features features() const;

  // The reply to one request, or nothing for a notification (no "id") or a
  // value that is not an object.
  std::optional<Json> handle(const Json& request);

  // Runs one tool. Throws UnknownTool for a name of no tool, and a
  // tr_core::Error (or another std::exception) for every other failure.
  Json call_tool(const std::string& name, const Json& arguments);

  const tr_core::context::ProjectContext& context() const;
  // The home folder, with the memory settings the memory tools load.
  const tr_core::Home& home() const;
  tr_core::store::Store& store();
  const tr_core::llm::Router& router() const;
  // The remote_browser tool's one run; empty while none is open.
  std::optional<RemoteRun>& remote_run();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- The request loop ---------------------------------------------------------

// Answers the requests read from `in`, one line each, writing one reply line
// per answered request to `out` and flushing it. A line that is not JSON (not
// UTF-8, or nested 128 levels deep) gets the parse error and the loop goes on.
// Returns at the end of input; throws tr_core::Error on a read error or a
// failed write.
void serve(McpServer& server, std::istream& in, std::ostream& out);

// The body of `tr mcp`: opens the store of `home`, builds its model router, and serves
// standard input and output until input ends. While it runs, anything else
// written to standard output goes to standard error, so only reply lines reach
// the client.
void serve(const tr_core::Home& home);

// ---- Notifications ------------------------------------------------------------

// Asks the running desktop of `home`, over its live socket, to notify the user about the agent session of
// CLAUDE_CODE_SESSION_ID: {"sent": true}, or an error in the user's words ("notifications work only in sessions
// started in Tallowreach", "Tallowreach isn't running, so it can't show a notification", "Tallowreach didn't answer",
// "not sent: {}"). The answer is awaited 3 seconds at most.
Json notify_user(const tr_core::Home& home, const std::optional<std::string>& title, const std::string& message);

// ---- Envelope and tool results ------------------------------------------------

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
Json error(const Json& id, std::int64_t code, std::string_view message);

// The tool result of a tool's value.
Json tool_result(Json value);
// The error tool result of a failure: the message and its causes joined by ": ".
Json tool_error(std::string_view text);

// ---- Catalogue ----------------------------------------------------------------

// The 18 tools, in list order, built anew on every call.
std::vector<Json> tools();
// One tool object: name, description, inputSchema.
Json tool(std::string_view name, std::string_view description, Json properties,
          const std::vector<std::string>& required);
// {"type": "string", "description": "{kind} id, e.g. k3x9qa"}.
Json id_prop(std::string_view kind);
// The tool with "_meta" {"anthropic/alwaysLoad": false}, except memory_record
// and memory_search, which stay as they are.
Json defer_unless_memory(Json tool);

// ---- Helpers of the tool bodies -----------------------------------------------

// Sets every member of `extra` into `target` when both are objects; otherwise
// changes nothing.
void merge(Json& target, Json extra);

// Argument readers. Failures (tr_core::Error) name the key as a quoted string.
std::optional<std::string> opt_str(const Json& args, std::string_view key);
std::string req_str(const Json& args, std::string_view key);
std::optional<bool> opt_bool(const Json& args, std::string_view key);
// A counted argument: absent gives `fallback`; present it must be a whole
// number of at least 1, lowered to `cap`; otherwise "{key} must be a positive
// integer".
std::uint64_t positive_int(const Json& args, std::string_view key, std::uint64_t fallback, std::uint64_t cap);

// {"backend", "escalations", "from_goal", "model", "tasks"}.
Json plan_json(const tr_core::planner::PlanResult& plan);
// {"change": "added" | "merged" | "matches_rejected", "pattern"}.
Json change_json(const tr_core::learn::AddOutcome& outcome);
// {"episode_id", "patterns", "reflect_error"}.
Json learning_json(const tr_core::learn::Learned& report);

// Up to three learnings from the memory of `home` relevant to a task, failed
// ones first, each as "[{kind}] {text}"; empty when the memory cannot be searched.
std::vector<std::string> task_learnings(const tr_core::Home& home, std::string_view query);

}  // namespace tr_cli::mcp
