#include "tr_remote/web_push.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "tr_core/base/base64.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/base/unique_fd.hpp"

#ifndef TR_PUSH_CONTACT
#error "TR_PUSH_CONTACT names the VAPID contact of the build"
#endif

namespace tr_remote::web_push {

namespace {

namespace fs = std::filesystem;
using tr_core::Error;
using tr_core::fail;
using Value = tr_core::json::Value;

constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPointSize = 65;  // 0x04, X, Y
constexpr std::size_t kAuthSize = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::uint32_t kRecordSize = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Bytes that hold a secret, wiped when they go.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(Secret&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret& operator=(Secret&&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

[[noreturn]] void crypto_failed(std::string_view what) { fail("cannot {}: the crypto library failed", what); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::unique_ptr<EC_GROUP, GroupFree> p256() {
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) crypto_failed("load the P-256 curve");
  return group;
}

std::string encode_point(const EC_GROUP* group, const EC_POINT* point) {
  std::string out(kPointSize, '\0');
  if (EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), nullptr) != kPointSize)
    crypto_failed("encode a P-256 point");
  return out;
}

// A P-256 key from its parts: the private scalar (when given) and the uncompressed public point.
Pkey make_pkey(const BIGNUM* scalar, std::string_view point) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!build || !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (scalar && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar)))
    crypto_failed("build a P-256 key");
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, scalar ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    crypto_failed("build a P-256 key");
  return Pkey(key);
}

// A fresh P-256 key pair and its uncompressed public point.
std::pair<Pkey, std::string> generate() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) crypto_failed("make a P-256 key");
  std::string point(kPointSize, '\0');
  std::size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &size) <= 0 ||
      size != kPointSize)
    crypto_failed("read a P-256 public key");
  return {std::move(key), std::move(point)};
}

std::string hmac(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &size) ||
      size != out.size())
    crypto_failed("compute an HMAC");
  return out;
}

// HKDF-SHA-256 (RFC 5869) for at most one block of output.
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  Secret prk(hmac(salt, ikm));
  std::string block(info);
  block += '\x01';
  std::string okm = hmac(prk.bytes, block);
  okm.resize(length);
  return okm;
}

std::string ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) <= 0)
    crypto_failed("agree on a message key");
  std::string out(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) <= 0)
    crypto_failed("agree on a message key");
  out.resize(size);
  return out;
}

std::string aes128gcm(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + 16, '\0');
  auto* at = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes_of(key), bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), at, &written, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), at + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, at + plaintext.size()) != 1)
    crypto_failed("encrypt a push message");
  return out;
}

// The bytes of a key text of a subscription: trailing "=" dropped, then unpadded base64url.
std::string key_bytes(const Value& subscription, const char* name, const std::string& failure) {
  std::string text;
  if (auto keys = subscription.find("keys"); keys != subscription.end() && keys->is_object())
    if (auto it = keys->find(name); it != keys->end() && it->is_string()) text = it->get<std::string>();
  while (!text.empty() && text.back() == '=') text.pop_back();
  try {
    return tr_core::base64::decode_url(text);
  } catch (const std::exception& e) {
    throw Error::wrap(failure, e);
  }
}

bool is_service_host(std::string host) {
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view service : kServiceHosts) {
    if (host == service) return true;
    if (host.size() > service.size() + 1 && host.ends_with(service) && host[host.size() - service.size() - 1] == '.')
      return true;
  }
  return false;
}

// The bytes of a file; nothing when it cannot be read.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Writes the file in place, owner-only before its first byte.
void write_owner_only(const fs::path& path, std::string_view bytes) {
  auto failed = [&](int err) {
    return Error(tr_core::os_error(err)).context(fmt::format("writing {}", path.string()));
  };
  tr_core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw failed(errno);
  if (::fchmod(fd.get(), 0600) != 0) throw failed(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (fd.close() != 0) throw failed(errno);
}

std::string message_body(const tr_core::json::Ordered& event) {
  auto text = [&](const char* key) {
    auto it = event.find(key);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return tr_core::json::write(
      Value{{"body", text("body")}, {"id", text("id")}, {"reason", text("reason")}, {"title", text("title")}});
}

}  // namespace

class Key {
 public:
  // The key of a 32-byte big-endian private scalar.
  static std::unique_ptr<Key> load(std::string_view scalar) {
    if (scalar.size() != kScalarSize)
      fail("vapid.key is not a P-256 private key: it holds {} bytes, not {}", scalar.size(), kScalarSize);
    auto group = p256();
    std::unique_ptr<BIGNUM, BnFree> d(BN_secure_new());
    if (!d || !BN_bin2bn(bytes_of(scalar), static_cast<int>(scalar.size()), d.get()))
      crypto_failed("read the VAPID key");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
      fail("vapid.key is not a P-256 private key: its scalar is out of range");
    std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
    if (!point || !EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr))
      crypto_failed("read the VAPID key");
    auto key = std::make_unique<Key>();
    key->point_ = encode_point(group.get(), point.get());
    key->pkey_ = make_pkey(d.get(), key->point_);
    return key;
  }

  // A new key and its private scalar.
  static std::pair<std::unique_ptr<Key>, Secret> make() {
    auto [pkey, point] = generate();
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) <= 0) crypto_failed("make the VAPID key");
    std::unique_ptr<BIGNUM, BnFree> d(raw);
    Secret scalar(std::string(kScalarSize, '\0'));
    if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(scalar.bytes.data()), kScalarSize) !=
        static_cast<int>(kScalarSize))
      crypto_failed("make the VAPID key");
    return {load(scalar.bytes), std::move(scalar)};
  }

  const std::string& point() const { return point_; }

  // The ES256 signature (r and s, 32 bytes each) of the data.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &size, bytes_of(data), data.size()) != 1)
      crypto_failed("sign the push token");
    std::string der(size, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size, bytes_of(data), data.size()) !=
        1)
      crypto_failed("sign the push token");
    const unsigned char* at = bytes_of(der);
    std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)));
    if (!sig) crypto_failed("sign the push token");
    std::string out(64, '\0');
    auto* raw = reinterpret_cast<unsigned char*>(out.data());
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
      crypto_failed("sign the push token");
    return out;
  }

 private:
  Pkey pkey_;
  std::string point_;
};

