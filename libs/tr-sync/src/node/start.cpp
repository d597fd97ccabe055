// Starting and stopping the node, dialling, invites and automatic sync.
#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "node/support.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/text.hpp"
#include "tr_core/home.hpp"
#include "tr_core/legacy.hpp"
#include "tr_core/store.hpp"
#include "tr_net/address_json.hpp"
#include "tr_sync/device_key.hpp"
#include "tr_sync/relays.hpp"

namespace tr_sync {

namespace {

// Reads a decimal port, or nothing when the file is missing, empty or not a plain number, in which
// case start picks a new port. "+8080" with a line break gives 8080.
std::optional<std::uint16_t> saved_port(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Must stay a named string: the trimmed view below points into it.
  const std::string whole = text.str();
  std::string_view t = tr_core::text::trim_unicode(whole);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Five digits at most keeps the sum at 99999 or below, so it cannot overflow. "70000" passes
  // here and is turned down by the range check after the loop.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Turning relays off in the settings wins over configured relays. The extra root certificates are
// set whichever mode is chosen.
tr_net::EndpointOptions endpoint_options(const tr_core::config::SyncConfig& s, const std::optional<OwnRelays>& own,
                                         const std::optional<std::vector<std::string>>& roots,
                                         const tr_net::SecretKey& key) {
  tr_net::EndpointOptions options{.key = key};
  if (!s.relay) {
    options.relays.mode = tr_net::RelayMode::off;
  } else if (own) {
    options.relays.mode = tr_net::RelayMode::own;
    options.relays.urls = own->urls;
    options.relays.token = own->token;
  } else {
    // No relay of this device's own; a paired device's relay is still reached through its address.
    options.relays.mode = tr_net::RelayMode::peers;
  }
  if (roots) options.relays.extra_ca_pem = *roots;
  return options;
}

}  // namespace

namespace detail {

// Polls every 10 ms until the connection has a close reason or the limit has passed. It does not
// tell the caller which came first, and a limit of zero returns at once.
void wait_for_close(const tr_net::Connection& conn, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!conn.close_reason() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// An address without entries does not replace a saved one that has some, or the device could lose
// a working way to dial the peer. A saved address that cannot be parsed counts as empty and is
// overwritten.
void save_peer_address(tr_core::store::Store& store, const tr_net::EndpointAddr& addr) {
  const std::string id = addr.id.to_string();
  if (addr.addrs.empty()) {
    for (const auto& p : store.sync_peers()) {
      if (p.id != id) continue;
      try {
        if (!tr_net::EndpointAddr::parse_json(p.addr).addrs.empty()) return;
      } catch (const std::exception&) {
      }
    }
  }
  store.save_sync_peer(id, addr.to_json());
}

tr_core::model::Time utc_now() {
  // The system clock's tick differs between platforms; the cast gives the same nanosecond type on
  // each.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace detail

void accept_both_alpns(tr_net::Router::Builder& builder, std::string_view alpn, const tr_net::Handler& handler) {
  builder.accept(std::string(alpn), handler);
  if (auto old = tr_core::legacy::old_alpn(alpn)) builder.accept(*old, handler);
}

// Gives a blocking dial a time limit by running it on a detached thread. On a time-out the caller
// gets nothing while the dial runs on; a connection that arrives late is dropped along with the
// task. An exception from the dial in time is rethrown by get().
std::optional<tr_net::Connection> connect_within(const std::shared_ptr<tr_net::Endpoint>& endpoint,
                                                 const tr_net::EndpointAddr& addr, std::string_view alpn,
                                                 std::chrono::milliseconds limit) {
  // The task owns all it uses, since it may outlive this call: the endpoint by shared pointer, the
  // address and the ALPN as copies. A captured string_view could dangle.
  auto task = std::make_shared<std::packaged_task<tr_net::Connection()>>(
      [endpoint, addr, alpn = std::string(alpn)] { return connect(*endpoint, addr, alpn); });
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return done.get();
}

tr_net::Connection connect(tr_net::Endpoint& endpoint, const tr_net::EndpointAddr& addr, std::string_view alpn) {
  tr_net::DialOptions options;
  if (auto old = tr_core::legacy::old_alpn(alpn)) options.extra_alpns.push_back(*old);
  return endpoint.dial(addr, alpn, options);
}

// Binds the endpoint first, because the device id comes from it, then fills the shared state,
// registers the handlers and starts the router last.
std::shared_ptr<Node> Node::start(const fs::path& home, Options options) {
  const fs::path folder = tr_core::home_file(home, tr_core::Location::sync);
  fs::create_directories(folder);
  const auto key = load_or_create_key(folder / "device.key");
  const auto own = own_relays(options.settings);
  const auto roots = relay_roots(options.settings);
  const fs::path port_file = folder / "port";
  const auto port = saved_port(port_file);

  auto config = endpoint_options(options.settings, own, roots, key);
  std::shared_ptr<tr_net::Endpoint> endpoint;
  // Port 0 lets the system choose a free port. Used on a first start and when the saved port
  // cannot be bound; a failure here ends the start.
  const auto bind_any = [&] {
    config.bind = tr_net::SocketAddr::v4({0, 0, 0, 0}, 0);
    try {
      endpoint = tr_net::Endpoint::bind(config);
    } catch (const std::exception& e) {
      throw tr_core::Error::wrap("starting sync endpoint", e);
    }
  };
  std::optional<std::uint16_t> missed;
  if (port) {
    config.bind = tr_net::SocketAddr::v4({0, 0, 0, 0}, *port);
    try {
      endpoint = tr_net::Endpoint::bind(config);
    } catch (const std::exception&) {
      bind_any();
      // The port file is left as it is, so the next start tries the saved port again and peers
      // that know it can reach this device there once more.
      missed = port;
    }
  } else {
    bind_any();
    const auto sockets = endpoint->bound_sockets();
    auto v4 = std::find_if(sockets.begin(), sockets.end(), [](const tr_net::SocketAddr& a) { return !a.v6; });
    if (v4 != sockets.end()) {
      std::ofstream out(port_file, std::ios::binary | std::ios::trunc);
      out << v4->port;
      out.close();
      // Checked after close, because a buffered write may fail only when it is flushed.
      if (!out) throw tr_core::Error(tr_core::Error::Kind::io, fmt::format("writing {}", port_file.string()));
    }
  }

  auto inner = std::make_shared<Inner>();
  inner->store = std::move(options.store);
  inner->replica = folder / "replica.automerge";
  inner->kept.emplace(inner->replica);
  inner->id = endpoint->id().to_string();
  inner->name = options.settings.device_name ? *options.settings.device_name : default_device_name();
  if (own) inner->relay_token = own->token;
  inner->limits = options.limits;

  auto builder = tr_net::Router::builder(endpoint);
  // Each handler holds its own reference to the shared state, so a connection still being served
  // does not depend on the Node object.
  accept_both_alpns(builder, kPairAlpn, [inner](tr_net::Connection c) { serve_pairing(inner, std::move(c)); });
  accept_both_alpns(builder, kSyncAlpn, [inner](tr_net::Connection c) { serve_sync(inner, std::move(c)); });
  if (options.protocols_of) {
    // Called only now because the Trust it hands over works on the shared state, which has to be
    // filled first.
    for (auto& protocol : options.protocols_of(endpoint, Trust(inner)))
      options.protocols.push_back(std::move(protocol));
  }
  for (const auto& protocol : options.protocols) accept_both_alpns(builder, protocol.alpn, protocol.handler);

  std::shared_ptr<Node> node(new Node());
  node->endpoint_ = endpoint;
  node->missed_port_ = missed;
  // Stays empty when relays are off, so that invite does not wait for a relay that is not in use.
  if (options.settings.relay && own) node->relays_ = own->urls;
  node->inner_ = std::move(inner);
  // Nothing after this can fail, so no connection is accepted for a node whose start then breaks
  // off.
  node->router_.emplace(builder.spawn());
  return node;
}

Node::~Node() { shutdown(); }

const std::shared_ptr<Inner>& inner_of(const Node& node) { return node.inner_; }

const std::string& Node::id() const { return inner_->id; }

const std::string& Node::name() const { return inner_->name; }

Trust Node::trust() const { return Trust(inner_); }

std::uint64_t Node::bytes_sent() const { return inner_->bytes_sent; }

std::uint64_t Node::bytes_received() const { return inner_->bytes_received; }

// Stops the router, then waits for an export begun by invite. Resetting the router makes a
// repeated call return early, including the one from the destructor, and also covers a node
// destroyed before its router was set.
void Node::shutdown() {
  {
    std::lock_guard hold(shutdown_lock_);
    if (!router_) return;
    router_->shutdown();
    router_.reset();
  }
  std::lock_guard exporting(exporting_lock_);
  if (exporting_.valid()) exporting_.wait();
}

// The relay wait comes before the address is read at the end, so the code can include the home
// relay. Its result is ignored: when the wait runs out, the invite holds whatever addresses are
// known.
Invite Node::invite() {
  // Without a relay of its own there is nothing to wait for: the code holds the direct addresses at once.
  if (!relays_.empty()) (void)endpoint_->wait_home_relay(kInviteRelayWait);
  std::string token = inner_->add_token();
  {
    // A session exports the store under both locks before its first message; done now, a first sync with a large
    // store does not wait for it. A failure here is the session's to meet and report.
    std::lock_guard hold(exporting_lock_);
    // At most one export runs at a time. The zero wait only asks whether the last one has
    // finished; assigning over a future from std::async that is still running would block until it
    // ends.
    if (!exporting_.valid() || exporting_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      try {
        // Captures the shared state rather than the node, and takes the store lock before the
        // replica lock as a sync session does.
        exporting_ = std::async(std::launch::async, [inner = inner_] {
          try {
            const std::lock_guard store_lock(inner->store->lock);
            auto locked = inner->kept->lock();
            locked.replica().export_store(*inner->store->store);
            if (locked.replica().unsaved()) locked.replica().save();
            locked.keep();
          } catch (const std::exception&) {
          }
        });
      } catch (const std::system_error&) {
        // No thread for it: the session exports as it would have.
      }
    }
  }
  return Invite{endpoint_->addr(), std::move(token), inner_->name, inner_->relay_token};
}

// Owned jointly by the AutoSync and its thread, so it stays valid for a detached thread. The mutex
// guards both stopped and rounds.
struct AutoSync::State {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  int rounds = 0;
};

// The thread holds the node weakly and takes a strong reference for one round only, so automatic
// sync does not keep an unused node alive. The first sync comes after the first wait, not at once.
AutoSync::AutoSync(std::weak_ptr<Node> node, std::chrono::milliseconds interval) : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_, node = std::move(node), interval] {
    std::mt19937_64 random(std::random_device{}());
    // Two devices started together would otherwise dial each other in step every round.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    for (;;) {
      // Drawn afresh each round: an interval of 10000 ms gives a wait between 8000 and 12000 ms.
      const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(double(interval.count()) * jitter(random)));
      {
        std::unique_lock lk(state->m);
        // True means stopped, which ends the thread even in the middle of a wait; a time-out
        // returns false and goes on to sync.
        if (state->cv.wait_for(lk, wait, [&] { return state->stopped; })) return;
      }
      auto strong = node.lock();
      if (!strong) return;
      try {
        (void)strong->sync_all();
      } catch (const std::exception&) {
        // A round that cannot read the device list waits for the next one.
      }
      // Released before the lock and the next wait. If this was the last reference, the node shuts
      // down here, on this thread.
      strong.reset();
      std::lock_guard lk(state->m);
      // Failed rounds count too.
      ++state->rounds;
    }
  });
}

AutoSync::~AutoSync() {
  // Without an earlier stop() the thread goes on by itself until it finds the node gone. A thread
  // still joinable at destruction would terminate the program.
  if (thread_.joinable()) thread_.detach();
}

// The flag is set under the mutex so that the thread cannot miss the wake-up between its check and
// its wait. The join lets a round in progress finish, so this can take as long as a whole
// sync_all. A second call finds nothing to join.
void AutoSync::stop() {
  {
    std::lock_guard lk(state_->m);
    state_->stopped = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

int AutoSync::rounds() const {
  std::lock_guard lk(state_->m);
  return state_->rounds;
}

std::shared_ptr<AutoSync> Node::spawn_auto_sync(const std::shared_ptr<Node>& node, std::chrono::milliseconds interval) {
  return std::make_shared<AutoSync>(node, interval);
}

}  // namespace tr_sync
