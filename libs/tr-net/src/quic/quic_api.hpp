#pragma once
// GnuTLS, ngtcp2 and ngtcp2's GnuTLS helper, opened when the first endpoint
// starts rather than linked, so that starting the program does not load them.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace tr_net::quic {

#define TR_NET_NGTCP2_FUNCTIONS(X)                \
  X(ngtcp2_conn_client_new_versioned)             \
  X(ngtcp2_conn_server_new_versioned)             \
  X(ngtcp2_conn_del)                              \
  X(ngtcp2_settings_default_versioned)            \
  X(ngtcp2_transport_params_default_versioned)    \
  X(ngtcp2_conn_read_pkt_versioned)               \
  X(ngtcp2_conn_writev_stream_versioned)          \
  X(ngtcp2_conn_write_connection_close_versioned) \
  X(ngtcp2_conn_get_expiry)                       \
  X(ngtcp2_conn_handle_expiry)                    \
  X(ngtcp2_conn_get_pto)                          \
  X(ngtcp2_conn_update_pkt_tx_time)               \
  X(ngtcp2_conn_get_send_quantum)                 \
  X(ngtcp2_conn_get_conn_info_versioned)          \
  X(ngtcp2_conn_get_max_tx_udp_payload_size)      \
  X(ngtcp2_conn_open_bidi_stream)                 \
  X(ngtcp2_conn_shutdown_stream)                  \
  X(ngtcp2_conn_shutdown_stream_read)             \
  X(ngtcp2_conn_shutdown_stream_write)            \
  X(ngtcp2_conn_extend_max_stream_offset)         \
  X(ngtcp2_conn_extend_max_offset)                \
  X(ngtcp2_conn_extend_max_streams_bidi)          \
  X(ngtcp2_conn_set_tls_native_handle)            \
  X(ngtcp2_conn_set_keep_alive_timeout)           \
  X(ngtcp2_conn_get_ccerr)                        \
  X(ngtcp2_conn_get_tls_alert)                    \
  X(ngtcp2_conn_get_path)                         \
  X(ngtcp2_conn_initiate_migration)               \
  X(ngtcp2_ccerr_default)                         \
  X(ngtcp2_ccerr_set_application_error)           \
  X(ngtcp2_ccerr_set_liberr)                      \
  X(ngtcp2_ccerr_set_tls_alert)                   \
  X(ngtcp2_pkt_decode_version_cid)                \
  X(ngtcp2_accept)                                \
  X(ngtcp2_pkt_write_stateless_reset)             \
  X(ngtcp2_cid_init)                              \
  X(ngtcp2_path_storage_zero)                     \
  X(ngtcp2_strerror)

#define TR_NET_CRYPTO_FUNCTIONS(X)                 \
  X(ngtcp2_crypto_client_initial_cb)               \
  X(ngtcp2_crypto_recv_client_initial_cb)          \
  X(ngtcp2_crypto_recv_crypto_data_cb)             \
  X(ngtcp2_crypto_encrypt_cb)                      \
  X(ngtcp2_crypto_decrypt_cb)                      \
  X(ngtcp2_crypto_hp_mask_cb)                      \
  X(ngtcp2_crypto_recv_retry_cb)                   \
  X(ngtcp2_crypto_update_key_cb)                   \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)       \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)     \
  X(ngtcp2_crypto_get_path_challenge_data_cb)      \
  X(ngtcp2_crypto_version_negotiation_cb)          \
  X(ngtcp2_crypto_generate_retry_token)            \
  X(ngtcp2_crypto_verify_retry_token)              \
  X(ngtcp2_crypto_write_retry)                     \
  X(ngtcp2_crypto_generate_stateless_reset_token)  \
  X(ngtcp2_crypto_gnutls_configure_client_session) \
  X(ngtcp2_crypto_gnutls_configure_server_session)

#define TR_NET_GNUTLS_FUNCTIONS(X)           \
  X(gnutls_init)                             \
  X(gnutls_deinit)                           \
  X(gnutls_priority_set_direct)              \
  X(gnutls_certificate_allocate_credentials) \
  X(gnutls_certificate_free_credentials)     \
  X(gnutls_certificate_set_rawpk_key_mem)    \
  X(gnutls_credentials_set)                  \
  X(gnutls_session_set_ptr)                  \
  X(gnutls_session_get_ptr)                  \
  X(gnutls_alpn_set_protocols)               \
  X(gnutls_alpn_get_selected_protocol)       \
  X(gnutls_handshake_set_hook_function)      \
  X(gnutls_ext_raw_parse)                    \
  X(gnutls_session_set_verify_function)      \
  X(gnutls_certificate_type_get2)            \
  X(gnutls_certificate_get_peers)            \
  X(gnutls_certificate_server_set_request)   \
  X(gnutls_strerror)

struct Api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is a declarator here, not an expression
#define TR_NET_MEMBER(name) decltype(&::name) name = nullptr;
  TR_NET_NGTCP2_FUNCTIONS(TR_NET_MEMBER)
  TR_NET_CRYPTO_FUNCTIONS(TR_NET_MEMBER)
  TR_NET_GNUTLS_FUNCTIONS(TR_NET_MEMBER)
#undef TR_NET_MEMBER
};

// The table, loaded on the first call; throws an `Error` of kind load when a
// library or function is missing (and again on every later call).
const Api& api();

// Whether `api` has loaded the libraries in this process.
bool loaded();

}  // namespace tr_net::quic
