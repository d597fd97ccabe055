/*
 * Builds signed update archives in memory: tar lays out the members, and SigningKey signs bytes
 * with libsodium and writes key and signature in minisign's text form. A SigningKey must exist
 * before anything is signed, because its constructor starts libsodium. Both signatures go through
 * detached, and base64 wraps the binary parts.
 */
#include "update_signing.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tr_test {

// The length libsodium gives includes a closing NUL, which the resize cuts off: 3 bytes need 5
// characters of room and leave 4.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

namespace {

std::string raw(const std::uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

std::string detached(std::string_view message, const std::array<std::uint8_t, 64>& secret_key) {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  return raw(sig.data(), sig.size());
}

}  // namespace

SigningKey::SigningKey() {
  // sodium_init returns 1 when it has already run, so just a negative result is a failure and a
  // test may make several keys.
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  crypto_sign_keypair(public_key.data(), secret_key.data());
  randombytes_buf(id.data(), id.size());
}

std::string SigningKey::public_setting() const {
  std::string file = "untrusted comment: minisign public key " + base64(raw(id.data(), 8)) + "\n" +
                     base64("Ed" + raw(id.data(), 8) + raw(public_key.data(), 32)) + "\n";
  return base64(file);
}

std::string SigningKey::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  std::string message(data);
  if (prehashed) {
    std::array<std::uint8_t, 64> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    message = raw(hash.data(), hash.size());
  }
  std::string signature = detached(message, secret_key);
  // The second signature covers the first one followed by the trusted comment, so changing either
  // breaks it.
  std::string global = detached(signature + std::string(trusted_comment), secret_key);
  return "untrusted comment: signature from a test key\n" +
         base64(std::string(prehashed ? "ED" : "Ed") + raw(id.data(), 8) + signature) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(global) + "\n";
}

std::string tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    std::string header(512, '\0');
    auto field = [&](size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    // Writes width - 1 octal digits and leaves the header's NUL behind them: 0755 in a field of 8
    // becomes "0000755".
    auto number = [&](size_t at, size_t width, unsigned long long v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
      field(at, buf);
    };
    // The name must fit the field's 100 bytes, since field does not cut it.
    field(0, m.name);
    number(100, 8, 0755);
    number(108, 8, 0);
    number(116, 8, 0);
    number(124, 12, m.type == '0' ? m.content.size() : 0);
    number(136, 12, 1700000000);
    header[156] = m.type;
    if (m.type == '2') field(157, m.content);
    // The explicit length keeps the NUL that belongs to the magic.
    field(257, std::string("ustar\0", 6));
    field(263, "00");
    // The checksum is taken with its own field filled with blanks, so this must come after the
    // other fields are set.
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    header.replace(148, 7, std::string(buf, 6) + '\0');
    out += header;
    if (m.type == '0') {
      out += m.content;
      // Pads to a full block: 700 bytes get 324 more, and the outer remainder makes it 0 for 1024
      // instead of 512.
      out.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace tr_test
