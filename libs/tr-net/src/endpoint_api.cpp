// The public handles: a stream's blocking reads and writes, a connection's
// streams and close, an endpoint's address and dial. Each waits on the
// endpoint's condition and hands its work to the endpoint's strand.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"
#include "tr_net/endpoint.hpp"

namespace tr_net {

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
    if (reset_send) q.ngtcp2_conn_shutdown_stream_write(c->conn, 0, id, 0);
    if (stop_read) q.ngtcp2_conn_shutdown_stream_read(c->conn, 0, id, 0);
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
    if (const std::uint64_t room = s.room(detail::kSendWindow); room > 0) {
      const std::size_t n = std::min<std::uint64_t>(bytes.size(), room);
      // Copied without the lock, which the endpoint's thread takes for every batch of packets.
      lk.unlock();
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      lk.lock();
      if (s.stopped || s.local_reset || s.fin_requested || c->reason) continue;
      s.queue_copied(std::move(copy));
      bytes = bytes.subspan(n);
      ep.post_flush(c, lk);
      continue;
    }
    ep.cv.wait(lk, [&] { return s.stopped || c->reason || s.unacked() < detail::kSendWindow; });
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
    quic::api().ngtcp2_conn_shutdown_stream_write(c->conn, 0, id, code);
    ep.write_conn(*c);
  });
}

namespace {

// Moves up to `max` received bytes out of the stream and gives their credit back.
void take(EndpointState& ep, const std::shared_ptr<ConnState>& c, StreamState& s, std::vector<std::uint8_t>& out,
          std::size_t max, Lock& lk) {
  const std::size_t n = s.take(out, max);
  if (n == 0) return;
  c->conn_credit += n;
  // Credit goes back in pieces, far below the window, so the peer never waits on it.
  if (c->conn_credit >= detail::kCreditStep || s.credit >= detail::kCreditStep || s.fin) ep.post_flush(c, lk);
}

void throw_if_reset(const StreamState& s) {
  if (s.reset) throw Error(ErrorKind::reset, "the peer reset the stream", std::nullopt, *s.reset);
}

// Waits for more bytes, the stream's end or reset, or the connection's end; throws when the time runs out first.
void wait_to_read(EndpointState& ep, Lock& lk, const Timeout& timeout, Clock::time_point start,
                  const std::shared_ptr<ConnState>& c, const StreamState& s) {
  if (!wait(ep, lk, timeout, start, [&] { return s.available() > 0 || s.fin || s.reset || c->reason; }))
    throw Error(ErrorKind::timed_out, "timed out reading the stream");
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
    throw_if_reset(s);
    if (s.fin) {
      if (out.empty()) return std::nullopt;
      throw Error(ErrorKind::finished_early,
                  "the stream ended after " + std::to_string(out.size()) + " of " + std::to_string(n) + " bytes");
    }
    if (c->reason) throw detail::closed_error(*c->reason);
    wait_to_read(ep, lk, timeout, start, c, s);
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
    throw_if_reset(s);
    if (s.fin) return std::nullopt;
    if (c->reason) throw detail::closed_error(*c->reason);
    wait_to_read(ep, lk, timeout, start, c, s);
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
    throw_if_reset(s);
    if (c->reason && s.available() == 0) throw detail::closed_error(*c->reason);
    wait_to_read(ep, lk, timeout, start, c, s);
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
  return detail::ipv4_of(c.conn ? detail::SockAddr::from(quic::api().ngtcp2_conn_get_path(c.conn)->remote) : c.remote);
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
  // The socket is bound to an IPv4 address.
  return {detail::ipv4_of(state_->local_udp).value_or(SocketAddr{})};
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

}  // namespace tr_net
