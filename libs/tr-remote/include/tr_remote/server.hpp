#pragma once
// The session server: paired devices (the phone web app) reach the sessions over
// "tallowreach/session/1". A device's requests are answered one at a time while
// forwarders push it session events, the live feed of test runs and the calls
// of the browser it attached. Also the live feed and the filters that adapt
// session data to a phone.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/json.hpp"
#include "tr_net/endpoint.hpp"
#include "tr_remote/browsers.hpp"
#include "tr_remote/web_push.hpp"
#include "tr_session/manager/manager.hpp"
#include "tr_sync/node.hpp"
#include "tr_sync/stream.hpp"

namespace tr_remote::server {

using tr_core::json::Value;

// The protocol's name, and the former one it is also registered under.
inline constexpr std::string_view kAlpn = "tallowreach/session/1";
inline constexpr std::string_view kFormerAlpn = "emberglade/session/1";

// ---------------------------------------------------------------------------------------------
// Live feed

// The progress of test runs in the shared browser, relayed as it happens and kept for replay.
// The replay buffer keeps one "frame" per run and starts afresh at the first "run_start" after a
// "saved"; past kMaxReplayBytes of compact JSON the oldest events other than "run_start" go first.
class LiveFeed {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxReplayBytes = std::size_t{64} * 1024U * 1024U;

  LiveFeed();
  void publish(const Value& event);
  // The buffer, oldest first.
  std::vector<Value> replay() const;
  // The events published from now on.
  tr_core::broadcast::Receiver<Value> subscribe() const;

 private:
  struct Held {
    Value event;
    std::size_t bytes;
    bool run_start;
  };
  mutable std::mutex mutex_;
  tr_core::broadcast::Sender<Value> channel_;
  std::deque<Held> buffer_;
  std::size_t bytes_ = 0;
  bool saved_ = false;
};

// ---------------------------------------------------------------------------------------------
// Phone-facing filters

// The settings a phone may not change: this computer's own.
inline constexpr std::string_view kMacOnlySettings[] = {"claude_path", "app_start", "phone_web_url", "custom_commands",
                                                        "engines"};

// Puts the manager's current values of kMacOnlySettings into args "settings" (an object, else "missing `settings`").
void keep_mac_only_settings(Value& args, const tr_session::Manager& manager);

// A chat log {"items", "truncated"} as a phone gets it: the newest 400 items after a notice of what is left out,
// tool results cut to 8000 bytes, and "trimmed" with the number of items dropped.
void trim_log(Value& log);

// ---------------------------------------------------------------------------------------------
// Capabilities

// The part of the desktop that answers an action. A part the server was not given answers that it is off.
enum class Part : std::uint8_t { sessions, microbrowser, memory, teams, library, scheduling, projects, push, browsers };

// How a request reaches an action: by its own name, inside its part's envelope ("teams", "team", "schedule" or
// "projects" with {"name", "args"}), or either way.
enum class Reach : std::uint8_t { direct, envelope, both };

struct Capability {
  std::string_view name;
  Part part;
  Reach reach = Reach::direct;
};

// What a paired phone may call, one action a line: the server's allow list and its dispatch, and the check of the
// desktop's own phone hooks. The envelope names are lines of their own.
const Capability* capability(std::string_view name);

// The envelope name of a part, or empty for a part without one.
std::string_view envelope(Part part);

// ---------------------------------------------------------------------------------------------
// Session server

// Service hooks of the desktop, shared and called from any thread, several connections at once.
using OpHandler = std::function<std::future<Value>(std::string_view name, const Value& args)>;
// May block; called on a thread that may.
using SyncOpHandler = std::function<Value(std::string_view name, const Value& args)>;
using OwnedOpHandler = std::function<std::future<Value>(std::string name, Value args)>;

// The send half of a connection's stream behind the lock that keeps whole frames apart.
class SendLock {
 public:
  explicit SendLock(tr_sync::SendStream& out) : out_(out) {}
  // Fails with "the stream is finished" after finish().
  void write(const Value& frame);
  void write(const tr_core::json::Ordered& frame);
  // Runs `finish` (which ends the sending side) between frames; false, running nothing, when a write holds the lock
  // for longer than `wait` (a device that stopped reading).
  bool finish(const std::function<void()>& finish, std::chrono::milliseconds wait);

 private:
  void ready() const;
  std::timed_mutex mutex_;
  tr_sync::SendStream& out_;
  bool finished_ = false;
};

// The trust check of one connection: a device no longer paired is closed with code 2 "revoked", and a check that
// fails closes the connection too.
class TrustCheck {
 public:
  TrustCheck(tr_net::Connection conn, tr_sync::Trust trust, std::string device)
      : conn_(std::move(conn)), trust_(std::move(trust)), device_(std::move(device)) {}
  // Whether the device is paired; a check that fails closes the connection (code 1 "trust check failed") and throws.
  bool paired();
  // Returns while the device is paired; otherwise closes the connection and throws "device {} was revoked" (code 2
  // "revoked"), or the check's own error (code 1 "trust check failed").
  void check();
  // check(), answering false instead of throwing.
  bool passes() noexcept;
  const std::string& device() const { return device_; }

