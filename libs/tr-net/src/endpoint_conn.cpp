#include "endpoint_conn.hpp"

#include "quic/quic_api.hpp"

namespace tr_net::detail {

ErrorEnd error_end(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      return ErrorEnd::drain;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return ErrorEnd::timed_out;
    case NGTCP2_ERR_DROP_CONN:
      return ErrorEnd::dropped;
    case NGTCP2_ERR_CLOSING:
      return ErrorEnd::closing;
    default:
      return ErrorEnd::close;
  }
}

ConnState::~ConnState() {
  if (!quic::loaded()) return;
  const auto& q = quic::api();
  if (conn) q.ngtcp2_conn_del(conn);
  if (tls) q.gnutls_deinit(tls);
}

bool ConnState::on_relay() const {
  if (!conn) return remote.is_virtual();
  const auto* p = quic::api().ngtcp2_conn_get_path(conn);
  return SockAddr::from(p->remote).is_virtual();
}

StreamState* ConnState::stream(std::int64_t id) const {
  const auto it = streams.find(id);
  return it == streams.end() ? nullptr : it->second.get();
}

bool ConnState::all_delivered() const {
  if (reason) return true;
  for (const auto& [id, s] : streams)
    if (!s->delivered()) return false;
  return true;
}

}  // namespace tr_net::detail
