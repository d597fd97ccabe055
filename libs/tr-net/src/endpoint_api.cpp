#include "tr_net/endpoint.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "quic_api.hpp"
#include "relay_path.hpp"
#include "virtual_path.hpp"

namespace tr_net {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kPacketBuf = 1452;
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
// A closing connection answers at most this many packets with its close.
constexpr int kCloseResends = 16;
// Handshakes in progress that an endpoint serves: past the first number an
// Initial from an address not yet validated is answered with a Retry, which
// costs nothing to keep; past the others Initials are dropped until some end.
constexpr std::size_t kRetryAbove = 16;
constexpr std::size_t kMaxHandshakes = 256;
constexpr std::size_t kMaxHandshakesPerSource = 32;
// How long the token of a Retry is good for.
constexpr auto kRetryTokenLife = std::chrono::seconds(10);

// Ed25519 SubjectPublicKeyInfo and PKCS #8 private key, around the raw bytes.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Only TLS 1.3, raw public keys both ways, Ed25519 signatures.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519";

// Addresses standing for (virtual path, peer) pairs inside ngtcp2's paths.
constexpr std::uint8_t kVirtualPrefix[] = {0xfd, 0x00, 0x74, 0x72, 0x6e, 0x65, 0x74, 0x00};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  bool is_virtual() const {
    if (storage.ss_family != AF_INET6) return false;
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return std::memcmp(s6->sin6_addr.s6_addr, kVirtualPrefix, sizeof kVirtualPrefix) == 0;
  }
  static SockAddr from(const ngtcp2_addr& a) {
    SockAddr s;
    std::memcpy(&s.storage, a.addr, a.addrlen);
    s.len = a.addrlen;
    return s;
  }
  static SockAddr from(const SocketAddr& a) {
    SockAddr s;
    if (a.v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
      s6->sin6_family = AF_INET6;
      std::memcpy(s6->sin6_addr.s6_addr, a.ip.data(), 16);
      s6->sin6_port = htons(a.port);
      s6->sin6_scope_id = a.scope;
      s.len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&s.storage);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, a.ip.data(), 4);
      s4->sin_port = htons(a.port);
      s.len = sizeof(sockaddr_in);
    }
    return s;
  }
  static SockAddr virtual_addr(std::uint64_t slot, std::uint16_t path) {
    SockAddr s;
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    s6->sin6_family = AF_INET6;
    std::memcpy(s6->sin6_addr.s6_addr, kVirtualPrefix, sizeof kVirtualPrefix);
    for (int i = 0; i < 8; ++i) s6->sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(slot >> (8 * i));
    s6->sin6_port = htons(path);
    s.len = sizeof(sockaddr_in6);
    return s;
  }
  std::uint64_t virtual_slot() const {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::uint64_t slot = 0;
    for (int i = 8; i < 16; ++i) slot = slot << 8 | s6->sin6_addr.s6_addr[i];
    return slot;
  }
};

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

bool same_address(const SockAddr& a, const SockAddr& b) {
  if (a.storage.ss_family != b.storage.ss_family) return false;
  if (a.storage.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port && std::memcmp(x->sin6_addr.s6_addr, y->sin6_addr.s6_addr, 16) == 0;
}

// The sender's IP address (a peer on a path stands for one), without the port.
std::string source_of(const SockAddr& a) {
  if (a.storage.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return cid_key(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr), 4);
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  return cid_key(s6->sin6_addr.s6_addr, 16);
}

bool remote_initiated(bool server, std::int64_t id) { return ((id & 1) == 1) != server; }
bool is_bidi(std::int64_t id) { return (id & 2) == 0; }

}  // namespace

struct StreamState {
  explicit StreamState(std::int64_t i) : id(i) {}
  std::int64_t id;
  // Receiving side.
  std::string recv;
  std::size_t recv_pos = 0;
  std::uint64_t credit = 0;  // bytes read and not yet given back to the peer
  bool fin = false;
  std::optional<std::uint64_t> reset;
  bool read_stopped = false;
  // Sending side: the written bytes not yet acknowledged, in chunks that never
  // move once written, as ngtcp2 keeps pointers into them until they are acknowledged.
  struct Chunk {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Chunk> send;
  std::uint64_t end = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool local_reset = false;
  std::optional<std::uint64_t> stopped;
  bool closed = false;

  std::uint64_t write_end() const { return end; }
  std::size_t available() const { return recv.size() - recv_pos; }
  bool send_pending() const {
    return !stopped && !local_reset && !closed && (sent < write_end() || (fin_requested && !fin_sent));
  }
  // Written bytes acknowledged; with a finish, the finish acknowledged too, which
  // ngtcp2 shows only by closing the stream once the peer's side ended as well.
  bool delivered() const { return stopped || local_reset || closed || (!fin_requested && acked >= write_end()); }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  enum class Phase { live, closing, draining, gone };

  ConnState(EndpointState* e, bool is_server, const asio::any_io_executor& ex)
      : ep(e), server(is_server), timer(ex), migrate_timer(ex) {}
  ~ConnState();

  EndpointState* ep;
  bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  SockAddr local;
  SockAddr remote;
  // The source whose handshakes in progress this one counts among, until it completes or goes.
  std::optional<std::string> handshaking_from;
  std::optional<EndpointId> expected;
  std::optional<EndpointId> peer;
  std::vector<std::string> offered;
  std::vector<gnutls_datum_t> alpn_datums;
  std::string alpn;
  std::string verify_error;
  bool established = false;
  bool to_deliver = false;
  bool close_requested = false;
  std::optional<CloseReason> reason;
  Phase phase = Phase::live;
  std::vector<std::uint8_t> close_pkt;
  int close_resends = 0;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::vector<std::string> cids;
  std::uint64_t credit_gen = 0;
  std::uint64_t conn_credit = 0;
  bool flush_posted = false;
  bool dirty = false;
  asio::steady_timer timer;
  // Direct addresses a connection on a relay moves to once one validates.
  std::vector<SockAddr> migrate_to;
  std::size_t migrate_next = 0;
  bool probing = false;
  asio::steady_timer migrate_timer;

