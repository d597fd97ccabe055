#pragma once
// Tasks handed to this computer by paired agents on other machines: the task
// protocol on "tallowreach/agent/1", the task file "tasks.json" and what each
// task does with its chat session.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_sync/node.hpp"

namespace tr_remote::agent {

inline constexpr std::string_view kAlpn = "tallowreach/agent/1";
// Tasks of one agent kept in "tasks.json"; older ones are dropped.
inline constexpr std::size_t kTasksPerAgent = 500;
// Characters of a title.
inline constexpr std::size_t kTitleChars = 120;
// Bytes of a task's prompt and context together.
inline constexpr std::size_t kPromptBytes = 262'144;

// One task handed over by an agent; its JSON form keeps this field order.
struct Task {
  std::string id;       // 24 lower-case hexadecimal digits
  std::string owner;    // the agent's peer id
  std::string session;  // the chat session working on it
  std::string title;
  std::string created_at;  // RFC 3339, UTC
  std::uint64_t turn = 0;  // user messages in the session's log before this task's prompt
  std::optional<std::string> continues;
  friend bool operator==(const Task&, const Task&) = default;
};

tr_core::json::Ordered to_json(const Task& task);
// Missing "turn" reads 0, missing "continues" none; unknown keys are passed over.
void decode(const tr_core::json::Node& node, Task& task);

// The time limits, the pairing brake and what an unpaired peer may hold.
struct Limits {
  // Failed "pair" answers within `pair_window`: of one peer (then its connection is closed), of one address (a
  // relayed peer's is the relay) and of all peers together.
  int failed_pairs = 5;
  int failed_pairs_per_address = 20;
  int failed_pairs_in_all = 60;
  std::chrono::milliseconds pair_window{60'000};
  // The connections of unpaired peers served at once, in all and from one address; the time such a peer has to
  // open its stream and to send each request whole, and the size of its requests.
  int unpaired_connections = 16;
  int unpaired_per_address = 8;
  std::chrono::milliseconds unpaired_request{5'000};
  std::uint32_t unpaired_frame = 8192;
  // How long close with force waits for an interrupted turn, and continue for its session to start.
  std::chrono::milliseconds interrupt_wait{10'000};
  std::chrono::milliseconds start_wait{60'000};
  std::chrono::milliseconds poll{200};
};

// The agent task server. Copies share the task file's lock and the pairing brake.
class AgentServer {
 public:
  // Creates "work" in the data folder and trusts it for agents.
  AgentServer(tr_session::Manager manager, tr_sync::Trust trust, std::filesystem::path dir, Limits limits = {});

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path work_dir() const { return dir_ / "work"; }

  // The task file.
  std::vector<Task> load() const;
  // The owner's task with the id, or "no task {}".
  Task task(std::string_view owner, std::string_view id) const;
  // Appends the task, keeping the owner's newest kTasksPerAgent.
  void save_task(std::string_view owner, const Task& task) const;

  // The operations of a paired agent; each blocks.
  tr_core::json::Value submit(std::string_view owner, const tr_core::json::Value& args);
  tr_core::json::Value follow_up(std::string_view owner, const tr_core::json::Value& args);
  tr_core::json::Value close(std::string_view owner, const tr_core::json::Value& args);
  // The status object, read from the session; never fails.
  tr_core::json::Value status(const Task& task) const;
  // The `user` items of the session's chat log; 0 when it cannot be read.
  std::uint64_t user_turns(std::string_view session) const;

  // One request of the peer by name.
  tr_core::json::Value handle(std::string_view peer, std::string_view name, const tr_core::json::Value& args);
  // Serves one connection of kAlpn until the peer finishes its stream; throws why it ended otherwise. Only "pair" is
  // open to a peer that is not a paired agent: anything else closes with code 2 "not paired". Broken frames end the
  // connection unanswered, and nothing is logged, so pairing tokens never reach standard error.
  void serve_connection(tr_net::Connection conn);
  // serve_connection as the endpoint's handler for kAlpn.
  tr_net::Handler handler() const;

 private:
  struct Shared;
  // The brake's counts of the peer, its address and everyone.
  static std::array<std::string, 3> brake_keys(const tr_net::Connection& conn);
  bool pairing_braked(const std::array<std::string, 3>& keys) const;
  bool pair_failed(const std::array<std::string, 3>& keys) const;
  tr_core::json::Value session_status(const Task& task, const std::vector<tr_session::SessionView>& open) const;

  tr_session::Manager manager_;
  std::filesystem::path dir_;
  tr_sync::Trust trust_;
  std::shared_ptr<Shared> shared_;
  Limits limits_;
};

// Removes the owner's first `count` tasks; the others keep their order.
void drop_oldest(std::vector<Task>& tasks, std::string_view owner, std::size_t count);
// The argument when it is a JSON string, else "missing `{}`".
std::string text(const tr_core::json::Value& args, std::string_view key);
// `count` random lower-case hexadecimal digits.
std::string random_id(std::size_t count);
// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);
// The prompt to send: the trimmed prompt, with the trimmed context in a "<context>" block when there is one.
std::string prompt_of(const tr_core::json::Value& args);
// The status object without "result".
tr_core::json::Value status_view(const Task& task, std::string_view status);

}  // namespace tr_remote::agent
