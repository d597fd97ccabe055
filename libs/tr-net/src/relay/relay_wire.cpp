// Encoding and decoding of the relay's messages.
#include "relay/relay_wire.hpp"

#include <algorithm>

namespace tr_net::relay_wire {

namespace {

constexpr std::string_view kContext = "tallowreach relay challenge v1";

Bytes start(Type type, std::size_t body) {
  Bytes out;
  out.reserve(2 + body);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes with_id(Type type, const Id& id, std::span<const std::uint8_t> rest) {
  Bytes out = start(type, id.size() + rest.size());
  append(out, id);
  append(out, rest);
  return out;
}

}  // namespace

Bytes challenge(std::span<const std::uint8_t> nonce) {
  Bytes out = start(Type::challenge, nonce.size());
  append(out, nonce);
  return out;
}

Bytes hello(const Id& key, std::span<const std::uint8_t> signature, std::string_view token) {
  Bytes out = start(Type::hello, key.size() + signature.size() + token.size());
  append(out, key);
  append(out, signature);
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

Bytes welcome() { return start(Type::welcome, 0); }
std::array<std::uint8_t, 2 + 32> send_head(const Id& to) {
  std::array<std::uint8_t, 2 + 32> head{kVersion, static_cast<std::uint8_t>(Type::send)};
  std::copy(to.begin(), to.end(), head.begin() + 2);
  return head;
}
Bytes recv(const Id& from, std::span<const std::uint8_t> datagram) { return with_id(Type::recv, from, datagram); }
Bytes peer_gone(const Id& id) { return with_id(Type::peer_gone, id, {}); }

Bytes ping(std::span<const std::uint8_t> data) {
  Bytes out = start(Type::ping, data.size());
  append(out, data);
  return out;
}

Bytes pong(std::span<const std::uint8_t> data) {
  Bytes out = start(Type::pong, data.size());
  append(out, data);
  return out;
}

Decoded decode(std::span<const std::uint8_t> bytes) {
  Decoded result;
  if (bytes.size() < 2) return result;
  if (bytes[0] != kVersion) {
    result.bad_version = true;
    return result;
  }
  Message m;
  m.type = static_cast<Type>(bytes[1]);
  auto body = bytes.subspan(2);
  auto take_id = [&] {
    std::copy_n(body.begin(), m.id.size(), m.id.begin());
    body = body.subspan(m.id.size());
  };
  switch (m.type) {
    case Type::challenge:
      if (body.size() != kNonceSize) return result;
      m.nonce.assign(body.begin(), body.end());
      break;
    case Type::hello:
      if (body.size() < m.id.size() + kSignatureSize || body.size() > m.id.size() + kSignatureSize + kMaxToken) {
        return result;
      }
      take_id();
      m.signature.assign(body.begin(), body.begin() + kSignatureSize);
      m.token.assign(body.begin() + kSignatureSize, body.end());
      break;
    case Type::welcome:
      if (!body.empty()) return result;
      break;
    case Type::send:
    case Type::recv:
      if (body.size() < m.id.size() || body.size() > m.id.size() + kMaxDatagram) return result;
      take_id();
      m.data.assign(body.begin(), body.end());
      break;
    case Type::peer_gone:
      if (body.size() != m.id.size()) return result;
      take_id();
      break;
    case Type::ping:
    case Type::pong:
      if (body.size() > kMaxPing) return result;
      m.data.assign(body.begin(), body.end());
      break;
    default:
      return result;
  }
  result.message = std::move(m);
  return result;
}

Bytes signed_text(std::span<const std::uint8_t> nonce) {
  Bytes out(kContext.begin(), kContext.end());
  out.push_back(0);
  append(out, nonce);
  return out;
}

}  // namespace tr_net::relay_wire