  bool on_relay() const {
    if (!conn) return remote.is_virtual();
    const auto* p = quic::api().ngtcp2_conn_get_path(conn);
    return SockAddr::from(p->remote).is_virtual();
  }
};

struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointState> e, std::shared_ptr<ConnState> conn)
      : ep(std::move(e)), c(std::move(conn)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointState> ep;
  std::shared_ptr<ConnState> c;
};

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
  std::map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::set<std::shared_ptr<ConnState>> conns;
  std::vector<HandlerThread> handler_threads;
  // Server connections still in their handshake, in all and by source address.
  std::size_t handshakes = 0;
  std::map<std::string, std::size_t> handshakes_by_source;
  // The key of this endpoint's Retry tokens.
  std::array<std::uint8_t, 32> token_secret{};
  // The key of its stateless reset tokens, made from the endpoint's own key: the same endpoint started again on
  // its port recognises the connections it had and resets them.
  std::array<std::uint8_t, 32> reset_secret{};
  // Connection IDs of connections that ended here, until the peer's idle time-out has passed: their late packets
  // are dropped, as the end was this endpoint's own; only one started again knows nothing of them and resets.
  std::map<std::string, Clock::time_point> gone_cids;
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

  std::array<std::uint8_t, 65536> rbuf{};
  asio::ip::udp::endpoint rfrom;

  // Endpoint start and stop.
  void start(const SocketAddr& bind);
  void close();
  void start_receive();

  // All below run on the strand with `m` held.
  void flush_dirty();
  void on_datagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void read_packet(ConnState& c, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                   std::size_t len);
  void accept_initial(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  bool setup(ConnState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
             std::uint32_t version, const ngtcp2_cid* retry_scid = nullptr, ngtcp2_vec token = {});
  void send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd);
  bool recently_gone(const std::string& cid);
  bool offer_as_reset(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void send_stateless_reset(const SockAddr& remote, const ngtcp2_cid& dcid, std::size_t len);
  void end_handshake(ConnState& c);
  void start_client(const std::shared_ptr<ConnState>& c);
  void write_conn(ConnState& c);
  void send_packet(const SockAddr& remote, const std::uint8_t* data, std::size_t len);
  void arm(ConnState& c);
  void on_timer(ConnState& c);
  void fail(ConnState& c, int rv);
  void close_now(ConnState& c, const ngtcp2_connection_close_error& ccerr);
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

namespace {

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return conn_of(ref->user_data)->conn; }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { ::randombytes_buf(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto& c = *conn_of(ud);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  ::randombytes_buf(bytes.data(), cidlen);
  quic::api().ngtcp2_cid_init(cid, bytes.data(), cidlen);
  if (quic::api().ngtcp2_crypto_generate_stateless_reset_token(token, c.ep->reset_secret.data(),
                                                               c.ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c.ep->register_cid(c, cid_key(bytes.data(), cidlen));
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = *conn_of(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  const auto it = c.ep->by_cid.find(key);
  if (it != c.ep->by_cid.end() && it->second.get() == &c) c.ep->by_cid.erase(it);
  std::erase(c.cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& c = *conn_of(ud);
  const auto& q = quic::api();
  gnutls_datum_t selected{};
  if (q.gnutls_alpn_get_selected_protocol(c.tls, &selected) != 0) {
    c.verify_error = "no common application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  if (std::find(c.offered.begin(), c.offered.end(), c.alpn) == c.offered.end()) {
    c.verify_error = "the peer chose an application protocol that was not offered";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c.peer) {
    c.verify_error = "the peer presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.established = true;
  if (c.server) c.to_deliver = true;
  c.ep->end_handshake(c);
  c.ep->cv.notify_all();
  return 0;
}

StreamState* stream_of(ConnState& c, std::int64_t id) {
  const auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto* s = stream_of(c, id);
  if (!s || s->read_stopped) {
    const auto& q = quic::api();
    q.ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    q.ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (s->recv_pos > 65536 && s->recv_pos * 2 > s->recv.size()) {
    s->recv.erase(0, s->recv_pos);
    s->recv_pos = 0;
  }
  s->recv.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  c.ep->cv.notify_all();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto* s = stream_of(c, id);
  if (!s) return 0;
  // ngtcp2 reports the acknowledged prefix of the stream as it grows.
  s->acked = std::max(s->acked, offset + len);
  while (!s->send.empty() && s->send.front().offset + s->send.front().bytes.size() <= s->acked) s->send.pop_front();
  c.ep->cv.notify_all();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto& c = *conn_of(ud);
  if (!is_bidi(id) || !remote_initiated(c.server, id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  c.streams[id] = s;
  c.incoming.push_back(std::move(s));
  c.ep->cv.notify_all();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = *conn_of(ud);
  if (auto* s = stream_of(c, id)) {
    s->closed = true;
    if (!s->fin && !s->reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->reset = code;
    c.streams.erase(id);
  }
  if (is_bidi(id) && remote_initiated(c.server, id)) quic::api().ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c.ep->cv.notify_all();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto& c = *conn_of(ud);
  if (auto* s = stream_of(c, id)) s->reset = code;
  c.ep->cv.notify_all();
  return 0;
}

int cb_stop_sending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = *conn_of(ud);
  if (auto* s = stream_of(c, id)) {
    s->stopped = code;
    quic::api().ngtcp2_conn_shutdown_stream_write(conn, id, code);
  }
  c.ep->cv.notify_all();
  return 0;
}

int cb_more_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  auto& c = *conn_of(ud);
  ++c.credit_gen;
  c.ep->cv.notify_all();
  return 0;
}

int cb_more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto& c = *conn_of(ud);
  if (c.server || c.migrate_to.empty()) return 0;
  // Migration may start only now; not from inside ngtcp2's own call.
  c.ep->post([ep = c.ep, weak = std::weak_ptr<ConnState>(c.shared_from_this())] {
    const auto c = weak.lock();
    if (!c) return;
    Lock lk(ep->m);
    ep->try_migrate(*c);
  });
  return 0;
}

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, ngtcp2_path_validation_result res,
                       void* ud) {
  auto& c = *conn_of(ud);
  if (c.server) return 0;
  c.probing = false;
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS && !SockAddr::from(path->remote).is_virtual()) {
    c.migrate_to.clear();
    c.migrate_timer.cancel();
  }
  c.ep->cv.notify_all();
  return 0;
}

int verify_peer(gnutls_session_t session) {
  const auto& q = quic::api();
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(q.gnutls_session_get_ptr(session));
  auto& c = *conn_of(ref->user_data);
  if (q.gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c.verify_error = "the peer presented no raw public key";
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* list = q.gnutls_certificate_get_peers(session, &count);
  if (!list || count != 1 || list[0].size != sizeof kSpkiPrefix + 32 ||
      std::memcmp(list[0].data, kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    c.verify_error = "the peer's key is not an Ed25519 key";
    return -1;
  }
  try {
    const auto id = EndpointId::from_bytes(std::span(list[0].data + sizeof kSpkiPrefix, 32));
    if (c.expected && *c.expected != id) {
      c.verify_error = "the peer presented the key " + id.to_string() + ", not " + c.expected->to_string();
      return -1;
    }
    c.peer = id;
  } catch (const Error&) {
    c.verify_error = "the peer's key is not an Ed25519 key";
    return -1;
  }
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  const auto& q = quic::api();
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = q.ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = q.ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = q.ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = q.ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = q.ngtcp2_crypto_encrypt_cb;
  cb.decrypt = q.ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = q.ngtcp2_crypto_hp_mask_cb;
  cb.update_key = q.ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = q.ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = q.ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = q.ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = q.ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.stream_stop_sending = cb_stop_sending;
  cb.extend_max_local_streams_bidi = cb_more_streams;
  cb.extend_max_stream_data = cb_more_stream_data;
  cb.path_validation = cb_path_validation;
  cb.handshake_confirmed = cb_handshake_confirmed;
  return cb;
}

Error closed_error(const CloseReason& r) { return Error(ErrorKind::closed, describe(r), r); }

ngtcp2_cid random_cid() {
  std::array<std::uint8_t, kCidLen> bytes{};
  ::randombytes_buf(bytes.data(), bytes.size());
  ngtcp2_cid cid{};
  quic::api().ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return cid;
}

}  // namespace

ConnState::~ConnState() {
  if (!quic::loaded()) return;
  const auto& q = quic::api();
  if (conn) q.ngtcp2_conn_del(conn);
  if (tls) q.gnutls_deinit(tls);
}

void EndpointState::register_cid(ConnState& c, const std::string& key) {
  by_cid[key] = c.shared_from_this();
  c.cids.push_back(key);
}

void EndpointState::start(const SocketAddr& bind) {
  const auto& q = quic::api();
  ::randombytes_buf(token_secret.data(), token_secret.size());
  static constexpr std::string_view kResetLabel = "tallowreach stateless reset v1";
  ::crypto_generichash(reset_secret.data(), reset_secret.size(),
                       reinterpret_cast<const std::uint8_t*>(kResetLabel.data()), kResetLabel.size(), key.seed().data(),
                       key.seed().size());
  if (q.gnutls_certificate_allocate_credentials(&cred) != 0)
    throw Error(ErrorKind::load, "cannot make TLS credentials");
  std::vector<std::uint8_t> spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  const auto pub = id.bytes();
  spki.insert(spki.end(), pub.begin(), pub.end());
  std::vector<std::uint8_t> pkcs8(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix));
  pkcs8.insert(pkcs8.end(), key.seed().begin(), key.seed().end());
  gnutls_datum_t spki_d{spki.data(), static_cast<unsigned>(spki.size())};
  gnutls_datum_t key_d{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
  const int rv =
      q.gnutls_certificate_set_rawpk_key_mem(cred, &spki_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0, 0);
  ::sodium_memzero(pkcs8.data(), pkcs8.size());
  if (rv != 0) throw Error(ErrorKind::load, std::string("cannot use the key for TLS: ") + q.gnutls_strerror(rv));

  if (bind.v6) throw Error(ErrorKind::invalid, "the bind address must be an IPv4 address");
  const auto ip =
      asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{bind.ip[0], bind.ip[1], bind.ip[2], bind.ip[3]});
  asio::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.bind(asio::ip::udp::endpoint(ip, bind.port), ec);
  if (ec) throw Error(ErrorKind::io, "binding " + bind.to_string() + ": " + ec.message());
  sock.non_blocking(true, ec);
  const auto local = sock.local_endpoint();
  std::memcpy(&local_udp.storage, local.data(), local.size());
  local_udp.len = static_cast<socklen_t>(local.size());
  work.emplace(io.get_executor());
  start_receive();
  thread = std::thread([this] { io.run(); });
}

void EndpointState::start_receive() {
  sock.async_receive_from(asio::buffer(rbuf), rfrom,
                          asio::bind_executor(strand, [this](const asio::error_code& ec, std::size_t n) {
                            if (ec == asio::error::operation_aborted) return;
                            Lock lk(m);
                            if (closed) return;
                            // What else waits is read too, and each connection answers once.
                            asio::error_code more = ec;
                            for (int i = 0; i < 64 && !more; ++i) {
                              SockAddr from;
                              std::memcpy(&from.storage, rfrom.data(), rfrom.size());
                              from.len = static_cast<socklen_t>(rfrom.size());
                              on_datagram(local_udp, from, rbuf.data(), n);
                              n = sock.receive_from(asio::buffer(rbuf), rfrom, 0, more);
                            }
                            flush_dirty();
                            lk.unlock();
                            start_receive();
                          }));
}

void EndpointState::on_datagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                std::size_t len) {
  const auto& q = quic::api();
  ngtcp2_version_cid vc{};
  if (q.ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  const auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) {
    if (data[0] & 0x80) {
      accept_initial(local, remote, data, len);
    } else if (!recently_gone(cid_key(vc.dcid, vc.dcidlen)) && !offer_as_reset(local, remote, data, len)) {
      ngtcp2_cid dcid{};
      q.ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
      send_stateless_reset(remote, dcid, len);
    }
    return;
  }
  const auto c = it->second;
  if (c->phase == ConnState::Phase::closing) {
    if (c->close_resends++ < kCloseResends && !c->close_pkt.empty())
      send_packet(c->remote, c->close_pkt.data(), c->close_pkt.size());
    return;
  }
  if (c->phase != ConnState::Phase::live) return;
  read_packet(*c, local, remote, data, len);
}

void EndpointState::read_packet(ConnState& c, const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                std::size_t len) {
  const auto& q = quic::api();
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.sa());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(remote.sa());
  path.remote.addrlen = remote.len;
  ngtcp2_pkt_info pi{};
  const int rv = q.ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  if (c.to_deliver) {
    c.to_deliver = false;
    deliver(c);
  }
  if (!c.dirty) {
    c.dirty = true;
    dirty.push_back(c.shared_from_this());
  }
}

void EndpointState::flush_dirty() {
  auto conns = std::move(dirty);
  dirty.clear();
  for (const auto& c : conns) {
    c->dirty = false;
    write_conn(*c);
  }
}

bool EndpointState::setup(ConnState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                          std::uint32_t version, const ngtcp2_cid* retry_scid, ngtcp2_vec token) {
  const auto& q = quic::api();
  ngtcp2_settings settings;
  q.ngtcp2_settings_default_versioned(NGTCP2_SETTINGS_VERSION, &settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = ns(kHandshakeTimeout);
  settings.max_window = kConnWindow * 2;
  settings.max_stream_window = kStreamWindow * 2;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.token = token;
  ngtcp2_transport_params params;
  q.ngtcp2_transport_params_default_versioned(NGTCP2_TRANSPORT_PARAMS_VERSION, &params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(kIdleTimeout);
  // Acknowledged soon, so a lost packet is sent again soon: a close waits at most 1 s for that.
  params.max_ack_delay = ns(kMaxAckDelay);
  if (original_dcid) params.original_dcid = *original_dcid;
  if (retry_scid) {
    params.retry_scid = *retry_scid;
    params.retry_scid_present = 1;
  }
  if (c.server) {
    if (q.ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                       reset_secret.size(), &scid) != 0) {
      c.verify_error = "cannot make a stateless reset token";
      return false;
    }
    params.stateless_reset_token_present = 1;
  }

  ngtcp2_path path{};
  path.local.addr = c.local.sa();
  path.local.addrlen = c.local.len;
  path.remote.addr = c.remote.sa();
  path.remote.addrlen = c.remote.len;
  const auto cb = callbacks(c.server);
  int rv = c.server
               ? q.ngtcp2_conn_server_new_versioned(&c.conn, &dcid, &scid, &path, version, NGTCP2_CALLBACKS_VERSION,
                                                    &cb, NGTCP2_SETTINGS_VERSION, &settings,
                                                    NGTCP2_TRANSPORT_PARAMS_VERSION, &params, nullptr, &c)
               : q.ngtcp2_conn_client_new_versioned(&c.conn, &dcid, &scid, &path, version, NGTCP2_CALLBACKS_VERSION,
                                                    &cb, NGTCP2_SETTINGS_VERSION, &settings,
                                                    NGTCP2_TRANSPORT_PARAMS_VERSION, &params, nullptr, &c);
  if (rv != 0) {
    c.verify_error = std::string("cannot start QUIC: ") + q.ngtcp2_strerror(rv);
    return false;
  }
  const unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  if (q.gnutls_init(&c.tls, flags) != 0) {
    c.tls = nullptr;
    c.verify_error = "cannot start TLS";
    return false;
  }
  const bool ok = q.gnutls_priority_set_direct(c.tls, kPriority, nullptr) == 0 &&
                  (c.server ? q.ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                            : q.ngtcp2_crypto_gnutls_configure_client_session(c.tls)) == 0 &&
                  q.gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) == 0;
  if (!ok) {
    c.verify_error = "cannot set up TLS";
    return false;
  }
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  q.gnutls_session_set_ptr(c.tls, &c.ref);
  q.gnutls_session_set_verify_function(c.tls, verify_peer);
  if (c.server) q.gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  for (const auto& a : c.offered)
    c.alpn_datums.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if (q.gnutls_alpn_set_protocols(c.tls, c.alpn_datums.data(), static_cast<unsigned>(c.alpn_datums.size()),
                                  GNUTLS_ALPN_MANDATORY) != 0) {
    c.verify_error = "cannot offer the application protocols";
    return false;
  }
  q.ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  q.ngtcp2_conn_set_keep_alive_timeout(c.conn, ns(kKeepAlive));
  register_cid(c, cid_key(scid.data, scid.datalen));
  conns.insert(c.shared_from_this());
  return true;
}

void EndpointState::accept_initial(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                   std::size_t len) {
  const auto& q = quic::api();
  if (handlers.empty() || closed) return;
  ngtcp2_pkt_hd hd{};
  if (q.ngtcp2_accept(&hd, data, len) != 0) return;
  // A Retry's token shows that the address is the sender's: it received the Retry sent there.
  ngtcp2_cid original{};
  bool validated = false;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (q.ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                           token_secret.size(), hd.version, remote.sa(), remote.len, &hd.dcid,
                                           ns(kRetryTokenLife), now_ts()) != 0)
      return;
    validated = true;
  }
  const std::string source = source_of(remote);
  const auto from_source = handshakes_by_source.find(source);
  const std::size_t of_source = from_source == handshakes_by_source.end() ? 0 : from_source->second;
  if (handshakes >= kMaxHandshakes || of_source >= kMaxHandshakesPerSource) return;
  // Over a relay the sender's key was checked already; only UDP addresses can be forged.
  if (!validated && handshakes >= kRetryAbove && !remote.is_virtual()) {
    send_retry(remote, hd);
    return;
  }
  auto c = std::make_shared<ConnState>(this, true, strand);
  c->local = local;
  c->remote = remote;
  for (const auto& [alpn, _] : handlers) c->offered.push_back(alpn);
  const auto scid = random_cid();
  if (!setup(*c, hd.scid, scid, validated ? &original : &hd.dcid, hd.version, validated ? &hd.dcid : nullptr,
             validated ? hd.token : ngtcp2_vec{})) {
    conns.erase(c);
    for (const auto& k : c->cids) by_cid.erase(k);
    return;
  }
  ++handshakes;
  ++handshakes_by_source[source];
  c->handshaking_from = source;
  // Retransmitted Initials still carry the client's first connection ID.
  register_cid(*c, cid_key(hd.dcid.data, hd.dcid.datalen));
  read_packet(*c, local, remote, data, len);
}

void EndpointState::send_retry(const SockAddr& remote, const ngtcp2_pkt_hd& hd) {
  const auto& q = quic::api();
  const auto scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto token_len =
      q.ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(), hd.version,
                                           remote.sa(), remote.len, &scid, &hd.dcid, now_ts());
  if (token_len < 0) return;
  std::array<std::uint8_t, kPacketBuf> buf{};
  const auto n = q.ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(token_len));
  if (n > 0) send_packet(remote, buf.data(), static_cast<std::size_t>(n));
}

