// Connections from start to end: made for a dial, accepted from an Initial
// within the handshake bound, failed, closed, draining, and removed with their
// connection IDs kept as gone.
#include "endpoint_callbacks.hpp"
#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"

namespace tr_net::detail {

void EndpointState::register_cid(ConnState& c, const std::string& key) {
  by_cid.add(key, c.shared_from_this());
  c.cids.push_back(key);
}

bool EndpointState::setup(ConnState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_cid* original_dcid,
                          std::uint32_t version, const ngtcp2_cid* retry_scid, std::span<const std::uint8_t> token) {
  const auto& q = quic::api();
  ngtcp2_settings settings;
  q.ngtcp2_settings_default_versioned(NGTCP2_SETTINGS_VERSION, &settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = ns(kHandshakeTimeout);
  settings.max_window = kConnWindow * 2;
  settings.max_stream_window = kStreamWindow * 2;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.token = token.data();
  settings.tokenlen = token.size();
  if (!token.empty()) settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  // Where the route to the peer carries more than an Ethernet frame, the connection sizes its packets itself, up to
  // what the route carries; elsewhere ngtcp2 shapes them, probing up from 1200 bytes.
  if (const std::size_t limit = c.remote.is_virtual() ? 0 : udp_payload_limit(c.remote); limit > kEthernetPayload) {
    c.max_packet = limit;
    settings.max_tx_udp_payload_size = limit;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
  }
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
  if (original_dcid) {
    params.original_dcid = *original_dcid;
    params.original_dcid_present = 1;
  }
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
  if (!setup_tls(c)) return false;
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
  if (hd.type == NGTCP2_PKT_INITIAL && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (q.ngtcp2_crypto_verify_retry_token(&original, hd.token, hd.tokenlen, token_secret.data(), token_secret.size(),
                                           hd.version, remote.sa(), remote.len, &hd.dcid, ns(kRetryTokenLife),
                                           now_ts()) != 0)
      return;
    validated = true;
  }
  const std::string source = source_of(remote);
  // Over a relay the sender's key was checked already; only UDP addresses can be forged.
  switch (handshakes.admit(source, validated, remote.is_virtual())) {
    case HandshakeBudget::Verdict::drop:
      return;
    case HandshakeBudget::Verdict::retry:
      send_retry(remote, hd);
      return;
    case HandshakeBudget::Verdict::accept:
      break;
  }
  auto c = std::make_shared<ConnState>(this, true, strand);
  c->local = local;
  c->remote = remote;
  for (const auto& [alpn, _] : handlers) c->offered.push_back(alpn);
  const auto scid = random_cid();
  if (!setup(*c, hd.scid, scid, validated ? &original : &hd.dcid, hd.version, validated ? &hd.dcid : nullptr,
             validated ? std::span(hd.token, hd.tokenlen) : std::span<const std::uint8_t>{})) {
    conns.erase(c);
    for (const auto& k : c->cids) by_cid.drop(k, c.get());
    return;
  }
  handshakes.begin(source);
  c->handshaking_from = source;
  // Retransmitted Initials still carry the client's first connection ID.
  register_cid(*c, cid_key(hd.dcid.data, hd.dcid.datalen));
  read_packet(*c, local, remote, data, len);
}

void EndpointState::end_handshake(ConnState& c) {
  if (!c.handshaking_from) return;
  handshakes.end(*c.handshaking_from);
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

void EndpointState::fail(ConnState& c, int rv) {
  const auto& q = quic::api();
  switch (error_end(rv)) {
    case ErrorEnd::drain: {
      const ngtcp2_ccerr& received = *q.ngtcp2_conn_get_ccerr(c.conn);
      if (!c.reason) {
        CloseReason r;
        r.kind = received.type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseKind::application : CloseKind::transport;
        r.code = received.error_code;
        r.reason.assign(reinterpret_cast<const char*>(received.reason), received.reasonlen);
        c.reason = r;
      }
      enter_period(c, ConnState::Phase::draining);
      return;
    }
    case ErrorEnd::timed_out:
      if (!c.reason) c.reason = CloseReason{CloseKind::timed_out, 0, ""};
      remove(c);
      return;
    case ErrorEnd::dropped:
      if (!c.reason) c.reason = CloseReason{CloseKind::transport, 0, q.ngtcp2_strerror(rv)};
      remove(c);
      return;
    case ErrorEnd::closing:
      return;
    case ErrorEnd::close:
      break;
  }
  ngtcp2_ccerr ccerr;
  q.ngtcp2_ccerr_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO)
    q.ngtcp2_ccerr_set_tls_alert(&ccerr, q.ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  else
    q.ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
  if (!c.reason)
    c.reason = CloseReason{CloseKind::transport, ccerr.error_code,
                           c.verify_error.empty() ? std::string(q.ngtcp2_strerror(rv)) : c.verify_error};
  close_now(c, ccerr);
}

void EndpointState::close_now(ConnState& c, const ngtcp2_ccerr& ccerr) {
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
  by_cid.retire(c.cids, &c, Clock::now(), kIdleTimeout);
  c.cids.clear();
  c.timer.cancel();
  c.migrate_timer.cancel();
  conns.erase(self);
  cv.notify_all();
}

void close_connection(EndpointState& ep, const std::shared_ptr<ConnState>& c, std::uint64_t code, std::string reason) {
  Lock lk(ep.m);
  if (c->close_requested || c->reason) return;
  c->close_requested = true;
  ep.cv.wait_for(lk, kCloseWait, [&] { return c->all_delivered(); });
  if (c->reason) return;
  c->reason = CloseReason{CloseKind::local, code, reason};
  ep.cv.notify_all();
  ep.post([&ep, c, code, reason = std::move(reason)] {
    Lock lk(ep.m);
    const auto& q = quic::api();
    ngtcp2_ccerr ccerr;
    q.ngtcp2_ccerr_default(&ccerr);
    q.ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                         reason.size());
    ep.close_now(*c, ccerr);
  });
}

ConnHandle::~ConnHandle() {
  // The last handle gone, an open connection is closed with code 0.
  close_connection(*ep, c, 0, "");
}

}  // namespace tr_net::detail
