#pragma once
// The three messages of a team exchange (Request, Reply, Final) and their compact JSON forms
// (read with the bound on values of peer text),
// and the seam through which a device sends them to a teammate.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tr_core/base/json.hpp"
#include "tr_memory/ledger/episode.hpp"
#include "tr_net/address.hpp"
#include "tr_team/lib/forms.hpp"
#include "tr_team/lib/log.hpp"

namespace tr_team {

enum class Kind { sync, library, blob };
void decode(const tr_core::json::Node& n, Kind& out);

// Collection id to (created_at, by).
using CollectionStamps = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

// What a device holds of a team's library: the stamps of its collections and the blobs whose
// index file it holds.
struct LibraryHoldings {
  CollectionStamps collections;
  std::vector<std::string> indexes;
};

// What a device sends a teammate of its library: manifests in their own form and index files
// as (blob hash, standard base64).
struct LibraryOffer {
  std::vector<tr_core::json::Value> collections;
  std::vector<std::pair<std::string, std::string>> indexes;
};

struct Request {
  std::string team;
  Kind kind = Kind::sync;
  CollectionStamps collections;
  std::vector<std::string> indexes;
  std::optional<std::string> blob;
  std::optional<log::Grant> grant;
  std::vector<log::Entry> entries;
  AddrMap addrs;
  std::vector<std::string> have;
  std::optional<std::set<std::string>> projects;

  // A sync request for the team with everything else empty.
  static Request empty(std::string team);
  std::string json() const;
  static Request parse(std::string_view text);
  bool operator==(const Request&) const = default;
};

struct Reply {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<log::Entry> entries;
  AddrMap addrs;
  std::vector<std::string> have;
  std::optional<std::set<std::string>> projects;
  std::vector<tr_memory::Episode> episodes;
  std::map<std::string, backup::BackupKey> keys;
  std::vector<tr_core::json::Value> collections;  // library manifests, in their own form
  std::vector<std::pair<std::string, std::string>> lib_indexes;
  CollectionStamps lib_have;
  std::vector<std::string> have_indexes;
  std::optional<std::string> blob;

  std::string json() const;
  static Reply parse(std::string_view text);
  bool operator==(const Reply&) const = default;
};

struct Final {
  std::vector<tr_memory::Episode> episodes;
  std::map<std::string, backup::BackupKey> keys;
  std::vector<tr_core::json::Value> collections;
  std::vector<std::pair<std::string, std::string>> lib_indexes;

  std::string json() const;
  static Final parse(std::string_view text);
  bool operator==(const Final&) const = default;
};

// One connection to a teammate, as the dialing device sees it: one exchange after another, each a
// request answered by a reply, then a final message. The transport implements it; tests join two stores in one process.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::string request(const std::string& request_json) = 0;
  virtual void finish(const std::string& final_json) = 0;
  // Called from another thread when the exchange ran out of time: a pending or later request or
  // finish throws (the transport closes the connection).
  virtual void abandon() = 0;
  // This device's current address, which the sync request carries under its own id; none where
  // the channel has no endpoint.
  virtual std::optional<tr_net::EndpointAddr> own_address() const { return std::nullopt; }
  // Ends the connection with the dialer's reason: "refused", "not a member" or "done".
  virtual void close(std::string_view reason) { (void)reason; }
};

// Opens connections to teammates: the transport's endpoint, or a test's stores in one process.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to the member's device for one exchange about the team; throws why not. Its
  // wait is bounded by the transport's own dial limit.
  virtual std::unique_ptr<Channel> dial(const std::string& team, const std::string& member) = 0;
};

// This device's endpoint as the team commands use it: its address, whether it reached its
// relay, and connections to teammates. The sync node implements it; tests fill it in one process.
class Network {
 public:
  virtual ~Network() = default;
  // This device's current address: its id, its relay and its direct addresses.
  virtual tr_net::EndpointAddr address() const = 0;
  // Waits until the endpoint is connected to its relay, at most `limit`; false when it is not.
  virtual bool wait_online(std::chrono::milliseconds limit) const = 0;
  // Connections to teammates at the addresses the team files hold.
  virtual Dialer& dialer() = 0;
  // A connection to the device at an invite's address, for a join; throws why not.
  virtual std::unique_ptr<Channel> dial_address(const tr_net::EndpointAddr& address) = 0;
};

// The outcome of one completed exchange with a teammate.
struct SyncReport {
  std::string peer;
  std::uint64_t entries = 0;           // the teammate's log entries new to this device
  std::uint64_t received = 0;          // the teammate's learnings new to the ledger
  std::uint64_t sent = 0;              // the learnings the final carried
  std::uint64_t collections = 0;       // the teammate's collections new or newer here
  std::uint64_t collections_sent = 0;  // this device's collections the teammate took as new or newer
  std::optional<std::string> library_error;
  bool operator==(const SyncReport&) const = default;
};

// A SyncReport, or the text of the error that ended the exchange.
struct SyncOutcome {
  std::optional<SyncReport> report;
  std::string error;
};

}  // namespace tr_team