bool EndpointState::recently_gone(const std::string& cid) {
  const auto it = gone_cids.find(cid);
  if (it == gone_cids.end()) return false;
  if (it->second > Clock::now()) return true;
  gone_cids.erase(it);
  return false;
}

bool EndpointState::offer_as_reset(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                   std::size_t len) {
  // A stateless reset comes under a connection ID of none here: the connections on the path it came by check it.
  if (len < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return false;
  const auto& q = quic::api();
  std::vector<std::shared_ptr<ConnState>> on_path;
  for (const auto& c : conns) {
    if (c->phase == ConnState::Phase::live && c->conn &&
        same_address(SockAddr::from(q.ngtcp2_conn_get_path(c->conn)->remote), remote))
      on_path.push_back(c);
  }
  for (const auto& c : on_path) read_packet(*c, local, remote, data, len);
  return !on_path.empty();
}

void EndpointState::send_stateless_reset(const SockAddr& remote, const ngtcp2_cid& dcid, std::size_t len) {
  // Smaller than the packet it answers, so that two endpoints never reset each other without end.
  constexpr std::size_t kMost = 41;
  if (len < 2 + NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN) return;
  const auto& q = quic::api();
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (q.ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &dcid) !=
      0)
    return;
  std::array<std::uint8_t, kMost> random{};
  const std::size_t random_len = std::min(kMost, len - 2 - NGTCP2_STATELESS_RESET_TOKENLEN);
  ::randombytes_buf(random.data(), random_len);
  std::array<std::uint8_t, 1 + kMost + NGTCP2_STATELESS_RESET_TOKENLEN> buf{};
  const auto n = q.ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(), random.data(), random_len);
  if (n > 0) send_packet(remote, buf.data(), static_cast<std::size_t>(n));
}