Builder::Builder(tr_core::http::Url endpoint, std::string p256dh, std::string auth)
    : endpoint_(std::move(endpoint)), p256dh_(std::move(p256dh)), auth_(std::move(auth)) {}

Builder builder(const Value& subscription) {
  const Value* endpoint = nullptr;
  if (subscription.is_object())
    if (auto it = subscription.find("endpoint"); it != subscription.end() && it->is_string()) endpoint = &*it;
  if (!endpoint) fail("no push address");
  const auto& text = endpoint->get_ref<const std::string&>();
  std::optional<tr_core::http::Url> url;
  try {
    url = tr_core::http::Url::parse_any(text);
  } catch (const std::exception& e) {
    throw Error::wrap("not a push address", e);
  }
  if (url->scheme() != "https" || !is_service_host(url->host())) fail("{} isn't a browser push service", url->host());
  // A user name would be sent to the service; no browser gives one.
  if (url->has_userinfo()) throw Error("not a push address", {"it carries a user name or password"});

  const Value none = Value::object();
  const Value& object = subscription.is_object() ? subscription : none;
  std::string auth = key_bytes(object, "auth", "bad `auth`");
  if (auth.size() != kAuthSize) fail("bad `auth`");
  const std::string p256dh = key_bytes(object, "p256dh", "bad `p256dh`");
  auto group = p256();
  std::unique_ptr<EC_POINT, PointFree> point(EC_POINT_new(group.get()));
  if (!point) crypto_failed("read a P-256 point");
  if (!EC_POINT_oct2point(group.get(), point.get(), bytes_of(p256dh), p256dh.size(), nullptr) ||
      EC_POINT_is_at_infinity(group.get(), point.get()))
    fail("bad `p256dh`");
  return Builder(std::move(*url), encode_point(group.get(), point.get()), std::move(auth));
}

