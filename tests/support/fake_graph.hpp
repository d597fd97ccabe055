#pragma once
// A fake Graphiti MCP server on 127.0.0.1: JSON-RPC over HTTP POST at "/mcp", the
// handshake, and the graph tools the memory calls, kept in memory. It can answer as
// an event stream, accept episodes without storing them, fail chosen requests with an
// HTTP status, return a given tool result, or hang until told otherwise.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tr_test {

class FakeGraph {
 public:
  struct Call {
    std::string method;  // "initialize", "notifications/initialized", "tools/call", ...
    std::string tool;    // the tool of a tools/call
    nlohmann::json arguments;
    std::optional<std::string> session;  // the Mcp-Session-Id the request carried
    std::string accept;
    std::string protocol;  // MCP-Protocol-Version
    std::string body;      // as received
  };
  struct Stored {
    std::string uuid;
    std::string name;
    std::string created_at;
    std::string group;
    std::string body;
  };

  FakeGraph();
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;

  // Replies as "text/event-stream", each after an unrelated event with another id.
  void set_stream(bool stream);
  // Whether add_memory stores the episode (when not, it is accepted and never listed).
  void set_store(bool store);
  // The next `times` requests of the tool (or "initialize") answer with the HTTP status.
  void fail(const std::string& tool, int status, int times);
  // The next call of the tool answers with this JSON-RPC "result" member.
  void reply_with(const std::string& tool, nlohmann::json result);
  // While on, every request waits until it is turned off or the server stops.
  void hang(bool on);

  void add_fact(std::string fact);
  void add_node(std::string name, std::string summary);
  void add_stored(Stored episode);

  std::vector<Stored> stored() const;
  std::vector<Call> calls() const;
  // The tools called, in order.
  std::vector<std::string> tools() const;
  // How many requests arrived (also those that hang).
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback graph URL that nothing listens on.
std::string dead_graph_url();

}  // namespace tr_test