void EndpointState::end_handshake(ConnState& c) {
  if (!c.handshaking_from) return;
  --handshakes;
  const auto it = handshakes_by_source.find(*c.handshaking_from);
  if (it != handshakes_by_source.end() && --it->second == 0) handshakes_by_source.erase(it);
  c.handshaking_from.reset();
}

void EndpointState::start_client(const std::shared_ptr<ConnState>& c) {
  if (closed) {
    c->reason = CloseReason{CloseKind::endpoint, 0, ""};
    cv.notify_all();
    return;
  }
  const auto dcid = random_cid();
  const auto scid = random_cid();
  if (!setup(*c, dcid, scid, nullptr, NGTCP2_PROTO_VER_V1)) {
    c->reason = CloseReason{CloseKind::transport, 0, c->verify_error};
    remove(*c);
    return;
  }
  write_conn(*c);
}

void EndpointState::send_packet(const SockAddr& remote, const std::uint8_t* data, std::size_t len) {
  if (remote.is_virtual()) {
    const auto it = virtual_peers.find(remote.virtual_slot());
    if (it == virtual_peers.end() || it->second.first >= paths.size()) return;
    paths[it->second.first].path->send(it->second.second, std::span(data, len));
    return;
  }
  asio::ip::udp::endpoint to;
  std::memcpy(to.data(), remote.sa(), remote.len);
  to.resize(remote.len);
  asio::error_code ec;
  // A full socket buffer drops the packet, as the network may.
  sock.send_to(asio::buffer(data, len), to, 0, ec);
}

void EndpointState::write_conn(ConnState& c) {
  if (c.phase != ConnState::Phase::live || !c.conn) return;
  const auto& q = quic::api();
  std::array<std::uint8_t, kPacketBuf> buf{};
  ngtcp2_path_storage ps;
  q.ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t max_pkts =
      c.established ? std::max<std::size_t>(1, q.ngtcp2_conn_get_send_quantum(c.conn) / kPacketBuf) : 64;
  std::vector<StreamState*> ready;
  for (auto& [id, s] : c.streams)
    if (s->send_pending()) ready.push_back(s.get());
  std::size_t next = 0;
  std::size_t pkts = 0;
  for (;;) {
    StreamState* s = nullptr;
    while (!ready.empty()) {
      s = ready[next % ready.size()];
      if (s->send_pending()) break;
      ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(next % ready.size()));
      s = nullptr;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::array<ngtcp2_vec, 8> vecs{};
    std::size_t nvecs = 0;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      for (auto& chunk : s->send) {
        const std::uint64_t chunk_end = chunk.offset + chunk.bytes.size();
        if (chunk_end <= s->sent) continue;
        const std::uint64_t from = s->sent > chunk.offset ? s->sent - chunk.offset : 0;
        vecs[nvecs++] = {chunk.bytes.data() + from, chunk.bytes.size() - from};
        if (nvecs == vecs.size()) break;
      }
      // The finish goes with the last bytes, never ahead of bytes left out of this call.
      if (s->fin_requested &&
          (s->send.empty() || nvecs == 0 ||
           vecs[nvecs - 1].base + vecs[nvecs - 1].len == s->send.back().bytes.data() + s->send.back().bytes.size()))
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    const auto n =
        q.ngtcp2_conn_writev_stream_versioned(c.conn, &ps.path, NGTCP2_PKT_INFO_VERSION, &pi, buf.data(), buf.size(),
                                              &datalen, flags, sid, nvecs ? vecs.data() : nullptr, nvecs, ts);
    if (s && datalen >= 0) {
      s->sent += static_cast<std::uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->write_end()) s->fin_sent = true;
      ++next;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s &&
          (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        ready.erase(std::find(ready.begin(), ready.end(), s));
        continue;
      }
      fail(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    send_packet(SockAddr::from(ps.path.remote), buf.data(), static_cast<std::size_t>(n));
    if (++pkts >= max_pkts) break;
  }
  // Paced only once the handshake is done: the first RTT guess would hold back the first request.
  if (c.established) q.ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm(c);
}

void EndpointState::arm(ConnState& c) {
  const auto& q = quic::api();
  std::chrono::nanoseconds delay{0};
  if (c.phase == ConnState::Phase::live) {
    const ngtcp2_tstamp expiry = q.ngtcp2_conn_get_expiry(c.conn);
    if (expiry == UINT64_MAX) return;
    const ngtcp2_tstamp now = now_ts();
    delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  } else {
    delay = std::chrono::nanoseconds(3 * q.ngtcp2_conn_get_pto(c.conn));
  }
  c.timer.expires_after(delay);
  c.timer.async_wait([this, weak = std::weak_ptr<ConnState>(c.shared_from_this())](const asio::error_code& ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c) return;
    Lock lk(m);
    on_timer(*c);
  });
}