Message Builder::build(std::string_view plaintext, const Key& key, std::string_view contact,
                       std::chrono::system_clock::time_point now) const {
  // The message (RFC 8291): a one-off key pair and salt, keys derived with the phone's key and secret, one record.
  auto [own, own_point] = generate();
  Pkey phone = make_pkey(nullptr, p256dh_);
  std::string salt(kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    crypto_failed("make a salt");
  Secret shared(ecdh(own.get(), phone.get()));
  std::string key_info = std::string("WebPush: info", 13) + '\0' + p256dh_ + own_point;
  Secret ikm(hkdf(auth_, shared.bytes, key_info, 32));
  Secret cek(hkdf(salt, ikm.bytes, std::string("Content-Encoding: aes128gcm", 27) + '\0', 16));
  Secret nonce(hkdf(salt, ikm.bytes, std::string("Content-Encoding: nonce", 23) + '\0', 12));
  Secret padded(std::string(plaintext) + '\x02');
  // A record holds the plaintext, its delimiter and the tag, with room to spare.
  const auto rs = static_cast<std::uint32_t>(std::max<std::size_t>(kRecordSize, padded.bytes.size() + 16 + 1));

  Message out;
  out.body = salt;
  for (int shift = 24; shift >= 0; shift -= 8) out.body += static_cast<char>((rs >> shift) & 0xff);
  out.body += static_cast<char>(own_point.size());
  out.body += own_point;
  out.body += aes128gcm(cek.bytes, nonce.bytes, padded.bytes);

  // The token (RFC 8292).
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>((now + kLifetime).time_since_epoch());
  const std::string claims =
      tr_core::json::write(Value{{"aud", endpoint_.origin()}, {"exp", expires.count()}, {"sub", std::string(contact)}});
  const std::string signing =
      tr_core::base64::encode_url(R"({"typ":"JWT","alg":"ES256"})") + "." + tr_core::base64::encode_url(claims);
  const std::string token = signing + "." + tr_core::base64::encode_url(key.sign(signing));

  out.headers = {
      {"TTL", std::to_string(kLifetime.count())},
      {"Content-Encoding", "aes128gcm"},
      {"Content-Type", "application/octet-stream"},
      {"Authorization", "vapid t=" + token + ", k=" + tr_core::base64::encode_url(key.point())},
      {"Urgency", "high"},
  };
  return out;
}

Push::Push(std::unique_ptr<Key> key, fs::path path, tr_core::http::Client client,
           std::map<std::string, Value> subscriptions)
    : key_(std::move(key)),
      path_(std::move(path)),
      client_(std::move(client)),
      subscriptions_(std::move(subscriptions)) {}

Push::~Push() = default;

std::shared_ptr<Push> Push::open(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path key_path = folder / "vapid.key";
  std::unique_ptr<Key> key;
  if (auto bytes = read_bytes(key_path)) {
    Secret scalar(std::move(*bytes));
    key = Key::load(scalar.bytes);
  } else {
    auto [made, scalar] = Key::make();
    write_owner_only(key_path, scalar.bytes);
    key = std::move(made);
  }

  std::map<std::string, Value> subscriptions;
  const fs::path path = folder / "subscriptions.json";
  if (auto text = read_bytes(path)) {
    if (auto value = tr_core::json::try_parse(*text); value && value->is_object())
      for (auto& [device, subscription] : value->items()) subscriptions.emplace(device, subscription);
  }

  tr_core::http::Client client({.total = kRequestTime},
                               {.user_agent = "", .compressed = false, .redirects = 0, .direct = true});
  return std::shared_ptr<Push>(new Push(std::move(key), path, std::move(client), std::move(subscriptions)));
}

std::string Push::public_key() const { return tr_core::base64::encode_url(key_->point()); }

void Push::subscribe(const std::string& device, const Value& subscription) {
  (void)builder(subscription);
  std::lock_guard hold(mutex_);
  subscriptions_[device] = subscription;
  save();
}

void Push::unsubscribe(const std::string& device) {
  std::lock_guard hold(mutex_);
  if (subscriptions_.erase(device) == 0) return;
  save();
}

void Push::save() const {
  Value all = Value::object();
  for (const auto& [device, subscription] : subscriptions_) all[device] = subscription;
  write_owner_only(path_, tr_core::json::write(all));
}

void Push::spawn(std::shared_ptr<Push> push, tr_sync::Trust trust,
                 tr_core::broadcast::Receiver<tr_core::json::Ordered> events) {
  std::thread([push = std::move(push), trust = std::move(trust), events = std::move(events)]() mutable {
    push->run(trust, events);
  }).detach();
}

void Push::run(const tr_sync::Trust& trust, tr_core::broadcast::Receiver<tr_core::json::Ordered>& events) {
  for (;;) {
    auto item = events.recv();
    if (std::holds_alternative<tr_core::broadcast::Closed>(item)) return;
    // After a Lagged the dropped events send nothing.
    if (auto* event = std::get_if<tr_core::json::Ordered>(&item)) send_all(trust, *event);
  }
}

void Push::send_all(const tr_sync::Trust& trust, const tr_core::json::Ordered& event) {
  if (!event.is_object()) return;
  if (auto type = event.find("type"); type == event.end() || *type != "notify") return;
  if (auto at = event.find("at_mac"); at != event.end() && *at == true) return;
  const std::string body = message_body(event);

  std::vector<std::pair<std::string, Value>> pairs;
  {
    std::lock_guard hold(mutex_);
    pairs.assign(subscriptions_.begin(), subscriptions_.end());
  }
  for (const auto& [device, subscription] : pairs) {
    bool trusted = false;
    try {
      trusted = trust.is_trusted(device);
    } catch (const std::exception&) {
      trusted = false;
    }
    // A skipped send says nothing: what was sent or failed is no one's to read.
    try {
      if (!trusted) {
        unsubscribe(device);
        continue;
      }
      const Builder target = builder(subscription);
      const Message message = target.build(body, *key_, TR_PUSH_CONTACT, std::chrono::system_clock::now());
      // The status decides as soon as it is in; the body is not read, so one that does not end holds nothing up.
      struct Answered {};
      long status = 0;
      tr_core::http::Receiver answered;
      answered.on_start = [&status](long s, std::optional<std::uint64_t>) {
        status = s;
        throw Answered{};
      };
      tr_core::http::Request request;
      request.method = "POST";
      request.headers = message.headers;
      request.body = message.body;
      request.receiver = &answered;
      try {
        status = client_.send(target.endpoint(), request).status;
      } catch (const Answered&) {  // NOLINT(bugprone-empty-catch): the status is what was wanted
      }
      if (status == 404 || status == 410) unsubscribe(device);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace tr_remote::web_push
