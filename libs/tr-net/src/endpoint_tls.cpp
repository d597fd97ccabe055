// TLS 1.3 with raw Ed25519 public keys both ways: the endpoint's credentials,
// each connection's session, and the check of the key the peer presents.
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "endpoint_state.hpp"
#include "quic/quic_api.hpp"

namespace tr_net::detail {

namespace {

// Ed25519 SubjectPublicKeyInfo and PKCS #8 private key, around the raw bytes.
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Only TLS 1.3, raw public keys both ways, Ed25519 signatures.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:"
    "+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519";

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

// The most protocols GnuTLS keeps for a session.
constexpr std::size_t kMaxAlpns = 8;
constexpr unsigned kAlpnExtension = 16;

bool offer(ConnState& c, const std::vector<std::string>& names) {
  c.alpn_datums.clear();
  for (const auto& a : names) {
    if (c.alpn_datums.size() == kMaxAlpns) break;
    c.alpn_datums.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  return quic::api().gnutls_alpn_set_protocols(c.tls, c.alpn_datums.data(), static_cast<unsigned>(c.alpn_datums.size()),
                                               GNUTLS_ALPN_MANDATORY) == 0;
}

// The client's protocol names from its ALPN extension, each kept when the server serves it.
struct AskedFor {
  const std::vector<std::string>* served;
  std::vector<std::string> names;
};

int read_alpn(void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) {
  if (tls_id != kAlpnExtension || size < 2) return 0;
  auto* asked = static_cast<AskedFor*>(ctx);
  const std::span<const unsigned char> list(data + 2, std::min<std::size_t>(size - 2, (data[0] << 8U) | data[1]));
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t length = list[at];
    if (at + 1 + length > list.size()) break;
    std::string name(reinterpret_cast<const char*>(list.data() + at + 1), length);
    at += 1 + length;
    for (const auto& served : *asked->served) {
      if (served == name) asked->names.push_back(name);
    }
  }
  return 0;
}

// Before the client's hello is read: the protocols of this endpoint that the client asks for.
int offer_what_is_asked(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t* msg) {
  if (incoming == 0 || msg == nullptr) return 0;
  const auto& q = quic::api();
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(q.gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnState*>(ref->user_data);
  AskedFor asked{&c.offered, {}};
  (void)q.gnutls_ext_raw_parse(&asked, read_alpn, msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  // Asked for none it serves: it offers what it serves, and the handshake finds no protocol in common.
  c.asked = asked.names.empty() ? c.offered : std::move(asked.names);
  return offer(c, c.asked) ? 0 : GNUTLS_E_INTERNAL_ERROR;
}

int verify_peer(gnutls_session_t session) {
  const auto& q = quic::api();
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(q.gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnState*>(ref->user_data);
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

}  // namespace

void EndpointState::start_tls() {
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
}

bool EndpointState::setup_tls(ConnState& c) {
  const auto& q = quic::api();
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
  if (c.server) {
    // GnuTLS takes at most 8 protocols: a server names those the client offers once its hello is in.
    q.gnutls_handshake_set_hook_function(c.tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, offer_what_is_asked);
  } else if (!offer(c, c.offered)) {
    c.verify_error = "cannot offer the application protocols";
    return false;
  }
  q.ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

}  // namespace tr_net::detail