void EndpointState::on_timer(ConnState& c) {
  if (c.phase == ConnState::Phase::closing || c.phase == ConnState::Phase::draining) {
    remove(c);
    return;
  }
  if (c.phase != ConnState::Phase::live) return;
  const int rv = quic::api().ngtcp2_conn_handle_expiry(c.conn, now_ts());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  write_conn(c);
}

void EndpointState::fail(ConnState& c, int rv) {
  const auto& q = quic::api();
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error received;
    q.ngtcp2_conn_get_connection_close_error(c.conn, &received);
    const auto* e = &received;
    if (!c.reason) {
      CloseReason r;
      r.kind = e->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? CloseKind::application
                                                                              : CloseKind::transport;
      r.code = e->error_code;
      r.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
      c.reason = r;
    }
    enter_period(c, ConnState::Phase::draining);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (!c.reason) c.reason = CloseReason{CloseKind::timed_out, 0, ""};
    remove(c);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    if (!c.reason) c.reason = CloseReason{CloseKind::transport, 0, q.ngtcp2_strerror(rv)};
    remove(c);
    return;
  }
  if (rv == NGTCP2_ERR_CLOSING) return;
  ngtcp2_connection_close_error ccerr;
  q.ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO)
    q.ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, q.ngtcp2_conn_get_tls_alert(c.conn), nullptr,
                                                                  0);
  else
    q.ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  if (!c.reason)
    c.reason = CloseReason{CloseKind::transport, ccerr.error_code,
                           c.verify_error.empty() ? std::string(q.ngtcp2_strerror(rv)) : c.verify_error};
  close_now(c, ccerr);
}

void EndpointState::close_now(ConnState& c, const ngtcp2_connection_close_error& ccerr) {
  if (c.phase != ConnState::Phase::live) return;
  const auto& q = quic::api();
  std::array<std::uint8_t, kPacketBuf> buf{};
  ngtcp2_path_storage ps;
  q.ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = q.ngtcp2_conn_write_connection_close_versioned(c.conn, &ps.path, NGTCP2_PKT_INFO_VERSION, &pi,
                                                                buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) {
    c.close_pkt.assign(buf.begin(), buf.begin() + n);
    send_packet(SockAddr::from(ps.path.remote), c.close_pkt.data(), c.close_pkt.size());
    enter_period(c, ConnState::Phase::closing);
  } else {
    remove(c);
  }
}

void EndpointState::enter_period(ConnState& c, ConnState::Phase phase) {
  c.phase = phase;
  cv.notify_all();
  arm(c);
}

