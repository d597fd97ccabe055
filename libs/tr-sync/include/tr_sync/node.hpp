#pragma once
// The sync node: this device's endpoint with the pairing and sync protocols,
// and the operations the commands call (invite, join, waiting for a joiner,
// sync, devices, revoke, automatic sync).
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
#include <thread>
#include <variant>
#include <vector>

#include "tr_core/config.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_replica/replica.hpp"
#include "tr_sync/invite.hpp"

namespace tr_core::store {
class Store;
}

namespace tr_sync {

namespace fs = std::filesystem;

// The store behind the lock that admits one device-sync session at a time;
// hosts that work on the store themselves take the same lock.
struct SharedStore {
  explicit SharedStore(tr_core::store::Store store);
  ~SharedStore();
  std::timed_mutex lock;
  std::unique_ptr<tr_core::store::Store> store;
};

// The time limits of the protocols.
struct Limits {
  std::chrono::milliseconds dial{30'000};
  std::chrono::milliseconds session{120'000};
  std::chrono::milliseconds busy{5'000};         // a responder's wait for the store lock
  std::chrono::milliseconds close_wait{10'000};  // waiting for the other side's close
  std::chrono::milliseconds pair_request{30'000};
  std::chrono::milliseconds token_life{600'000};
  int rounds = 200;
  int pairing_at_once = 4;
};

struct SyncReport {
  std::string peer;
  std::uint64_t rounds = 0;
  tr_replica::ImportStats stats;
};

struct DeviceView {
  tr_replica::Device device;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool this_device = false;
};

// A device's outcome in a round: its report, or the error's full text.
using SyncOutcome = std::variant<SyncReport, std::string>;

// The device that used a pairing code and then synced here.
struct JoinedDevice {
  std::string id;
  std::string name;
  bool operator==(const JoinedDevice&) const = default;
};

// The state the node shares with its protocol handlers, private to the node.
class Inner;

class AutoSync;

// Dials the address on the ALPN, offering its former name too; no time limit of its own.
tr_net::Connection connect(tr_net::Endpoint& endpoint, const tr_net::EndpointAddr& addr, std::string_view alpn);

// Dials as `connect` does within `limit`; nothing when the time ran out first (the dial goes on alone and its
// connection is dropped).
std::optional<tr_net::Connection> connect_within(const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                                 const tr_net::EndpointAddr& addr, std::string_view alpn,
                                                 std::chrono::milliseconds limit);

// An agent paired with a code of this device ("agents.json").
struct AgentPeer {
  std::string id;
  std::string name;
  std::string added_at;  // RFC 3339
};

// Who may connect, shared by the node and the remote servers: paired devices
// that are not revoked and not this one, and paired agents.
class Trust {
 public:
  explicit Trust(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Opens the replica on every call; throws when it cannot be read.
  bool is_trusted(std::string_view id) const;
  // "agents.json" read afresh; a missing or unreadable file gives none.
  std::vector<AgentPeer> agents() const;
  bool is_agent(std::string_view id) const;
  // Takes the one-time token of a pairing code and records the agent; returns this device's name.
  std::string pair_agent(std::string_view token, std::string_view key, std::string_view name);

 private:
  std::shared_ptr<Inner> inner_;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // A protocol the host serves beside pairing and sync, under its name and its former name.
  struct Protocol {
    std::string alpn;
    tr_net::Handler handler;
  };
  struct Options {
    tr_core::config::SyncConfig settings;
    std::shared_ptr<SharedStore> store;
    Limits limits{};
    std::vector<Protocol> protocols{};
    // Protocols whose handlers need the bound endpoint and the trust rule; called once, before the node serves.
    std::function<std::vector<Protocol>(const std::shared_ptr<tr_net::Endpoint>&, const Trust&)> protocols_of{};
  };
  // Creates the sync folder, loads the device key, binds the endpoint (on the
  // port saved in "port", else any port, which is then saved) and starts the
  // router with the pairing and sync handlers, then the options' protocols.
  static std::shared_ptr<Node> start(const fs::path& home, Options options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // How long an invite waits for the home relay, so that its code carries the relay's address.
  static constexpr std::chrono::seconds kInviteRelayWait{5};

  const std::shared_ptr<tr_net::Endpoint>& endpoint() const { return endpoint_; }
  // The port saved in "port" when another process of this home holds it and this node bound
  // another one; nothing when the node runs on the saved port.
  std::optional<std::uint16_t> missed_port() const { return missed_port_; }
  // This device's id (its public key) and name.
  const std::string& id() const;
  const std::string& name() const;
  // The trust rule of this node's home.
  Trust trust() const;
  // The own relays the endpoint keeps its home on; none when relays are off or none is set.
  const std::vector<tr_net::RelayUrl>& relays() const { return relays_; }
  // The bytes this node's sync and pairing streams sent and received so far.
  std::uint64_t bytes_sent() const;
  std::uint64_t bytes_received() const;
  void shutdown();

  // A new one-time token in an invite with this device's address. With own relays it first waits for the home
  // relay, kInviteRelayWait at most; a code made without it holds the direct addresses only. While the code is
  // shown, the store's changes are put into the replica in the background, so that the joining device's first
  // session finds them there.
  Invite invite();
  // Pairs with the invite's device, records it and syncs with it once.
  SyncReport join(const Invite& invite);
  // Pairing alone (the first steps of join).
  std::string pair(const Invite& invite);
  // Waits until the device that used the invite's code has synced here, or until the deadline; nothing then.
  std::optional<JoinedDevice> wait_joined(const Invite& invite, std::chrono::steady_clock::time_point deadline);

  SyncReport sync_device(std::string_view id);
  // sync_device within the session limit, its outcome recorded in the store.
  SyncReport sync_one(std::string_view id);
  std::vector<std::pair<std::string, SyncOutcome>> sync_all();
  std::vector<DeviceView> devices();
  void revoke(std::string_view id);

  // Syncs with every paired device every `interval` (±20 %) until the node is gone.
  static std::shared_ptr<AutoSync> spawn_auto_sync(const std::shared_ptr<Node>& node,
                                                   std::chrono::milliseconds interval);

 private:
  friend const std::shared_ptr<Inner>& inner_of(const Node& node);
  Node() = default;
  SyncReport sync_device_until(std::string_view id, std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  std::vector<tr_net::RelayUrl> relays_;
  std::optional<std::uint16_t> missed_port_;
  std::optional<tr_net::Router> router_;
  std::shared_ptr<Inner> inner_;
  std::mutex shutdown_lock_;
  // The export an invite started; shutdown waits for it.
  std::mutex exporting_lock_;
  std::future<void> exporting_;
};

// The automatic sync task. It ends at its first wake-up after the node is
// gone, or at stop(); dropping the handle leaves it running.
class AutoSync {
 public:
  AutoSync(std::weak_ptr<Node> node, std::chrono::milliseconds interval);
  ~AutoSync();
  AutoSync(const AutoSync&) = delete;
  AutoSync& operator=(const AutoSync&) = delete;
  // Ends the task and waits for a round that is running.
  void stop();
  // The number of rounds run so far.
  int rounds() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tr_sync
