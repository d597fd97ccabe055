// Datagrams in and out: the UDP socket's reads, each datagram to its connection
// by connection ID, the packets a connection writes, its timer, and the answers
// to packets of no connection here (Retry, stateless reset).
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"

namespace tr_net::detail {

namespace {

// The next size down a connection's packets take when longer ones are lost.
std::size_t size_below(std::size_t size) { return size > kPacketBuf ? kPacketBuf : NGTCP2_MAX_UDP_PAYLOAD_SIZE; }

}  // namespace

void EndpointState::start_receive() {
  sock.async_wait(asio::socket_base::wait_read, asio::bind_executor(strand, [this](const asio::error_code& ec) {
                    if (ec == asio::error::operation_aborted) return;
                    Lock lk(m);
                    if (closed) return;
                    read_udp();
                  }));
}

void EndpointState::read_udp() {
  // What waits is read, a bounded number of batches a pass, and each connection answers once.
  constexpr int kBatches = 4;
  bool dry = false;
  for (int i = 0; i < kBatches && !dry; ++i)
    dry = udp.receive([this](const SockAddr& from, const std::uint8_t* data, std::size_t len) {
      on_datagram(local_udp, from, data, len);
    });
  flush_dirty();
  if (dry) {
    // The socket's readiness is edge-triggered: it fires again only for what comes after the read that found none.
    start_receive();
    return;
  }
  post([this] {
    Lock lk(m);
    if (!closed) read_udp();
  });
}

void EndpointState::on_datagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                                std::size_t len) {
  const auto& q = quic::api();
  ngtcp2_version_cid vc{};
  if (q.ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  const auto key = cid_key(vc.dcid, vc.dcidlen);
  const auto c = by_cid.find(key);
  if (!c) {
    if (data[0] & 0x80) {
      accept_initial(local, remote, data, len);
    } else if (!by_cid.recently_gone(key, Clock::now()) && !offer_as_reset(local, remote, data, len)) {
      ngtcp2_cid dcid{};
      q.ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
      send_stateless_reset(remote, dcid, len);
    }
    return;
  }
  if (c->phase == ConnState::Phase::closing) {
    if (c->resend_close()) send_packet(c->remote, c->close_pkt.data(), c->close_pkt.size());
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
  wake_waiters();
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

void EndpointState::send_packet(const SockAddr& remote, const std::uint8_t* data, std::size_t len) {
  if (remote.is_virtual()) {
    const auto it = virtual_peers.find(remote.virtual_slot());
    if (it == virtual_peers.end() || it->second.first >= paths.size()) return;
    paths[it->second.first].path->send(it->second.second, std::span(data, len));
    return;
  }
  udp.send(remote, data, len, len);
}

void EndpointState::send_packets(const SockAddr& remote, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (!remote.is_virtual()) {
    udp.send(remote, data, len, seg);
    return;
  }
  for (std::size_t at = 0; at < len; at += seg) send_packet(remote, data + at, std::min(seg, len - at));
}

void EndpointState::write_conn(ConnState& c) {
  if (c.phase != ConnState::Phase::live || !c.conn) return;
  const auto& q = quic::api();
  ngtcp2_path_storage ps;
  q.ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const auto current = SockAddr::from(q.ngtcp2_conn_get_path(c.conn)->remote);
  const std::size_t size = packet_size(c, current);
  const std::size_t max_pkts =
      c.established ? std::max<std::size_t>(1, q.ngtcp2_conn_get_send_quantum(c.conn) / size) : 64;
  std::vector<StreamState*> ready;
  for (auto& [id, s] : c.streams)
    if (s->send_pending()) ready.push_back(s.get());
  // Packets to one address, all of one size but the last, wait in txbuf and leave together.
  SockAddr run_to;
  std::size_t run_len = 0;
  std::size_t run_seg = 0;
  std::size_t run_pkts = 0;
  const auto send_run = [&] {
    if (run_len > 0) send_packets(run_to, txbuf.data(), run_len, run_seg);
    run_len = 0;
    run_pkts = 0;
  };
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
      const auto pending = s->pending(vecs);
      nvecs = pending.nvecs;
      if (pending.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // A run leaves before it would outgrow one datagram (the size is the same through a packet's WRITE_MORE calls).
    if (run_len + size > txbuf.size()) send_run();
    std::uint8_t* out = txbuf.data() + run_len;
    ngtcp2_ssize datalen = -1;
    const auto n =
        q.ngtcp2_conn_writev_stream_versioned(c.conn, &ps.path, NGTCP2_PKT_INFO_VERSION, &pi, out, size, &datalen,
                                              flags, sid, nvecs ? vecs.data() : nullptr, nvecs, ts);
    if (s && datalen >= 0) {
      s->on_written(static_cast<std::uint64_t>(datalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
      ++next;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s &&
          (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        ready.erase(std::find(ready.begin(), ready.end(), s));
        continue;
      }
      send_run();
      fail(c, static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    const auto to = SockAddr::from(ps.path.remote);
    if (c.max_packet > 0 && size > NGTCP2_MAX_UDP_PAYLOAD_SIZE && len > size_below(size) && !c.large_unacked) {
      c.large_unacked = true;
      c.large_sent_at = Clock::now();
    }
    // Handshake packets and probes of another path leave one by one: a loss that takes a run would take the
    // copies sent against loss with it.
    if (!c.established || !same_address(to, current)) {
      send_run();
      send_packet(to, out, len);
      if (++pkts >= max_pkts) break;
      continue;
    }
    if (run_len > 0 && (len > run_seg || !same_address(to, run_to))) {
      // Another address, or a packet longer than the run's: the run leaves first.
      send_run();
      std::memmove(txbuf.data(), out, len);
    }
    if (run_len == 0) {
      run_to = to;
      run_seg = len;
    }
    run_len += len;
    // A shorter packet ends its run.
    if (++run_pkts == kBatchPackets || len < run_seg) send_run();
    if (++pkts >= max_pkts) break;
  }
  send_run();
  // Paced only once the handshake is done: the first RTT guess would hold back the first request.
  if (c.established) q.ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  arm(c);
  wake_waiters();
}

std::size_t EndpointState::packet_size(ConnState& c, const SockAddr& path) {
  // ngtcp2 shapes the packets of a connection that does not size its own.
  if (c.max_packet == 0) return kPacketBuf;
  // In the handshake: the size every QUIC path carries.
  if (!c.established) return NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  if (!same_address(path, c.sized_for)) {
    // A new path: the kernel's route to it says again what it carries.
    c.sized_for = path;
    const std::size_t limit = path.is_virtual() ? kPacketBuf : udp_payload_limit(path);
    c.path_packet = std::clamp<std::size_t>(limit, NGTCP2_MAX_UDP_PAYLOAD_SIZE, c.max_packet);
  }
  return std::min(c.path_packet, c.packet_cap);
}

void EndpointState::arm(ConnState& c) {
  const auto& q = quic::api();
  std::chrono::nanoseconds delay{0};
  if (c.phase == ConnState::Phase::live) {
    const ngtcp2_tstamp expiry = q.ngtcp2_conn_get_expiry(c.conn);
    // Unchanged: the wait already set stands (setting it again costs a system call and a cancelled wait).
    if (expiry == UINT64_MAX || expiry == c.armed_at) return;
    c.armed_at = expiry;
    const ngtcp2_tstamp now = now_ts();
    delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  } else {
    c.armed_at = UINT64_MAX;
    delay = std::chrono::nanoseconds(3 * q.ngtcp2_conn_get_pto(c.conn));
  }
  c.timer.expires_after(delay);
  c.timer.async_wait([this, weak = std::weak_ptr<ConnState>(c.shared_from_this())](const asio::error_code& ec) {
    if (ec) return;
    const auto c = weak.lock();
    if (!c) return;
    Lock lk(m);
    c->armed_at = UINT64_MAX;
    on_timer(*c);
  });
}

void EndpointState::on_timer(ConnState& c) {
  if (c.phase == ConnState::Phase::closing || c.phase == ConnState::Phase::draining) {
    remove(c);
    return;
  }
  if (c.phase != ConnState::Phase::live) return;
  const auto& q = quic::api();
  const int rv = q.ngtcp2_conn_handle_expiry(c.conn, now_ts());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  if (c.large_unacked) {
    const auto waited = Clock::now() - c.large_sent_at;
    ngtcp2_conn_info stat{};
    q.ngtcp2_conn_get_conn_info_versioned(c.conn, NGTCP2_CONN_INFO_VERSION, &stat);
    // The stream bytes of the long packets stay unacknowledged: what ngtcp2 sends again goes one size down.
    if (stat.bytes_in_flight > 0 && waited > kLargeLostAfter &&
        waited > 3 * std::chrono::nanoseconds(q.ngtcp2_conn_get_pto(c.conn))) {
      c.packet_cap = size_below(std::min(c.path_packet, c.packet_cap));
      c.large_unacked = false;
    }
  }
  write_conn(c);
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

}  // namespace tr_net::detail