 private:
  tr_net::Connection conn_;
  tr_sync::Trust trust_;
  std::string device_;
};

// A task of a connection on a thread of its own; dropping it stops it and waits for it.
using Task = std::jthread;

// The browser a device attached on this connection.
struct BrowserSlot {
  std::optional<std::uint64_t> token;
  Task forwarder;
};

// Every way out of the server to the desktop's parts, set once (`capability` says which part answers what). A part
// left empty answers that it is off on this desktop.
struct Parts {
  std::shared_ptr<LiveFeed> feed;  // with `microbrowser`, Part::microbrowser
  OwnedOpHandler microbrowser;
  SyncOpHandler memory;
  OpHandler team;  // Part::teams and Part::library, each in its envelope
  OpHandler scheduling;
  OpHandler projects;
};

class SessionServer {
 public:
  // How often a connection's trust is checked besides before each request and each batch of events.
  static constexpr std::chrono::seconds kTrustInterval{10};

  SessionServer(tr_session::Manager manager, tr_core::broadcast::Sender<tr_core::json::Ordered> events,
                tr_sync::Trust trust);

  // Builders: each sets one part, releasing an earlier value of it.
  [[nodiscard]] SessionServer with_endpoint(std::shared_ptr<tr_net::Endpoint> endpoint) &&;
  [[nodiscard]] SessionServer with_parts(Parts parts) &&;
  // Each of these sets one of the parts.
  [[nodiscard]] SessionServer with_microbrowser(std::shared_ptr<LiveFeed> feed, OwnedOpHandler handler) &&;
  [[nodiscard]] SessionServer with_memory(SyncOpHandler handler) &&;
  [[nodiscard]] SessionServer with_team(OpHandler handler) &&;
  [[nodiscard]] SessionServer with_scheduling(OpHandler handler) &&;
  [[nodiscard]] SessionServer with_projects(OpHandler handler) &&;
  [[nodiscard]] SessionServer with_remote_browsers(std::shared_ptr<browsers::RemoteBrowsers> registry) &&;
  [[nodiscard]] SessionServer with_push(std::shared_ptr<web_push::Push> push) &&;
  // A shorter trust interval (at most kTrustInterval).
  [[nodiscard]] SessionServer with_trust_interval(std::chrono::milliseconds interval) &&;

  // The protocol handler for one connection, for its whole life. Fails with "refused session connection from
  // unpaired device {}" (after closing with code 2 "not paired"), with the trust check's or the connection's
  // error, or with the request loop's; a device that finishes its stream ends it without error.
  void accept(tr_net::Connection conn) const;

  // The request loop: one request at a time until the device finishes its stream.
  void serve_connection(tr_sync::RecvStream& in, TrustCheck& trust, SendLock& out, BrowserSlot& slot) const;
  // The value of the remote_browser_* request `called`; throws the request's error.
  Value browser_request(const Capability& called, const Value& args, TrustCheck& trust, SendLock& out,
                        BrowserSlot& slot) const;
  // A session command as a phone runs it (set_mode, chat_log, set_settings and wake_info adapted). Blocking.
  static Value run_session_call(tr_session::Manager& manager, std::string_view name, Value args,
                                const std::vector<std::string>& addrs);

  // The forwarders, each until its source closes, a write fails, the trust check fails or a stop is requested.
  void forward_session_events(const std::stop_token& stop, tr_core::broadcast::Receiver<tr_core::json::Ordered> events,
                              TrustCheck& trust, SendLock& out) const;
  void forward_live_feed(const std::stop_token& stop, tr_core::broadcast::Receiver<Value> feed, TrustCheck& trust,
                         SendLock& out) const;
  void forward_browser_calls(const std::stop_token& stop, browsers::CallReceiver calls, TrustCheck& trust,
                             SendLock& out) const;

 private:
  Value serve(const Capability& called, const Value& args, const std::string& device) const;
  std::vector<std::string> direct_addrs() const;

  tr_session::Manager manager_;
  tr_core::broadcast::Sender<tr_core::json::Ordered> events_;
  tr_sync::Trust trust_;
  std::shared_ptr<tr_net::Endpoint> endpoint_;
  Parts parts_;
  std::shared_ptr<web_push::Push> push_;
  std::shared_ptr<browsers::RemoteBrowsers> browsers_;
  std::chrono::milliseconds trust_interval_ = kTrustInterval;
};

}  // namespace tr_remote::server
