#pragma once
// One QUIC connection's state on its endpoint's strand: its ngtcp2 and TLS
// sessions, its path, its streams, and the phase it is in. A connection lives
// until it is gone; one that closed or is draining keeps its IDs a while, and
// one closing answers the peer's packets with its close, a bounded number of times.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint_addr.hpp"
#include "endpoint_stream.hpp"
#include "tr_net/error.hpp"
#include "tr_net/keys.hpp"

namespace tr_net::detail {

struct EndpointState;

// A closing connection answers at most this many packets with its close.
constexpr int kCloseResends = 16;

// What an error of ngtcp2 does to its connection.
enum class ErrorEnd {
  drain,      // the peer closed: the connection drains, with the peer's code and reason
  timed_out,  // the idle or handshake time ran out: gone at once
  dropped,    // ngtcp2 gave the connection up: gone at once
  closing,    // the connection is closing already: nothing more
  close,      // anything else: the connection closes with a transport error
};
ErrorEnd error_end(int rv);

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
  std::vector<std::string> asked;  // of `offered`, those the client asked for (a server's)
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
  // The expiry the timer waits for while live, UINT64_MAX when it waits for none.
  std::uint64_t armed_at = UINT64_MAX;
  // Above 0 where the route to the peer carries more than an Ethernet frame (this computer's loopback, a link of
  // jumbo frames): the connection sizes its packets itself, up to this, where ngtcp2 would keep them to 1452 bytes.
  std::size_t max_packet = 0;
  // The path the packets were sized for last, and their size on it.
  SockAddr sized_for;
  std::size_t path_packet = 0;
  // Whether a packet longer than the next size down left since a stream's acknowledged bytes last grew, and when the
  // first did.
  bool large_unacked = false;
  std::chrono::steady_clock::time_point large_sent_at;
  // The most a packet may hold once longer ones went unacknowledged for long (a path that drops them without a
  // word): 1452 bytes, then 1200.
  std::size_t packet_cap = std::numeric_limits<std::size_t>::max();
  // Direct addresses a connection on a relay moves to once one validates.
  std::vector<SockAddr> migrate_to;
  std::size_t migrate_next = 0;
  bool probing = false;
  asio::steady_timer migrate_timer;

  // Whether the path the connection takes now is a virtual one.
  bool on_relay() const;
  // The stream of this ID that the connection still keeps, or none.
  StreamState* stream(std::int64_t id) const;
  // Whether a packet that came while closing is answered with the close again.
  bool resend_close() { return close_resends++ < kCloseResends && !close_pkt.empty(); }
  // Whether every written byte of every stream was delivered, or the connection ended.
  bool all_delivered() const;
};

// A caller's hold on a connection; the last one gone closes it.
struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointState> e, std::shared_ptr<ConnState> conn)
      : ep(std::move(e)), c(std::move(conn)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointState> ep;
  std::shared_ptr<ConnState> c;
};

}  // namespace tr_net::detail