void EndpointState::remove(ConnState& c) {
  auto self = c.shared_from_this();
  end_handshake(c);
  c.phase = ConnState::Phase::gone;
  if (!c.reason) c.reason = CloseReason{CloseKind::endpoint, 0, ""};
  for (const auto& k : c.cids) {
    const auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  const auto now = Clock::now();
  std::erase_if(gone_cids, [&](const auto& g) { return g.second <= now; });
  for (const auto& k : c.cids) gone_cids[k] = now + kIdleTimeout;
  c.cids.clear();
  c.timer.cancel();
  c.migrate_timer.cancel();
  conns.erase(self);
  cv.notify_all();
}

void EndpointState::deliver(ConnState& c) {
  const auto it = handlers.find(c.alpn);
  if (it == handlers.end()) return;
  std::erase_if(handler_threads, [](HandlerThread& h) {
    if (!*h.done) return false;
    h.thread.join();
    return true;
  });
  auto handle = std::make_shared<ConnHandle>(shared_from_this(), c.shared_from_this());
  auto done = std::make_shared<std::atomic<bool>>(false);
  handler_threads.push_back({std::thread([handler = it->second, handle, done]() mutable {
                               try {
                                 handler(Connection(std::move(handle)));
                               } catch (...) {
                                 // The handler's failure ends its connection; the endpoint goes on.
                               }
                               handle.reset();
                               *done = true;
                             }),
                             done});
}

void EndpointState::give_credit(ConnState& c) {
  if (c.phase != ConnState::Phase::live) return;
  const auto& q = quic::api();
  for (auto& [id, s] : c.streams) {
    if (s->credit == 0) continue;
    q.ngtcp2_conn_extend_max_stream_offset(c.conn, id, s->credit);
    s->credit = 0;
  }
  if (c.conn_credit > 0) {
    q.ngtcp2_conn_extend_max_offset(c.conn, c.conn_credit);
    c.conn_credit = 0;
  }
}

SockAddr EndpointState::virtual_remote(std::uint16_t path, const EndpointId& peer) {
  const auto key = std::make_pair(path, peer);
  auto it = virtual_slots.find(key);
  if (it == virtual_slots.end()) {
    const std::uint64_t slot = virtual_peers.size() + 1;
    it = virtual_slots.emplace(key, slot).first;
    virtual_peers.emplace(slot, key);
  }
  return SockAddr::virtual_addr(it->second, static_cast<std::uint16_t>(path + 1));
}

std::uint16_t EndpointState::add_path(const std::shared_ptr<VirtualPath>& path, bool home,
                                      std::shared_ptr<RelayPath> relay) {
  const auto index = static_cast<std::uint16_t>(paths.size());
  paths.push_back({path, home, std::move(relay)});
  std::weak_ptr<EndpointState> weak = shared_from_this();
  // Datagrams wait in an inbox; one pass on the strand reads all that came, and each connection answers once.
  auto inbox = std::make_shared<Inbox>();
  path->set_receiver([weak, index, inbox](const EndpointId& from, std::span<const std::uint8_t> datagram) {
    const auto ep = weak.lock();
    if (!ep) return;
    {
      std::lock_guard lk(inbox->m);
      inbox->items.emplace_back(from, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
      if (inbox->posted) return;
      inbox->posted = true;
    }
    ep->post([raw = ep.get(), index, inbox] {
      std::deque<std::pair<EndpointId, std::vector<std::uint8_t>>> items;
      {
        std::lock_guard lk(inbox->m);
        items.swap(inbox->items);
        inbox->posted = false;
      }
      Lock lk(raw->m);
      if (raw->closed) return;
      const auto local = SockAddr::virtual_addr(0, static_cast<std::uint16_t>(index + 1));
      for (const auto& [from, bytes] : items)
        raw->on_datagram(local, raw->virtual_remote(index, from), bytes.data(), bytes.size());
      raw->flush_dirty();
    });
  });
  return index;
}

std::uint16_t EndpointState::add_relay(const RelayUrl& url, bool home) {
  if (!relay_thread.joinable()) {
    relay_work.emplace(relay_io.get_executor());
    relay_thread = std::thread([this] { relay_io.run(); });
  }
  std::weak_ptr<EndpointState> weak = shared_from_this();
  auto relay = std::make_shared<RelayPath>(
      relay_io, key, RelayPathOptions{url, relay_options.token, relay_options.extra_ca_pem}, [weak] {
        if (const auto ep = weak.lock()) {
          Lock lk(ep->m);
          ep->cv.notify_all();
        }
      });
  return add_path(relay, home, relay);
}

std::optional<std::uint16_t> EndpointState::home_index() const {
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (paths[i].home && paths[i].path->url()) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

std::optional<std::uint16_t> EndpointState::relay_path_for(const EndpointAddr& addr) {
  const auto relays = addr.relays();
  for (const auto& url : relays)
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (paths[i].relay ? paths[i].relay->configured_url() == url : paths[i].path->url() == url)
        return static_cast<std::uint16_t>(i);
  if (!relays.empty()) {
    // The peer's home relay is not one of ours: reach it with a client of its own.
    if (relay_options.mode == RelayMode::off) return std::nullopt;
    return add_relay(relays.front(), false);
  }
  if (!addr.direct_addresses().empty()) return std::nullopt;
  if (const auto home = home_index()) return home;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (paths[i].home) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

void EndpointState::schedule_migration(ConnState& c, std::chrono::milliseconds delay) {
  c.migrate_timer.expires_after(delay);
  c.migrate_timer.async_wait([this, weak = std::weak_ptr<ConnState>(c.shared_from_this())](const asio::error_code& ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c) return;
    Lock lk(m);
    try_migrate(*c);
  });
}

void EndpointState::try_migrate(ConnState& c) {
  if (c.phase != ConnState::Phase::live || c.migrate_to.empty() || !c.on_relay()) return;
  if (!c.probing) {
    const auto& target = c.migrate_to[c.migrate_next++ % c.migrate_to.size()];
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_udp.sa());
    path.local.addrlen = local_udp.len;
    path.remote.addr = const_cast<sockaddr*>(target.sa());
    path.remote.addrlen = target.len;
    // Fails while the handshake is not yet confirmed or no spare connection ID came; tried again later.
    if (quic::api().ngtcp2_conn_initiate_migration(c.conn, &path, now_ts()) == 0) {
      c.probing = true;
      write_conn(c);
    }
  }
  schedule_migration(c, std::chrono::duration_cast<std::chrono::milliseconds>(kMigrateEvery));
}

void EndpointState::post_flush(const std::shared_ptr<ConnState>& c, Lock&) {
  if (c->flush_posted) return;
  c->flush_posted = true;
  post([this, c] {
    Lock lk(m);
    c->flush_posted = false;
    give_credit(*c);
    write_conn(*c);
  });
}

void EndpointState::close() {
  {
    Lock lk(m);
    if (closed) return;
    closed = true;
    handlers.clear();
  }
  if (thread.joinable()) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    post([this, done] {
      Lock lk(m);
      const auto& q = quic::api();
      ngtcp2_connection_close_error ccerr;
      q.ngtcp2_connection_close_error_default(&ccerr);
      q.ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      for (const auto& c : std::vector<std::shared_ptr<ConnState>>(conns.begin(), conns.end())) {
        if (!c->reason) c->reason = CloseReason{CloseKind::endpoint, 0, ""};
        close_now(*c, ccerr);
        remove(*c);
      }
      by_cid.clear();
      asio::error_code ec;
      sock.close(ec);
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(2));
    std::vector<std::shared_ptr<RelayPath>> relays;
    {
      Lock lk(m);
      for (const auto& p : paths)
        if (p.relay) relays.push_back(p.relay);
    }
    // Not under `m`: a relay's thread takes it to report a change.
    for (const auto& r : relays) r->stop();
    work.reset();
    io.stop();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
      // What is still queued finds its connection gone; running it frees what it holds while Asio is there.
      io.restart();
      io.poll();
    }
  }
  {
    Lock lk(m);
    for (const auto& c : conns)
      if (!c->reason) c->reason = CloseReason{CloseKind::endpoint, 0, ""};
    conns.clear();
    by_cid.clear();
    cv.notify_all();
  }
  std::vector<HandlerThread> threads;
  {
    Lock lk(m);
    threads.swap(handler_threads);
  }
  for (auto& h : threads) {
    if (h.thread.get_id() == std::this_thread::get_id())
      h.thread.detach();
    else
      h.thread.join();
  }
  if (relay_thread.joinable()) {
    relay_work.reset();
    relay_io.stop();
    if (relay_thread.get_id() == std::this_thread::get_id())
      relay_thread.detach();
    else
      relay_thread.join();
  }
  if (cred && quic::loaded()) {
    quic::api().gnutls_certificate_free_credentials(cred);
    cred = nullptr;
  }
}

// Closes the connection unless it ended already; with `wait`, first gives
// the peer up to a second to acknowledge what was written.
void close_connection(EndpointState& ep, const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string reason) {
  Lock lk(ep.m);
  if (c->close_requested || c->reason) return;
  c->close_requested = true;
  const auto all_delivered = [&] {
    if (c->reason) return true;
    for (const auto& [id, s] : c->streams)
      if (!s->delivered()) return false;
    return true;
  };
  ep.cv.wait_for(lk, kCloseWait, all_delivered);
  if (c->reason) return;
  c->reason = CloseReason{CloseKind::local, code, reason};
  ep.cv.notify_all();
  ep.post([&ep, c, code, reason = std::move(reason)] {
    Lock lk(ep.m);
    const auto& q = quic::api();
    ngtcp2_connection_close_error ccerr;
    q.ngtcp2_connection_close_error_default(&ccerr);
    q.ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    ep.close_now(*c, ccerr);
  });
}

ConnHandle::~ConnHandle() {
  // The last handle gone, an open connection is closed with code 0.
  close_connection(*ep, c, 0, "");
}

void attach_path(Endpoint& endpoint, const std::shared_ptr<VirtualPath>& path) {
  auto& ep = endpoint.state();
  Lock lk(ep.m);
  ep.add_path(path, true, nullptr);
}

}  // namespace detail

using detail::ConnHandle;
using detail::ConnState;
using detail::EndpointState;
using detail::Lock;
using detail::StreamState;

namespace {

using Clock = std::chrono::steady_clock;

// Waits on the endpoint's condition until `done`, the deadline or forever.
template <typename Pred>
bool wait(EndpointState& ep, Lock& lk, const Timeout& timeout, Clock::time_point start, Pred done) {
  if (!timeout) {
    ep.cv.wait(lk, done);
    return true;
  }
  return ep.cv.wait_until(lk, start + *timeout, done);
}

}  // namespace

// Stream

Stream::Stream(std::shared_ptr<ConnHandle> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Stream old(std::move(*this));
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() {
  if (!state_ || !conn_) return;
  auto& ep = *conn_->ep;
  Lock lk(ep.m);
  auto& s = *state_;
  const bool reset_send = !s.fin_requested && !s.local_reset && !s.stopped && !s.closed;
  const bool stop_read = !s.fin && !s.reset && !s.closed;
  if (!reset_send && !stop_read) return;
  if (reset_send) s.local_reset = true;
  if (stop_read) {
    s.read_stopped = true;
    conn_->c->conn_credit += s.available();
  }
  ep.post([&ep, c = conn_->c, id = s.id, reset_send, stop_read] {
    Lock lk(ep.m);
    if (c->phase != ConnState::Phase::live) return;
    const auto& q = quic::api();
    if (reset_send) q.ngtcp2_conn_shutdown_stream_write(c->conn, id, 0);
    if (stop_read) q.ngtcp2_conn_shutdown_stream_read(c->conn, id, 0);
    ep.give_credit(*c);
    ep.write_conn(*c);
  });
}

std::int64_t Stream::id() const { return state_->id; }

void Stream::write(std::string_view bytes) {
  write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Stream::write(std::span<const std::uint8_t> bytes) {
  auto& ep = *conn_->ep;
  auto& c = conn_->c;
  auto& s = *state_;
  Lock lk(ep.m);
  while (true) {
    if (s.stopped) throw Error(ErrorKind::reset, "the peer stopped reading the stream", std::nullopt, *s.stopped);
    if (s.local_reset) throw Error(ErrorKind::invalid, "the stream was reset");
    if (s.fin_requested) throw Error(ErrorKind::invalid, "the stream is finished");
    if (c->reason) throw detail::closed_error(*c->reason);
    if (bytes.empty()) return;
    const std::uint64_t unacked = s.write_end() - std::min(s.acked, s.write_end());
    if (unacked < detail::kSendWindow) {
      const std::size_t n = std::min<std::uint64_t>(bytes.size(), detail::kSendWindow - unacked);
      s.send.push_back(
          {s.end, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))});
      s.end += n;
      bytes = bytes.subspan(n);
      ep.post_flush(c, lk);
      continue;
    }
    ep.cv.wait(lk, [&] {
      return s.stopped || c->reason || s.write_end() - std::min(s.acked, s.write_end()) < detail::kSendWindow;
    });
  }
}

