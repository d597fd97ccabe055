#pragma once
// The sync node: this device's endpoint with the pairing and sync protocols,
// the one-time pairing tokens, the trust rule, and the operations the
// commands call (invite, join, sync, devices, revoke, automatic sync).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

inline constexpr std::string_view kPairAlpn = "tallowreach/pair/1";
inline constexpr std::string_view kSyncAlpn = "tallowreach/sync/1";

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

// A device name from another device: control characters removed, at most 64 characters.
std::string clean_name(std::string_view name);

struct PairToken {
  std::string token;
  std::chrono::steady_clock::time_point expires;
  std::optional<std::string> claimed_by;
};

struct PairRequest {
  std::string token;
  std::string name;
  bool session_only = false;
};

struct PairReply {
  bool ok = false;
  std::string name;
  std::optional<std::string> error;
};

struct AgentPeer {
  std::string id;
  std::string name;
  std::string added_at;
};

struct SyncReport {
  std::string peer;
  std::uint64_t rounds = 0;
  tr_core::replica::ImportStats stats;
};

struct DeviceView {
  tr_core::replica::Device device;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_error;
  bool this_device = false;
};

// A device's outcome in a round: its report, or the error's full text.
using SyncOutcome = std::variant<SyncReport, std::string>;

// What the node and its protocol handlers share.
class Inner {
 public:
  std::shared_ptr<SharedStore> store;
  fs::path replica;
  std::string id;
  std::string name;
  std::optional<std::string> relay_token;
  Limits limits;
  // Bytes this node's sync and pairing streams carried.
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
  // Pairing connections being served now.
  std::atomic<int> pairing_now{0};

  // The token may serve the claimant: it is known, not expired and not
  // claimed (the claim is then recorded). A claim is released only by
  // give_back_token after a pairing that failed, so a token pairs once.
  // Expired entries are dropped first.
  bool take_token(std::string_view token, std::string_view claimant);
  void give_back_token(std::string_view token, std::string_view claimant);
  // A new token valid for 600 s.
  std::string add_token();
  // Who claimed the token, while it is in the table.
  std::optional<std::string> claimant(std::string_view token);

  // "session-only.json": ids paired for remote sessions only.
  std::vector<std::string> session_only() const;
  void mark_session_only(const std::string& id);

  // "revoked.json": the ids this device revoked; no merge of the replica
  // changes it, only a new pairing with the device lifts it.
  std::vector<std::string> revoked_here() const;
  void mark_revoked_here(const std::string& id);
  void lift_revoked_here(const std::string& id);

  // "agents.json".
  fs::path agents_file() const { return replica.parent_path() / "agents.json"; }

  // The connection serving the device's sync here now. A device runs one
  // session at a time, so when it dials again it has given the older one up
  // (its process died, say): that one is closed, and its locks come free
  // without waiting for the transport's idle time-out. Returns the number
  // to hand to stop_serving.
  std::uint64_t start_serving(const std::string& peer, const tr_net::Connection& conn);
  void stop_serving(const std::string& peer, std::uint64_t serial);

 private:
  std::mutex tokens_lock_;
  std::vector<PairToken> tokens_;
  mutable std::mutex files_lock_;
  std::mutex serving_lock_;
  std::uint64_t serving_serial_ = 0;
  std::map<std::string, std::pair<std::uint64_t, tr_net::Connection>, std::less<>> serving_;
};

// Who may connect: paired devices that are not revoked and not this one, and paired agents.
class Trust {
 public:
  explicit Trust(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  bool is_trusted(std::string_view id) const;
  std::vector<AgentPeer> agents() const;
  bool is_agent(std::string_view id) const;
  std::string pair_agent(std::string_view token, std::string_view key, std::string_view name);

 private:
  std::shared_ptr<Inner> inner_;
};

// The builder of the node's router, with the endpoint and the shared state,
// for hosts that add protocol handlers of their own.
using RegisterHandlers = std::function<void(tr_net::Router::Builder&, const std::shared_ptr<tr_net::Endpoint>&,
                                            const std::shared_ptr<Inner>&)>;

// Registers the handler under the ALPN and its former name.
void accept_both_alpns(tr_net::Router::Builder& builder, std::string_view alpn, const tr_net::Handler& handler);

// Dials the address on the ALPN, offering its former name too.
tr_net::Connection connect(tr_net::Endpoint& endpoint, const tr_net::EndpointAddr& addr, std::string_view alpn);

class AutoSync;

class Node : public std::enable_shared_from_this<Node> {
 public:
  struct Options {
    tr_core::config::SyncConfig settings;
    std::shared_ptr<SharedStore> store;
    RegisterHandlers register_handlers{};
    Limits limits{};
  };
  // Creates the sync folder, loads the device key, binds the endpoint (on the
  // port saved in "port", else any port, which is then saved) and starts the
  // router with the pairing and sync handlers.
  static std::shared_ptr<Node> start(const fs::path& home, Options options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // How long an invite waits for the home relay, so that its code carries the relay's address.
  static constexpr std::chrono::seconds kInviteRelayWait{5};

  const std::shared_ptr<tr_net::Endpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<Inner>& inner() const { return inner_; }
  // The own relays the endpoint keeps its home on; none when relays are off or none is set.
  const std::vector<tr_net::RelayUrl>& relays() const { return relays_; }
  Trust trust() const { return Trust(inner_); }
  void shutdown();

  // A new one-time token in an invite with this device's address. With own relays it first waits for the home
  // relay, kInviteRelayWait at most; a code made without it holds the direct addresses only.
  Invite invite();
  // Pairs with the invite's device, records it and syncs with it once.
  SyncReport join(const Invite& invite);
  // Pairing alone (the first steps of join).
  std::string pair(const Invite& invite);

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
  Node() = default;
  SyncReport sync_device_until(std::string_view id, std::chrono::steady_clock::time_point deadline);
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  std::vector<tr_net::RelayUrl> relays_;
  std::optional<tr_net::Router> router_;
  std::shared_ptr<Inner> inner_;
  std::mutex shutdown_lock_;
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

// The responder of the pairing protocol, and the trust check of pairing.
void serve_pairing(const std::shared_ptr<Inner>& inner, tr_net::Connection conn);
// The responder of the sync protocol.
void serve_sync(const std::shared_ptr<Inner>& inner, tr_net::Connection conn);

}  // namespace tr_sync
