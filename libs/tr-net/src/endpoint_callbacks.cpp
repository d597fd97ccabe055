#include "endpoint_callbacks.hpp"

#include <sodium.h>

#include <algorithm>
#include <span>

#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"

namespace tr_net::detail {

namespace {

ConnState& conn_of(void* user_data) { return *static_cast<ConnState*>(user_data); }

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { ::randombytes_buf(dest, len); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto& c = conn_of(ud);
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
  auto& c = conn_of(ud);
  const auto key = cid_key(cid->data, cid->datalen);
  c.ep->by_cid.drop(key, &c);
  std::erase(c.cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto& c = conn_of(ud);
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

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto* s = c.stream(id);
  if (!s || s->read_stopped) {
    // Nobody reads these bytes: their credit goes back at once.
    const auto& q = quic::api();
    q.ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    q.ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  s->receive(std::span(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  c.ep->wake();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto& c = conn_of(ud);
  auto* s = c.stream(id);
  if (!s) return 0;
  s->on_acked(offset, len);
  c.large_unacked = false;
  c.ep->wake();
  return 0;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto& c = conn_of(ud);
  if (!is_bidi(id) || !remote_initiated(c.server, id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  c.streams[id] = s;
  c.incoming.push_back(std::move(s));
  c.ep->cv.notify_all();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  if (auto* s = c.stream(id)) {
    s->closed = true;
    if (!s->fin && !s->reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) s->reset = code;
    c.streams.erase(id);
  }
  if (is_bidi(id) && remote_initiated(c.server, id)) quic::api().ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  c.ep->cv.notify_all();
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  if (auto* s = c.stream(id)) s->reset = code;
  c.ep->cv.notify_all();
  return 0;
}

int cb_stop_sending(ngtcp2_conn* conn, std::int64_t id, std::uint64_t code, void* ud, void*) {
  auto& c = conn_of(ud);
  if (auto* s = c.stream(id)) {
    s->stopped = code;
    quic::api().ngtcp2_conn_shutdown_stream_write(conn, 0, id, code);
  }
  c.ep->cv.notify_all();
  return 0;
}

int cb_more_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  auto& c = conn_of(ud);
  ++c.credit_gen;
  c.ep->cv.notify_all();
  return 0;
}

int cb_more_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  auto& c = conn_of(ud);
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

int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, const ngtcp2_path* /*fallback*/,
                       ngtcp2_path_validation_result res, void* ud) {
  auto& c = conn_of(ud);
  if (c.server) return 0;
  c.probing = false;
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS && !SockAddr::from(path->remote).is_virtual()) {
    c.migrate_to.clear();
    c.migrate_timer.cancel();
  }
  c.ep->cv.notify_all();
  return 0;
}

}  // namespace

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

}  // namespace tr_net::detail