void Stream::finish() {
  auto& ep = *conn_->ep;
  Lock lk(ep.m);
  auto& s = *state_;
  if (s.fin_requested) return;
  if (conn_->c->reason) throw detail::closed_error(*conn_->c->reason);
  if (s.stopped) throw Error(ErrorKind::reset, "the peer stopped reading the stream", std::nullopt, *s.stopped);
  s.fin_requested = true;
  ep.post_flush(conn_->c, lk);
}

void Stream::reset(std::uint64_t code) {
  auto& ep = *conn_->ep;
  Lock lk(ep.m);
  auto& s = *state_;
  if (s.local_reset || s.closed) return;
  s.local_reset = true;
  ep.post([&ep, c = conn_->c, id = s.id, code] {
    Lock lk(ep.m);
    if (c->phase != ConnState::Phase::live) return;
    quic::api().ngtcp2_conn_shutdown_stream_write(c->conn, id, code);
    ep.write_conn(*c);
  });
}

namespace {

// Moves up to `max` received bytes out of the stream and gives their credit back.
void take(EndpointState& ep, const std::shared_ptr<ConnState>& c, StreamState& s, std::vector<std::uint8_t>& out,
          std::size_t max, Lock& lk) {
  const std::size_t n = std::min(max, s.available());
  if (n == 0) return;
  // One copy of the bytes, not one conversion from char per byte.
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, s.recv.data() + s.recv_pos, n);
  s.recv_pos += n;
  if (s.recv_pos == s.recv.size()) {
    s.recv.clear();
    s.recv_pos = 0;
  }
  c->conn_credit += n;
  s.credit += n;
  // Credit goes back in pieces, far below the window, so the peer never waits on it.
  if (c->conn_credit >= detail::kCreditStep || s.credit >= detail::kCreditStep || s.fin) ep.post_flush(c, lk);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Stream::read_exact(std::size_t n, Timeout timeout) {
  auto& ep = *conn_->ep;
  const auto& c = conn_->c;
  auto& s = *state_;
  const auto start = Clock::now();
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  Lock lk(ep.m);
  while (true) {
    take(ep, c, s, out, n - out.size(), lk);
    if (out.size() == n) return out;
    if (s.reset) throw Error(ErrorKind::reset, "the peer reset the stream", std::nullopt, *s.reset);
    if (s.fin) {
      if (out.empty()) return std::nullopt;
      throw Error(ErrorKind::finished_early,
                  "the stream ended after " + std::to_string(out.size()) + " of " + std::to_string(n) + " bytes");
    }
    if (c->reason) throw detail::closed_error(*c->reason);
    if (!wait(ep, lk, timeout, start, [&] { return s.available() > 0 || s.fin || s.reset || c->reason; }))
      throw Error(ErrorKind::timed_out, "timed out reading the stream");
  }
}

std::optional<std::vector<std::uint8_t>> Stream::read_some(std::size_t max, Timeout timeout) {
  auto& ep = *conn_->ep;
  const auto& c = conn_->c;
  auto& s = *state_;
  const auto start = Clock::now();
  std::vector<std::uint8_t> out;
  Lock lk(ep.m);
  while (true) {
    take(ep, c, s, out, max, lk);
    if (!out.empty() || max == 0) return out;
    if (s.reset) throw Error(ErrorKind::reset, "the peer reset the stream", std::nullopt, *s.reset);
    if (s.fin) return std::nullopt;
    if (c->reason) throw detail::closed_error(*c->reason);
    if (!wait(ep, lk, timeout, start, [&] { return s.available() > 0 || s.fin || s.reset || c->reason; }))
      throw Error(ErrorKind::timed_out, "timed out reading the stream");
  }
}

std::vector<std::uint8_t> Stream::read_to_end(std::size_t limit, Timeout timeout) {
  auto& ep = *conn_->ep;
  const auto& c = conn_->c;
  auto& s = *state_;
  const auto start = Clock::now();
  std::vector<std::uint8_t> out;
  Lock lk(ep.m);
  while (true) {
    take(ep, c, s, out, limit + 1 - out.size(), lk);
    if (out.size() > limit)
      throw Error(ErrorKind::too_long, "the stream is longer than " + std::to_string(limit) + " bytes");
    if (s.available() == 0 && s.fin) return out;
    if (s.reset) throw Error(ErrorKind::reset, "the peer reset the stream", std::nullopt, *s.reset);
    if (c->reason && s.available() == 0) throw detail::closed_error(*c->reason);
    if (!wait(ep, lk, timeout, start, [&] { return s.available() > 0 || s.fin || s.reset || c->reason; }))
      throw Error(ErrorKind::timed_out, "timed out reading the stream");
  }
}

// Connection

Connection::Connection(std::shared_ptr<ConnHandle> handle) : handle_(std::move(handle)) {}

EndpointId Connection::remote_id() const { return *handle_->c->peer; }
std::string Connection::alpn() const { return handle_->c->alpn; }

Stream Connection::open_bi(Timeout timeout) {
  auto& ep = *handle_->ep;
  const auto c = handle_->c;
  const auto start = Clock::now();
  Lock lk(ep.m);
  while (true) {
    if (c->reason) throw detail::closed_error(*c->reason);
    struct Try {
      bool done = false;
      std::shared_ptr<StreamState> stream;
    };
    auto attempt = std::make_shared<Try>();
    const auto gen = c->credit_gen;
    ep.post([&ep, c, attempt] {
      Lock lk(ep.m);
      attempt->done = true;
      ep.cv.notify_all();
      if (c->phase != ConnState::Phase::live) return;
      std::int64_t id = -1;
      if (quic::api().ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) return;
      attempt->stream = std::make_shared<StreamState>(id);
      c->streams[id] = attempt->stream;
    });
    if (!wait(ep, lk, timeout, start, [&] { return attempt->done || c->reason; }))
      throw Error(ErrorKind::timed_out, "timed out opening a stream");
    if (attempt->stream) return Stream(handle_, attempt->stream);
    if (!wait(ep, lk, timeout, start, [&] { return c->credit_gen != gen || c->reason; }))
      throw Error(ErrorKind::timed_out, "timed out waiting for the peer to allow another stream");
  }
}

Stream Connection::accept_bi(Timeout timeout) {
  auto& ep = *handle_->ep;
  const auto& c = handle_->c;
  const auto start = Clock::now();
  Lock lk(ep.m);
  if (!wait(ep, lk, timeout, start, [&] { return !c->incoming.empty() || c->reason; }))
    throw Error(ErrorKind::timed_out, "timed out waiting for a stream");
  if (c->incoming.empty()) throw detail::closed_error(*c->reason);
  auto s = std::move(c->incoming.front());
  c->incoming.pop_front();
  return Stream(handle_, std::move(s));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  detail::close_connection(*handle_->ep, handle_->c, code, std::string(reason));
}

std::optional<CloseReason> Connection::close_reason() const {
  Lock lk(handle_->ep->m);
  return handle_->c->reason;
}

PathKind Connection::path() const {
  Lock lk(handle_->ep->m);
  return handle_->c->on_relay() ? PathKind::relay : PathKind::direct;
}

std::optional<SocketAddr> Connection::remote_addr() const {
  Lock lk(handle_->ep->m);
  const auto& c = *handle_->c;
  const detail::SockAddr remote =
      c.conn ? detail::SockAddr::from(quic::api().ngtcp2_conn_get_path(c.conn)->remote) : c.remote;
  if (remote.storage.ss_family != AF_INET) return std::nullopt;
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&remote.storage);
  SocketAddr a;
  std::memcpy(a.ip.data(), &s4->sin_addr, 4);
  a.port = ntohs(s4->sin_port);
  return a;
}

