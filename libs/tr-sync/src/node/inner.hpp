#pragma once
// What the node shares with its protocol handlers: the store, the one-time
// pairing tokens, the local peer files, the trust rule and the responders.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tr_net/endpoint.hpp"
#include "tr_sync/node.hpp"
#include "tr_sync/replica_lock.hpp"

namespace tr_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kPairAlpn = "tallowreach/pair/1";
inline constexpr std::string_view kSyncAlpn = "tallowreach/sync/1";

// A device name from another device: control characters removed, at most 64 characters.
std::string clean_name(std::string_view name);

struct PairToken {
  std::string token;
  std::chrono::steady_clock::time_point expires;
  std::optional<std::string> claimed_by;
  // The claimant finished a sync with this device after claiming it.
  bool joined = false;
};

class Inner {
 public:
  std::shared_ptr<SharedStore> store;
  fs::path replica;
  // The replica at that path, open between sessions.
  std::optional<KeptReplica> kept;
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
  // A sync with the device finished: the tokens it claimed have joined.
  void note_synced(std::string_view peer);
  // The device that claimed the token and then synced here; nothing when the deadline comes first.
  std::optional<std::string> wait_joined(std::string_view token, std::chrono::steady_clock::time_point deadline);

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
  std::condition_variable joined_;
  std::vector<PairToken> tokens_;
  mutable std::mutex files_lock_;
  std::mutex serving_lock_;
  std::uint64_t serving_serial_ = 0;
  std::map<std::string, std::pair<std::uint64_t, tr_net::Connection>, std::less<>> serving_;
};

// The node's shared state, for the node's own units and the tests.
const std::shared_ptr<Inner>& inner_of(const Node& node);

// Registers the handler under the ALPN and its former name.
void accept_both_alpns(tr_net::Router::Builder& builder, std::string_view alpn, const tr_net::Handler& handler);

// The responder of the pairing protocol, and the trust check of pairing.
void serve_pairing(const std::shared_ptr<Inner>& inner, tr_net::Connection conn);
// The responder of the sync protocol.
void serve_sync(const std::shared_ptr<Inner>& inner, tr_net::Connection conn);

}  // namespace tr_sync
