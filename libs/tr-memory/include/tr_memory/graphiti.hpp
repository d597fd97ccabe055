#pragma once
// The memory graph: a small blocking client of the Graphiti MCP server (JSON-RPC
// over the streamable HTTP transport) and the sending of the ledger's learnings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tr_core/base/error.hpp"
#include "tr_memory/common/net.hpp"

namespace tr_memory {
struct Episode;
}
namespace tr_memory::config {
struct Config;
}
namespace tr_memory::ledger {
class Ledger;
}

namespace tr_memory::graphiti {

// What one ingestion run did.
struct IngestReport {
  std::uint64_t sent = 0;       // sent or sent again
  std::uint64_t confirmed = 0;  // found in the graph and marked done
  std::uint64_t waiting = 0;    // sent earlier, not found yet, not due again
  std::uint64_t removed = 0;    // duplicate graph episodes deleted
  friend bool operator==(const IngestReport&, const IngestReport&) = default;
};

struct GraphEpisode {
  std::string uuid;  // the graph's id
  std::string name;
  std::string created_at;  // empty when the server gives none

  // The learning's uuid after the last "ep-" of the name, lower-case; none when
  // that text is no UUID.
  std::optional<std::string> ledger_uuid() const;
};

struct GraphNode {
  std::string name;
  std::string summary;  // empty when the server gives none
};

// created_at ascending, then uuid ascending (byte-wise); stable.
void sort_episodes(std::vector<GraphEpisode>& episodes);

// "<kind> ep-<uuid>".
std::string episode_name(const Episode& episode);

// The text after the last "ep-" of a graph name; the whole name when it has none.
std::string_view name_id(std::string_view name);

// One connection to the graph server, for one operation on one thread.
class Graphiti {
 public:
  // Fails with "the memory graph is turned off (TR_AGENT_MEMORY_GRAPH=off)" when the
  // memory_graph feature is off; otherwise connect_with the graph URL and the
  // network time-out.
  static Graphiti connect(const config::Config& settings);
  // Builds the client and performs the handshake, retried once unless the server
  // refused it with a 4xx status other than 408 and 429.
  static Graphiti connect_with(std::string url, std::chrono::milliseconds timeout);

  // Calls one tool; its value, or an error naming the tool.
  nlohmann::json call(std::string_view tool, nlohmann::json arguments);

  void add_episode(const Episode& episode);
  std::vector<std::string> search_facts(std::string_view query, std::span<const std::string> groups, std::uint64_t max);
  std::vector<GraphNode> search_nodes(std::string_view query, std::span<const std::string> groups, std::uint64_t max);
  std::vector<GraphEpisode> episodes(std::string_view group, std::uint64_t max);
  std::vector<std::string> episode_names(std::string_view group, std::uint64_t max);
  void delete_episode(std::string_view uuid, std::string_view group);
  nlohmann::json status();

  const std::string& url() const { return url_; }
  const std::optional<std::string>& session() const { return session_; }

 private:
  Graphiti(std::string url, net::Client client) : url_(std::move(url)), client_(std::move(client)) {}
  nlohmann::json post(const nlohmann::json& message);
  void handshake();

  std::string url_;
  std::optional<std::string> session_;
  net::Client client_;
  std::uint64_t next_id_ = 1;
};

// The episodes to delete: of each group sharing a ledger uuid, all but the oldest.
std::vector<GraphEpisode> duplicates(std::vector<GraphEpisode> episodes);

// Deletes the duplicates of the groups "private" and "team"; how many were deleted.
std::uint64_t remove_duplicates(Graphiti& graph);

// Sends the learnings the graph does not hold yet, confirms those it stored and
// removes duplicates. Stops at the first failure; what was done before it stays.
IngestReport ingest_pending(const config::Config& settings, ledger::Ledger& ledger);

}  // namespace tr_memory::graphiti
