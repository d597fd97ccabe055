#pragma once
// The team protocol on the transport: the handler that serves teammates, connections to them,
// this device's network over its sync node, and fetching a library file from teammates.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tr_net/address.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_sync/node.hpp"
#include "tr_team/lib/exchange.hpp"
#include "tr_team/lib/teams.hpp"

namespace tr_team {

inline constexpr std::string_view kTeamAlpn = "tallowreach/team/1";

// The time limits of the team protocol and how many connections are served at once. A device
// that no team here lists (and that did not just present a valid invite) is a stranger: it is
// served in a smaller room of its own (at most as large as the members', and only partly open
// to one address), and its connection ends after `stranger` (at most `serve`) unless one of its
// requests shows it is a member.
struct NetLimits {
  std::chrono::milliseconds connect{15'000};     // reaching a teammate
  std::chrono::milliseconds final_wait{10'000};  // the teammate's end of a stream after a final
  std::chrono::milliseconds serve{180'000};      // one served connection, all its exchanges
  std::chrono::milliseconds stranger{5'000};     // a stranger's connection before it shows membership
  int connections_at_once = 16;                  // devices the teams list
  int strangers_at_once = 8;
  int strangers_per_address = 4;  // of them from one address (those over a relay count as one)
};

// The limits in force. Only tests change them.
NetLimits net_limits();
void set_net_limits_for_tests(const NetLimits& limits);

// The bytes of team frames that went out and came in.
struct WireCount {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
};

// The serving side: each connection under one limit for all its exchanges; a failure, the
// limit included, closes it with code 1 and "team sync failed". Beyond the connections
// allowed at once in its room, a new one is closed at once the same way. Each message has a
// size bound of its own; a stranger's is small.
class Handler {
 public:
  explicit Handler(std::shared_ptr<const Teams> teams);
  void accept(tr_net::Connection conn) const;
  // Waits until no connection is being served, at most `limit`; true when none is.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // How many exchanges were answered so far: invites redeemed and syncs whose final was taken, which may change a team.
  std::uint64_t exchanges() const;
  // Waits until more than `seen` exchanges were answered, until `until` or a stop; true when they were.
  bool wait_exchange(std::uint64_t seen, std::chrono::steady_clock::time_point until,
                     const std::stop_token& stop) const;

 private:
  struct Rooms;
  class Watch;
  // The exchange loop; every read ends by the watch's deadline, which a proof of membership extends.
  void serve(tr_net::Connection& conn, bool known, Watch& watch) const;

  std::shared_ptr<const Teams> teams_;
  std::shared_ptr<Rooms> rooms_;
};

// A connection on the team protocol to the device at `address`, reached within the connect
// limit: "timed out reaching the teammate", or "could not reach the teammate" over the
// transport's failure. `self` is the address its sync requests carry for this device.
std::unique_ptr<Channel> dial_team(const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                   const tr_net::EndpointAddr& address, std::optional<tr_net::EndpointAddr> self,
                                   std::shared_ptr<WireCount> wire = nullptr);

// This device's network over its running sync node. Its address also carries the saved
// port's direct addresses when the node could not bind that port, so that teammates keep the
// address of the process that holds it.
class NodeNetwork : public Network, public Dialer {
 public:
  NodeNetwork(std::shared_ptr<tr_sync::Node> node, std::shared_ptr<const Teams> teams);
  tr_net::EndpointAddr address() const override;
  // True at once when the node has no relay of its own to wait for.
  bool wait_online(std::chrono::milliseconds limit) const override;
  Dialer& dialer() override { return *this; }
  std::unique_ptr<Channel> dial_address(const tr_net::EndpointAddr& address) override;
  // The member's stored address, else its key alone.
  std::unique_ptr<Channel> dial(const std::string& team, const std::string& member) override;
  const WireCount& wire() const { return *wire_; }

 private:
  std::shared_ptr<tr_sync::Node> node_;
  std::shared_ptr<const Teams> teams_;
  std::shared_ptr<WireCount> wire_ = std::make_shared<WireCount>();
};

// This device's sync node serving the team protocol beside the options' own, and its endpoint as the team
// commands use it. The caller ends it with node->shutdown().
struct TeamNode {
  std::shared_ptr<tr_sync::Node> node;
  std::shared_ptr<NodeNetwork> network;
  std::shared_ptr<Handler> handler;
};

// Starts the node of the home folder `dir` (tr_sync::Node::start) with the team protocol over `teams` added.
TeamNode open_node(const std::filesystem::path& dir, tr_sync::Node::Options options,
                   std::shared_ptr<const Teams> teams);

// The bytes of a library file from the first current teammate, in a team whose collection
// holds it, who sends a copy of that hash; else the failure of the last one asked, "a teammate
// sent a damaged file", or "no teammate has this file (or none is online)". On a thread that
// serves a teammate's connection it fails at once.
std::string fetch_blob(const Teams& teams, Network& network, std::string_view sha256);

// The whole fetch of one library file from teammates.
inline constexpr std::chrono::seconds kFetchLimit{60};
// fetch_blob within `limit` as a whole, else "timed out fetching the file from teammates"; the
// fetch then goes on alone and what it brings is dropped.
std::string fetch_blob_within(std::shared_ptr<const Teams> teams, std::shared_ptr<Network> network,
                              std::string_view sha256, std::chrono::milliseconds limit = kFetchLimit);

}  // namespace tr_team