CloseReason Connection::closed() const {
  auto& ep = *handle_->ep;
  Lock lk(ep.m);
  ep.cv.wait(lk, [&] { return handle_->c->reason.has_value(); });
  return *handle_->c->reason;
}

// Endpoint

std::shared_ptr<Endpoint> Endpoint::bind(const EndpointOptions& options) {
  std::vector<RelayUrl> relays;
  if (options.relays.mode == RelayMode::own) {
    if (options.relays.urls.empty()) throw Error(ErrorKind::invalid, "own relays chosen but no relay URL given");
    relays = options.relays.urls;
  }
  std::shared_ptr<Endpoint> ep(new Endpoint());
  ep->state_ = std::make_shared<EndpointState>(options.key);
  auto& st = *ep->state_;
  st.relay_options = options.relays;
  st.resolver = options.resolver;
  st.start(options.bind);
  Lock lk(st.m);
  for (const auto& url : relays) st.add_relay(url, true);
  return ep;
}

Endpoint::~Endpoint() {
  if (state_) state_->close();
}

EndpointId Endpoint::id() const { return state_->id; }
const SecretKey& Endpoint::secret_key() const { return state_->key; }

std::vector<SocketAddr> Endpoint::bound_sockets() const {
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&state_->local_udp.storage);
  SocketAddr a;
  std::memcpy(a.ip.data(), &s4->sin_addr, 4);
  a.port = ntohs(s4->sin_port);
  return {a};
}

std::optional<RelayUrl> Endpoint::home_relay() const {
  Lock lk(state_->m);
  const auto i = state_->home_index();
  if (!i) return std::nullopt;
  return state_->paths[*i].path->url();
}

std::optional<RelayUrl> Endpoint::wait_home_relay(std::chrono::milliseconds timeout) const {
  auto& ep = *state_;
  Lock lk(ep.m);
  std::optional<std::uint16_t> i;
  ep.cv.wait_for(lk, timeout, [&] {
    i = ep.home_index();
    return i || ep.closed || std::none_of(ep.paths.begin(), ep.paths.end(), [](const auto& p) { return p.home; });
  });
  if (!i) return std::nullopt;
  return ep.paths[*i].path->url();
}

EndpointAddr Endpoint::addr() const {
  EndpointAddr out{id(), {}};
  if (auto home = home_relay()) out.addrs.insert(*home);
  for (const auto& bound : bound_sockets()) {
    if (bound.ip != std::array<std::uint8_t, 16>{}) {
      out.addrs.insert(bound);
      continue;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) continue;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      SocketAddr a;
      std::memcpy(a.ip.data(), &s4->sin_addr, 4);
      a.port = bound.port;
      out.addrs.insert(a);
    }
    ::freeifaddrs(list);
  }
  return out;
}

Connection Endpoint::dial(const EndpointAddr& addr, std::string_view alpn, const DialOptions& options) {
  auto& ep = *state_;
  EndpointAddr target = addr;
  if (target.addrs.empty() && ep.resolver) {
    if (auto found = ep.resolver(addr.id); found && found->id == addr.id) target.addrs = std::move(found->addrs);
  }
  // The relay first (at once), then the direct addresses, 250 ms apart; a direct one wins over the relay.
  std::vector<detail::SockAddr> targets;
  std::vector<detail::SockAddr> direct;
  for (const auto& a : target.direct_addresses())
    if (!a.v6) direct.push_back(detail::SockAddr::from(a));
  Lock lk(ep.m);
  if (ep.closed) throw Error(ErrorKind::closed, "endpoint closed", CloseReason{CloseKind::endpoint, 0, ""});
  const auto relay = ep.relay_path_for(target);
  if (relay) targets.push_back(ep.virtual_remote(*relay, addr.id));
  targets.insert(targets.end(), direct.begin(), direct.end());
  if (targets.empty()) throw Error(ErrorKind::connect, "no address to reach " + addr.id.to_string());
  std::vector<std::shared_ptr<ConnState>> tries;
  std::size_t next = 0;
  auto next_at = Clock::now();
  const auto start_try = [&] {
    auto c = std::make_shared<ConnState>(&ep, false, ep.strand);
    c->remote = targets[next];
    c->local = c->remote.is_virtual() ? detail::SockAddr::virtual_addr(0, static_cast<std::uint16_t>(*relay + 1))
                                      : ep.local_udp;
    c->expected = addr.id;
    c->offered.emplace_back(alpn);
    for (const auto& extra : options.extra_alpns) c->offered.push_back(extra);
    tries.push_back(c);
    ep.post([&ep, c] {
      Lock lk(ep.m);
      ep.start_client(c);
    });
    ++next;
  };
  while (true) {
    // The relay and the first direct address start together.
    while (next < targets.size() && Clock::now() >= next_at) {
      const bool was_relay = targets[next].is_virtual();
      start_try();
      if (!was_relay) next_at = Clock::now() + detail::kDialStagger;
    }
    std::shared_ptr<ConnState> winner;
    bool all_failed = next == targets.size();
    for (const auto& c : tries) {
      if (c->established && !c->reason && (!winner || (winner->remote.is_virtual() && !c->remote.is_virtual())))
        winner = c;
      if (!c->reason) all_failed = false;
    }
    if (winner) {
      std::vector<std::shared_ptr<ConnState>> losers;
      for (const auto& c : tries)
        if (c != winner && !c->reason) losers.push_back(c);
      for (const auto& c : losers) {
        if (c->established) {
          lk.unlock();
          detail::close_connection(ep, c, 0, "");
          lk.lock();
        } else {
          // Dropped before its handshake ended here, so the peer never hands it to a handler.
          c->reason = CloseReason{CloseKind::local, 0, ""};
          ep.post([&ep, c] {
            Lock lk(ep.m);
            if (c->phase == ConnState::Phase::live) ep.remove(*c);
          });
        }
      }
      if (winner->remote.is_virtual() && !direct.empty()) {
        winner->migrate_to = direct;
        ep.post([&ep, winner] {
          Lock lk(ep.m);
          ep.try_migrate(*winner);
        });
      }
      return Connection(std::make_shared<ConnHandle>(state_, winner));
    }
    if (all_failed) {
      const auto& last = tries.back();
      std::string why = !last->verify_error.empty() ? last->verify_error : describe(*last->reason);
      throw Error(ErrorKind::connect, "connecting to " + addr.id.to_string() + ": " + why, last->reason);
    }
    if (next < targets.size()) {
      ep.cv.wait_until(lk, next_at);
    } else {
      ep.cv.wait(lk, [&] {
        bool all_ended = true;
        for (const auto& c : tries) {
          if (c->established && !c->reason) return true;
          if (!c->reason) all_ended = false;
        }
        return all_ended;
      });
    }
  }
}

void Endpoint::close() { state_->close(); }

// Router

Router::Builder Router::builder(std::shared_ptr<Endpoint> endpoint) { return Builder(std::move(endpoint)); }

Router::Builder& Router::Builder::accept(std::string alpn, Handler handler) {
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Router Router::Builder::spawn() {
  auto& ep = endpoint_->state();
  Lock lk(ep.m);
  for (auto& [alpn, handler] : handlers_) ep.handlers[alpn] = std::move(handler);
  return Router(endpoint_);
}

void Router::shutdown() { endpoint_->close(); }

}  // namespace tr_net
