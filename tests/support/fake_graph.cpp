#include "fake_graph.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "serving.hpp"
#include "tr_core/base/json.hpp"

namespace tr_test {

using Json = nlohmann::json;

struct FakeGraph::Impl {
  httplib::Server server;
  // Declared after server, so it is destroyed before the server it runs.
  std::optional<Serving> serving;
  int port = 0;
  // Atomic because it is counted before the mutex is taken: a request held by hang already shows
  // in requests() but not yet in calls().
  std::atomic<int> requests{0};

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool hanging = false;
  bool stopping = false;
  bool stream = false;
  bool store = true;
  std::map<std::string, std::pair<int, int>> failures;  // tool -> (status, times left)
  std::map<std::string, Json> canned;
  std::vector<std::string> facts;
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<Stored> episodes;
  std::vector<Call> calls;
  int sessions = 0;
  int added = 0;

  // Runs with the mutex held by handle, which wraps the returned value. A tool's own failure is a
  // value with an "error" key, and isError stays false for it.
  Json tool_value(const std::string& tool, const Json& args) {
    if (tool == "add_memory") {
      // With storing off the reply is the same, but no episode ever appears.
      if (store) {
        // The counter never goes down, so a uuid is not used again after a deletion. The third
        // episode is "graph-3" with 03 as its seconds, and the sixtieth wraps round to 00.
        ++added;
        episodes.push_back(Stored{fmt::format("graph-{}", added), args.value("name", ""),
                                  fmt::format("2026-01-01T00:00:{:02}Z", added % 60), args.value("group_id", ""),
                                  args.value("episode_body", "")});
      }
      return {{"message", "Episode queued for processing"}};
    }
    if (tool == "get_episodes") {
      Json list = Json::array();
      const Json groups = args.value("group_ids", Json::array());
      const std::size_t max = args.value("max_episodes", std::size_t{10});
      for (const auto& e : episodes) {
        // The limit counts matching episodes only, taken in the order they were stored. A request
        // without group_ids matches none.
        if (list.size() >= max) break;
        if (std::find(groups.begin(), groups.end(), e.group) == groups.end()) continue;
        list.push_back({{"created_at", e.created_at}, {"group_id", e.group}, {"name", e.name}, {"uuid", e.uuid}});
      }
      return {{"episodes", list}, {"message", "Episodes retrieved"}};
    }
    if (tool == "delete_episode") {
      const std::string uuid = args.value("uuid", "");
      auto it = std::find_if(episodes.begin(), episodes.end(), [&](const Stored& s) { return s.uuid == uuid; });
      if (it == episodes.end()) return {{"error", "Episode not found"}};
      episodes.erase(it);
      return {{"message", "Episode deleted"}};
    }
    if (tool == "search_memory_facts") {
      Json list = Json::array();
      const std::size_t max = args.value("max_facts", std::size_t{10});
      // The query is not looked at: facts come back in the order they were added, up to the limit,
      // and nodes below work the same way.
      for (const auto& f : facts)
        if (list.size() < max) list.push_back({{"fact", f}, {"uuid", "fact"}});
      return {{"facts", list}, {"message", "Facts retrieved"}};
    }
    if (tool == "search_nodes") {
      Json list = Json::array();
      const std::size_t max = args.value("max_nodes", std::size_t{10});
      for (const auto& [name, summary] : nodes)
        if (list.size() < max) list.push_back({{"name", name}, {"summary", summary}});
      return {{"message", "Nodes retrieved"}, {"nodes", list}};
    }
    if (tool == "get_status") return {{"message", "Graphiti MCP server is running"}, {"status", "ok"}};
    return {{"error", "unknown tool " + tool}};
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ++requests;
    std::unique_lock lock(mutex);
    // Waiting gives up the mutex, so the test can still call the setters. The stopping flag lets a
    // held request out even while hanging stays set.
    wake.wait(lock, [&] { return !hanging || stopping; });
    // A body that does not parse becomes an empty object, which has no id and so ends as a 202
    // below.
    const Json message = tr_core::json::try_parse(req.body).value_or(Json::object());
    Call call;
    call.method = message.value("method", "");
    call.body = req.body;
    call.accept = req.get_header_value("Accept");
    call.protocol = req.get_header_value("MCP-Protocol-Version");
    if (req.has_header("Mcp-Session-Id")) call.session = req.get_header_value("Mcp-Session-Id");
    const Json params = message.value("params", Json::object());
    if (call.method == "tools/call") {
      call.tool = params.value("name", "");
      call.arguments = params.value("arguments", Json::object());
    }
    // Recorded before any failure is applied, so refused requests show up in calls() as well.
    calls.push_back(call);

    // Tools fail by their own name, other requests by method. After fail("add_memory", 503, 2) two
    // such calls get 503 and the third goes through.
    const std::string key = call.method == "tools/call" ? call.tool : call.method;
    if (auto f = failures.find(key); f != failures.end() && f->second.second > 0) {
      --f->second.second;
      res.status = f->second.first;
      res.set_content("refused by the fake graph", "text/plain");
      return;
    }
    // A message without an id is a notification, which gets no JSON-RPC reply, just the status.
    if (!message.contains("id")) {
      res.status = 202;
      return;
    }
    Json reply = {{"id", message["id"]}, {"jsonrpc", "2.0"}};
    if (call.method == "initialize") {
      reply["result"] = {{"capabilities", {{"tools", Json::object()}}},
                         {"protocolVersion", params.value("protocolVersion", "")},
                         {"serverInfo", {{"name", "fake-graphiti"}, {"version", "1"}}}};
      // Each initialize hands out a new id, session-1, then session-2. Later requests have theirs
      // recorded but not checked.
      res.set_header("mcp-session-id", fmt::format("session-{}", ++sessions));
    } else if (call.method == "tools/call") {
      // A canned reply is used once and is the entire result, content included. The tool itself
      // does not run, so a canned add_memory stores nothing.
      if (auto c = canned.find(call.tool); c != canned.end()) {
        reply["result"] = c->second;
        canned.erase(c);
      } else {
        const Json value = tool_value(call.tool, call.arguments);
        // The value is sent both as JSON text and as structured content, so a client may read
        // either.
        reply["result"] = {{"content", Json::array({{{"text", value.dump()}, {"type", "text"}}})},
                           {"isError", false},
                           {"structuredContent", {{"result", value}}}};
      }
    } else {
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    if (stream) {
      // A message with a foreign id goes first, so a client has to match ids instead of taking the
      // first event. The second event ends its lines with CRLF, the first with LF.
      const Json other = {{"id", "other"}, {"jsonrpc", "2.0"}, {"result", Json::object()}};
      res.set_content(
          fmt::format("event: message\ndata: {}\n\nevent: message\ndata: {}\r\n\r\n", other.dump(), reply.dump()),
          "text/event-stream");
    } else {
      res.set_content(reply.dump(), "application/json");
    }
  }
};

FakeGraph::FakeGraph() : impl_(std::make_unique<Impl>()) {
  impl_->server.Post(
      "/mcp", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
  // The port has to be bound before serving starts, and the route is in place by then too.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->serving.emplace(impl_->server);
}

FakeGraph::~FakeGraph() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler between its check and its sleep cannot miss the
    // wake-up. The lock is released before serving ends, because a woken handler needs it to
    // finish.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->serving.reset();
}

int FakeGraph::port() const { return impl_->port; }
std::string FakeGraph::url() const { return fmt::format("http://127.0.0.1:{}/mcp", impl_->port); }

void FakeGraph::set_stream(bool stream) {
  std::lock_guard lock(impl_->mutex);
  impl_->stream = stream;
}
void FakeGraph::set_store(bool store) {
  std::lock_guard lock(impl_->mutex);
  impl_->store = store;
}
void FakeGraph::fail(const std::string& tool, int status, int times) {
  std::lock_guard lock(impl_->mutex);
  // Replaces an earlier setting for the same key, so a count of 0 cancels it.
  impl_->failures[tool] = {status, times};
}
void FakeGraph::reply_with(const std::string& tool, Json result) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned[tool] = std::move(result);
}
void FakeGraph::hang(bool on) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->hanging = on;
  }
  impl_->wake.notify_all();
}
void FakeGraph::add_fact(std::string fact) {
  std::lock_guard lock(impl_->mutex);
  impl_->facts.push_back(std::move(fact));
}
void FakeGraph::add_node(std::string name, std::string summary) {
  std::lock_guard lock(impl_->mutex);
  impl_->nodes.emplace_back(std::move(name), std::move(summary));
}
void FakeGraph::add_stored(Stored episode) {
  std::lock_guard lock(impl_->mutex);
  impl_->episodes.push_back(std::move(episode));
}
std::vector<FakeGraph::Stored> FakeGraph::stored() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->episodes;
}
std::vector<FakeGraph::Call> FakeGraph::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}
std::vector<std::string> FakeGraph::tools() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& c : impl_->calls)
    if (!c.tool.empty()) out.push_back(c.tool);
  return out;
}
int FakeGraph::requests() const { return impl_->requests.load(); }

std::string dead_graph_url() {
  // The port of a socket bound and closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel pick a free one, and getsockname writes the choice
  // back into addr. Once the socket is closed, nothing listens there.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no loopback port for the test");
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}/mcp", ntohs(addr.sin_port));
}

}  // namespace tr_test
