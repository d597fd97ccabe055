#pragma once
// The Agent Client Protocol, client side: the connection to one agent child (JSON-RPC 2.0,
// one message per line on its standard input and output), and the pure builders that turn
// the agent's updates and requests into chat items and answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_session/agents/chat.hpp"
#include "tr_session/platform/proc.hpp"

namespace tr_session::acp {

// An MCP server offered to agents.
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// The "mcpServers" entries of "session/new" and "session/load": one object per server,
// each with the environment entry "TR_AGENT_ENGINE" set to the engine id.
nlohmann::json mcp_servers_json(const std::vector<McpServer>& servers, std::string_view engine);

struct Notification {
  std::string method;
  nlohmann::json params;
};
struct Request {
  nlohmann::json id;  // exactly as the agent sent it; never null
  std::string method;
  nlohmann::json params;
};
struct Exited {
  std::optional<std::int32_t> code;
  std::string stderr_text;  // the error-output tail, trimmed
};
using Incoming = std::variant<Notification, Request, Exited>;

class Conn;
// Called on the connection's output reader thread, one message at a time.
using Handler = std::function<void(const std::shared_ptr<Conn>&, Incoming)>;

// A reply: the "result" (null when absent) or an error text.
struct Reply {
  std::optional<nlohmann::json> result;
  std::string error;  // when result is none
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Starts the agent (argv[0] found through `path`) in the folder with PATH set to `path`
  // and the CLAUDE variables removed, and its two reader threads. Fails with
  // "the agent has no command" or "running {}".
  static std::shared_ptr<Conn> spawn(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                                     const std::string& path, Handler handler);

  // Takes an id, registers its reply channel and writes the request. A request sent after
  // the connection ended fails at once with "the agent exited".
  std::future<Reply> send_request(std::string_view method, nlohmann::json params);
  // Waits at most `limit`: the result, or "{method}: no answer from the agent",
  // "{method}: {error}".
  nlohmann::json request(std::string_view method, nlohmann::json params, std::chrono::milliseconds limit);
  // The callback runs once, on a thread of its own, with the reply.
  void request_then(std::string_view method, nlohmann::json params, std::function<void(Reply)> callback);
  void notify(std::string_view method, nlohmann::json params);
  void respond(const nlohmann::json& id, nlohmann::json result);
  void respond_error(const nlohmann::json& id, std::int64_t code, std::string_view message);
  // Kills the agent's process group; never fails.
  void kill() noexcept;
  // Whether the output has ended (Exited was delivered or is being delivered).
  bool ended() const;

  // One parsed output message: a reply completes its request; a request or notification
  // goes to the handler.
  void dispatch(const nlohmann::json& message);

  struct Private;  // construction goes through spawn()
  explicit Conn(std::unique_ptr<Private> p);
  ~Conn();

 private:
  std::unique_ptr<Private> p_;
};

// {"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":false},
//  "clientInfo":{"name":"tallowreach","version":<tr_core::kVersion>},"protocolVersion":1}
nlohmann::json initialize_params();

// One change of a "session/update".
struct ItemChange {
  chat::ChatItem item;
};
struct AgentText {
  std::string text;
};
struct UserText {
  std::string text;
};
using Change = std::variant<ItemChange, AgentText, UserText>;

std::optional<std::string> call_id(const nlohmann::json& params);
std::optional<chat::ToolUse> first_update(const nlohmann::json& params);
// Updates a tool_use item in place from the update; whether it changed.
bool fill_call(chat::ChatItem& item, const nlohmann::json& params);
std::vector<Change> update_items(const nlohmann::json& params);
std::vector<std::string> plan_lines(const nlohmann::json& entries);
chat::Permission permission_item(const nlohmann::json& id, const nlohmann::json& params,
                                 const std::optional<nlohmann::json>& known_input);
nlohmann::json permission_outcome(std::optional<chat::Decision> decision, const std::vector<nlohmann::json>& options);

// Building blocks.
chat::ToolUse call_item(const nlohmann::json& update);
std::optional<chat::ToolResult> call_result(const nlohmann::json& update);
std::optional<std::string> content_line(const nlohmann::json& content);
std::optional<std::string> block_text(const nlohmann::json& block);
std::optional<std::string> plan_line(const nlohmann::json& entry);
std::optional<std::string> kind_of(const std::optional<std::string>& name);

// The largest file "fs/read_text_file" reads.
inline constexpr std::uintmax_t kReadLimit = 16 * 1024 * 1024;

// "fs/read_text_file": {"content": text}. The path must lie inside the session's folder
// (links resolved), must not name a secret file, and the file must be at most kReadLimit
// bytes; otherwise "reading {path}" with the reason. Also "no path".
nlohmann::json read_text_file(const nlohmann::json& params, const std::filesystem::path& folder);
// "fs/write_text_file": writes atomically, creating missing folders; the written path.
// Fails with "no path", "no content", the folder error or "writing {path}".
std::string write_text_file(const nlohmann::json& params);

}  // namespace tr_session::acp
