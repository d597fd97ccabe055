#pragma once
// An endpoint's state, which the public handles share: its UDP socket and the
// virtual paths beside it, its connections, and the strand of its I/O thread on
// which all QUIC work runs. Its member functions are spread over the units of
// their role: endpoint_tls, endpoint_io, endpoint_conns, endpoint_router,
// endpoint_paths; endpoint_api holds the public handles on it.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "endpoint_addr.hpp"
#include "endpoint_admission.hpp"
#include "endpoint_cids.hpp"
#include "endpoint_conn.hpp"
#include "endpoint_udp.hpp"
#include "relay/relay_path.hpp"
#include "relay/virtual_path.hpp"
#include "tr_net/endpoint.hpp"

namespace tr_net::detail {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kPacketBuf = 1452;
// The UDP payload of an Ethernet frame: routes that carry more let a connection size its packets itself.
constexpr std::size_t kEthernetPayload = 1500 - 28;
// Large packets whose stream bytes stay unacknowledged this long, and for three probe timeouts, count as dropped.
constexpr auto kLargeLostAfter = std::chrono::milliseconds(250);
// Written bytes a stream may hold unacknowledged before `write` waits.
constexpr std::uint64_t kSendWindow = 4u << 20;
constexpr std::uint64_t kStreamWindow = 4u << 20;
constexpr std::uint64_t kConnWindow = 16u << 20;
constexpr std::uint64_t kMaxStreams = 100;
constexpr std::uint64_t kCreditStep = 256u << 10;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kKeepAlive = std::chrono::seconds(10);
// How long a close waits for the data of finished streams to be acknowledged. At high loss the
// retransmission timer backs off past a second, so one second cut replies short.
constexpr auto kCloseWait = std::chrono::seconds(5);
constexpr auto kMaxAckDelay = std::chrono::milliseconds(5);
constexpr auto kDialStagger = std::chrono::milliseconds(250);
// A connection on a relay tries its peer's direct addresses this often.
constexpr auto kMigrateEvery = std::chrono::milliseconds(1000);
// How long the token of a Retry is good for.
constexpr auto kRetryTokenLife = std::chrono::seconds(10);

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

// A connection ID of kCidLen random bytes.
ngtcp2_cid random_cid();

// The error of a call on a connection that ended.
inline Error closed_error(const CloseReason& r) { return Error(ErrorKind::closed, describe(r), r); }

struct HandlerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Inbox {
  std::mutex m;
  std::deque<std::pair<EndpointId, std::vector<std::uint8_t>>> items;
  bool posted = false;
};

struct PathEntry {
  std::shared_ptr<VirtualPath> path;
  // A configured relay (or an attached path) may be the home relay; one
  // connected only to reach a peer's relay may not.
  bool home = true;
  std::shared_ptr<RelayPath> relay;  // when the path is a relay client of the endpoint's own
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  explicit EndpointState(const SecretKey& k) : key(k), id(k.public_key()), strand(asio::make_strand(io)), sock(io) {}
  ~EndpointState() { close(); }

  SecretKey key;
  EndpointId id;
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand;
  asio::ip::udp::socket sock;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  gnutls_certificate_credentials_t cred = nullptr;
  SockAddr local_udp;

  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  std::map<std::string, Handler> handlers;
  CidTable by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::vector<HandlerThread> handler_threads;
  // Server connections still in their handshake, in all and by source address.
  HandshakeBudget handshakes;
  // The key of this endpoint's Retry tokens.
  std::array<std::uint8_t, 32> token_secret{};
  // The key of its stateless reset tokens, made from the endpoint's own key: the same endpoint started again on
  // its port recognises the connections it had and resets them.
  std::array<std::uint8_t, 32> reset_secret{};
  // Connections that read packets and have not answered yet.
  std::vector<std::shared_ptr<ConnState>> dirty;
  // Relay clients run on an I/O thread of their own; it outlives the paths.
  asio::io_context relay_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> relay_work;
  std::thread relay_thread;
  std::vector<PathEntry> paths;
  RelayOptions relay_options;
  Resolver resolver;
  std::map<std::pair<std::uint16_t, EndpointId>, std::uint64_t> virtual_slots;
  std::map<std::uint64_t, std::pair<std::uint16_t, EndpointId>> virtual_peers;

  // The UDP socket's batched reads and sends, and the packets a connection writes before they leave.
  UdpIo udp;
  std::vector<std::uint8_t> txbuf = std::vector<std::uint8_t>(kMaxUdpPayload);
  // Whether stream bytes or acknowledgements came that a caller may wait for; the waiters are woken once a pass.
  bool woken = false;

  // Endpoint start and stop: the keys and TLS credentials, the UDP socket, the I/O thread.
  void start(const SocketAddr& bind);
  void start_tls();
  void bind_udp(const SocketAddr& bind);
  void run();
  void close();
  void start_receive();
  void read_udp();

  // All below run on the strand with `m` held.
  void flush_dirty();
  void on_datagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void read_packet(ConnState& c, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                   std::size_t len);
  void accept_initial(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  bool setup(ConnState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
             std::uint32_t version, const ngtcp2_cid* retry_scid = nullptr, std::span<const std::uint8_t> token = {});
  bool setup_tls(ConnState& c);
  void send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  bool offer_as_reset(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void send_stateless_reset(const SockAddr& remote, const ngtcp2_cid& dcid, std::size_t len);
  void end_handshake(ConnState& c);
  void start_client(const std::shared_ptr<ConnState>& c);
  void write_conn(ConnState& c);
  // The size of the connection's next packets on `path`.
  std::size_t packet_size(ConnState& c, const SockAddr& path);
  void send_packet(const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  // Packets of `seg` bytes each, the last possibly shorter, one after another in data[0, len).
  void send_packets(const SockAddr& remote, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void wake() { woken = true; }
  void wake_waiters() {
    if (!woken) return;
    woken = false;
    cv.notify_all();
  }
  void arm(ConnState& c);
  void on_timer(ConnState& c);
  void fail(ConnState& c, int rv);
  void close_now(ConnState& c, const ngtcp2_ccerr& ccerr);
  void enter_period(ConnState& c, ConnState::Phase phase);
  void remove(ConnState& c);
  void deliver(ConnState& c);
  void give_credit(ConnState& c);
  void register_cid(ConnState& c, const std::string& key);
  SockAddr virtual_remote(std::uint16_t path, const EndpointId& peer);
  std::uint16_t add_path(const std::shared_ptr<VirtualPath>& path, bool home, std::shared_ptr<RelayPath> relay);
  std::uint16_t add_relay(const RelayUrl& url, bool home);
  std::optional<std::uint16_t> home_index() const;
  std::optional<std::uint16_t> relay_path_for(const EndpointAddr& addr);
  void try_migrate(ConnState& c);
  void schedule_migration(ConnState& c, std::chrono::milliseconds delay);

  // From any thread, `m` not held.
  void post_flush(const std::shared_ptr<ConnState>& c, Lock& lk);
  template <typename F>
  void post(F&& f) {
    asio::post(strand, std::forward<F>(f));
  }
};

// Closes the connection unless it ended already; first gives the peer up to
// kCloseWait to acknowledge what was written.
void close_connection(EndpointState& ep, const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string reason);

}  // namespace tr_net::detail
